#include "ov/agent_runtime/engine/typed_mentions.hpp"
