// The memory-contract step of reading config.json.

#include "config_memory.hpp"

namespace ov::core {

MemoryUpgradeResult apply_memory_contract(const ov::json::Ordered& /*document*/, AppConfig& /*config*/) {
  return {};
}

}  // namespace ov::core
