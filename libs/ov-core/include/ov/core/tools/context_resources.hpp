// ov/core/tools/context_resources.hpp: typed context resources (files mentioned into a turn and
// frozen at a version) and the turn's memory ledger that bounds how much of them is decoded.
//
// Every typed resource of a turn carries its frozen bytes as Base64. All refs of one turn
// share one ContextResourceTurnBudgetLedger, which records the first materialization of the
// turn (its refs and the headroom under the hard ceiling) and the bytes used and reserved
// since, so that repeated requests of the same turn cannot decode more than the ceiling.
//
// Thread safety: the ledger locks itself; the functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/attachment_files.hpp"

namespace ov::core::tools {

// Hard ceiling of decoded typed-resource bytes per turn: 256 MiB.
inline constexpr std::uint64_t kTypedResourceCeilingBytes = 268435456;

// What the ledger recorded at the turn's first materialization.
struct ContextMaterialization {
  std::vector<std::string> resource_refs;
  std::uint64_t headroom = 0;
  friend bool operator==(const ContextMaterialization&, const ContextMaterialization&) = default;
};

struct ContextResourceLedgerState {
  std::optional<ContextMaterialization> initial;
  std::uint64_t used = 0;
  std::uint64_t reserved = 0;
};

// The turn's ledger. A holder that fails half-way through an update marks it poisoned;
// later users then refuse it instead of trusting a half-written state.
class ContextResourceTurnBudgetLedger {
 public:
  // Runs `update` on the state under the lock; throws ov::Error "context resource turn budget
  // ledger is poisoned" when poisoned. An exception from `update` poisons the ledger and
  // propagates.
  template <class F>
  auto with_state(F&& update) {
    std::lock_guard lock(m_);
    if (poisoned_) {
      throw_poisoned();
    }
    try {
      return update(state_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }
  ContextResourceLedgerState snapshot() const;
  bool poisoned() const;
  void mark_poisoned();

 private:
  [[noreturn]] static void throw_poisoned();
  mutable std::mutex m_;
  ContextResourceLedgerState state_;  // guarded by m_
  bool poisoned_ = false;             // guarded by m_
};

// One frozen resource of a turn, bound to the turn's ledger.
struct ContextResourceRef {
  std::string resource_ref;          // opaque id of the frozen version
  std::uint64_t frozen_bytes = 0;    // decoded size of the frozen version
  std::shared_ptr<ContextResourceTurnBudgetLedger> ledger;
};

// The headroom recorded with the turn's refs: the ceiling minus the sum of their frozen sizes.
// Throws ov::Error "typed resource extraction budget overflow" when the sum overflows and
// "typed resource baseline exceeds its hard memory ceiling" above the ceiling.
std::uint64_t typed_refs_baseline(const std::vector<ContextResourceRef>& refs);

// Throws ov::Error "typed resource filename is empty, too long, or contains control
// characters" / "typed resource MIME type is empty, too long, or contains control characters"
// unless each is 1 to 256 bytes without control characters.
void validate_typed_resource_names(std::string_view file_name, std::string_view mime_type);

// Text of a typed resource that is not text-like by name: its bytes as text when they are
// UTF-8, else no text. The bytes used are charged to `remaining_budget`; throws ov::Error
// "typed extraction budget is exhausted" (nothing charged) when they do not fit.
AttachmentExtraction extract_typed_resource_text(std::string_view bytes, std::string_view file_name,
                                                 std::string_view mime_type, std::uint64_t& remaining_budget,
                                                 std::uint64_t per_attachment_chars);

}  // namespace ov::core::tools
