#include "ov/agent_runtime/engine/turn_finalisation.hpp"
