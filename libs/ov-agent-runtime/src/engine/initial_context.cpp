#include "ov/agent_runtime/engine/initial_context.hpp"
