#include "ov/core/agent/fingerprints.hpp"
