// The memory-contract step of reading config.json.

#include "config_memory.hpp"

#include <nlohmann/json.hpp>

namespace ov::core {

MemoryUpgradeResult apply_memory_contract(const ov::json::Ordered& document, AppConfig& config) {
  // The contract looks at what the file itself holds under "memory" (a choice counts only
  // when it was written), so it gets the raw value, not the section as read with defaults.
  const ov::json::Ordered* raw = nullptr;
  if (document.is_object()) {
    if (auto it = document.find("memory"); it != document.end()) raw = &*it;
  } else if (document.is_array()) {
    constexpr std::size_t kMemoryPosition = 28;  // "memory" is the 29th key
    if (document.size() > kMemoryPosition) raw = &document[kMemoryPosition];
  }
  std::optional<ov::json::Value> raw_value;
  if (raw != nullptr) raw_value.emplace(*raw);
  const MemoryContractUpgrade upgrade =
      upgrade_memory_contract(raw_value ? &*raw_value : nullptr, config.memory_extract, config.memory_selection,
                              config.memory_budget, config.memory);
  // Clamping runs on every load, migrated or not; only the memory section is normalised.
  config.memory = normalize_memory_runtime_config(std::move(config.memory));
  return {upgrade.persist, upgrade.implicit_recall_reset};
}

}  // namespace ov::core
