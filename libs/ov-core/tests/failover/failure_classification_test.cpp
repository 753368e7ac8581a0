#include "ov/core/failover/failure_classification.hpp"
