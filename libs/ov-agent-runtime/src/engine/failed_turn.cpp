#include "ov/agent_runtime/engine/failed_turn.hpp"
