// ov/core/config/memory_contract.hpp: the upgrade of the `memory` section to the current
// memory contract (version 2, in which automatic recall is opt-in).
//
// Run on every read of config.json, after the document has been read into its records and
// before the section is normalised. It looks at the raw JSON of the file's "memory" value,
// because a choice counts only when the file itself holds it:
//
//   const ov::json::Value* raw = document.contains("memory") ? &document["memory"] : nullptr;
//   MemoryContractUpgrade up = upgrade_memory_contract(raw, config.memory_extract,
//                                                      config.memory_selection,
//                                                      config.memory_budget, config.memory);
//   config.memory = normalize_memory_runtime_config(config.memory);
//   if (up.persist) { /* write back under the config locks, autosave reason
//                        kMemoryContractAutosaveCategory / kMemoryContractAutosaveSource */ }
//   if (up.implicit_recall_reset) { /* log it */ }
//
// Pure: no I/O, no locks; any thread.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/config/memory_config.hpp"

namespace ov::core {

// The autosave reason of the write-back of an upgraded document.
inline constexpr std::string_view kMemoryContractAutosaveCategory = "memory-recall-opt-in";
inline constexpr std::string_view kMemoryContractAutosaveSource = "startup-migration";

struct MemoryContractUpgrade {
  // The section changed: the document should be written back (after which later reads
  // find the current version and change nothing).
  bool persist = false;
  // A recall that was on but never confirmed by the user was switched off.
  bool implicit_recall_reset = false;
  friend bool operator==(const MemoryContractUpgrade&, const MemoryContractUpgrade&) = default;
};

// Upgrades `memory` in place.
//   - `raw_memory` null (the file has no "memory" key): the section is rebuilt from the
//     three older sections (`memoryExtract`, `memorySelection`, `memoryBudget`, as read,
//     defaults included); persist.
//   - "configVersion" an integer of at least 2: nothing changes.
//   - otherwise (missing or below 2): recall becomes opt-in. Recall stays on only where the
//     file shows a choice for it (a confirmed choice, deep recall, or the older selection
//     switch); the version becomes 2; persist. Every other field keeps its value.
// `raw_memory` may be in the object or the positional array form of the section.
MemoryContractUpgrade upgrade_memory_contract(const nlohmann::json* raw_memory,
                                              const MemoryExtractConfig& memory_extract,
                                              const MemorySelectionConfig& memory_selection,
                                              const MemoryBudgetConfig& memory_budget,
                                              MemoryRuntimeConfig& memory);
// The same for a document parsed with its key order kept.
MemoryContractUpgrade upgrade_memory_contract(const nlohmann::ordered_json* raw_memory,
                                              const MemoryExtractConfig& memory_extract,
                                              const MemorySelectionConfig& memory_selection,
                                              const MemoryBudgetConfig& memory_budget,
                                              MemoryRuntimeConfig& memory);

}  // namespace ov::core
