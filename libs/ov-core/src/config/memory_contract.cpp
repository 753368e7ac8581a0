// The upgrade of the `memory` section to the opt-in recall contract.

#include "ov/core/config/memory_contract.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace ov::core {
namespace {

// Where a member sits in the positional form of its record (the field order of the
// section, memory_config.hpp), for a section written as an array.
struct Member {
  std::string_view key;
  std::size_t position;
};
constexpr Member kConfigVersion{"configVersion", 0};
constexpr Member kRecall{"recall", 3};
constexpr Member kDeepRecall{"deepRecall", 4};
constexpr Member kRecallEnabled{"enabled", 0};
constexpr Member kRecallUserConfigured{"userConfigured", 1};
constexpr Member kRecallMode{"mode", 2};
constexpr Member kDeepRecallEnabled{"enabled", 0};

// The member as the file holds it, or nullptr.
template <class Value>
const Value* member(const Value* node, Member m) {
  if (node == nullptr) return nullptr;
  if (node->is_object()) {
    const auto it = node->find(m.key);
    return it == node->end() ? nullptr : &*it;
  }
  if (node->is_array()) return m.position < node->size() ? &(*node)[m.position] : nullptr;
  return nullptr;
}

// Only the JSON literals count: a string "true", a number or null is neither.
template <class Value>
bool is_literal(const Value* node, bool literal) {
  return node != nullptr && node->is_boolean() && node->template get<bool>() == literal;
}

template <class Value>
bool at_current_version(const Value* version) {
  if (version == nullptr || !version->is_number_integer()) return false;
  if (version->is_number_unsigned()) {
    const auto v = version->template get<std::uint64_t>();
    return v >= kMemoryConfigContractVersion && v <= std::numeric_limits<std::uint32_t>::max();
  }
  return version->template get<std::int64_t>() >= static_cast<std::int64_t>(kMemoryConfigContractVersion) &&
         version->template get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// A document from before the `memory` section: the section is made from the older ones.
MemoryRuntimeConfig rebuild_from_older_sections(const MemoryExtractConfig& extract,
                                                const MemorySelectionConfig& selection,
                                                const MemoryBudgetConfig& budget) {
  MemoryRuntimeConfig memory;  // every field not named below keeps its default
  memory.config_version = kMemoryConfigContractVersion;
  memory.enabled = extract.enabled;
  // Characters to tokens at four characters per token, rounded up.
  const std::uint64_t tokens = budget.total_chars / 4 + (budget.total_chars % 4 != 0 ? 1 : 0);
  memory.core.total_tokens = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(tokens, 128, 2400));
  memory.recall.enabled = selection.enabled;
  memory.recall.user_configured = selection.enabled;
  memory.recall.max_selected = selection.max_selected;
  memory.deep_recall.enabled = selection.enabled;
  if (extract.review_first) {
    memory.learning.mode = MemoryLearningMode::ReviewFirst;
  } else if (extract.auto_extract || extract.flush_before_compact) {
    memory.learning.mode = MemoryLearningMode::Smart;
  } else {
    memory.learning.mode = MemoryLearningMode::Manual;
  }
  return memory;
}

template <class Value>
MemoryContractUpgrade upgrade(const Value* raw_memory, const MemoryExtractConfig& memory_extract,
                              const MemorySelectionConfig& memory_selection, const MemoryBudgetConfig& memory_budget,
                              MemoryRuntimeConfig& memory) {
  if (raw_memory == nullptr) {
    memory = rebuild_from_older_sections(memory_extract, memory_selection, memory_budget);
    return {.persist = true, .implicit_recall_reset = false};
  }
  if (at_current_version(member(raw_memory, kConfigVersion))) return {};

  const Value* recall = member(raw_memory, kRecall);
  const Value* enabled = member(recall, kRecallEnabled);
  const bool user_configured = is_literal(member(recall, kRecallUserConfigured), true);
  const Value* mode = member(recall, kRecallMode);
  const bool deep = is_literal(member(member(raw_memory, kDeepRecall), kDeepRecallEnabled), true) ||
                    (mode != nullptr && mode->is_string() && mode->template get_ref<const std::string&>() == "deep");

  MemoryContractUpgrade result{.persist = true, .implicit_recall_reset = false};
  if (user_configured) {
    memory.recall.enabled = is_literal(enabled, true);
    memory.recall.user_configured = true;
  } else if (is_literal(enabled, false)) {
    memory.recall.enabled = false;
    memory.recall.user_configured = false;
  } else if (memory_selection.enabled) {
    memory.recall.enabled = true;
    memory.recall.user_configured = true;
  } else {
    // No choice in the file: recall stays on only where deep recall shows it was wanted.
    memory.recall.enabled = deep;
    memory.recall.user_configured = deep;
    result.implicit_recall_reset = is_literal(enabled, true) && !deep;
  }
  memory.config_version = kMemoryConfigContractVersion;
  return result;
}

}  // namespace

MemoryContractUpgrade upgrade_memory_contract(const nlohmann::json* raw_memory, const MemoryExtractConfig& memory_extract,
                                              const MemorySelectionConfig& memory_selection,
                                              const MemoryBudgetConfig& memory_budget, MemoryRuntimeConfig& memory) {
  return upgrade(raw_memory, memory_extract, memory_selection, memory_budget, memory);
}

MemoryContractUpgrade upgrade_memory_contract(const nlohmann::ordered_json* raw_memory,
                                              const MemoryExtractConfig& memory_extract,
                                              const MemorySelectionConfig& memory_selection,
                                              const MemoryBudgetConfig& memory_budget, MemoryRuntimeConfig& memory) {
  return upgrade(raw_memory, memory_extract, memory_selection, memory_budget, memory);
}

}  // namespace ov::core
