#include "ov/agent_runtime/engine/turn_follow_ups.hpp"
