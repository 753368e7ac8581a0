// The memory-contract step of reading config.json. Private to the config module.
#pragma once

#include "ov/base/json.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/memory_contract.hpp"

namespace ov::core {

inline constexpr int kMemoryContractVersion = 2;

struct MemoryUpgradeResult {
  bool persist = false;
  bool implicit_recall_reset = false;
};

// Upgrades the `memory` section of `config`, read from `document`, to the current memory
// contract and normalises it.
MemoryUpgradeResult apply_memory_contract(const ov::json::Ordered& document, AppConfig& config);

}  // namespace ov::core
