// Typed context resources and the turn's memory ledger.

#include "ov/core/tools/context_resources.hpp"

#include <limits>

#include "ov/base/error.hpp"
#include "ov/base/text.hpp"

namespace ov::core::tools {
namespace {

bool context_resource_name_ok(std::string_view text) {
  if (text.empty() || text.size() > 256) {
    return false;
  }
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

ContextResourceLedgerState ContextResourceTurnBudgetLedger::snapshot() const {
  std::lock_guard lock(m_);
  return state_;
}

bool ContextResourceTurnBudgetLedger::poisoned() const {
  std::lock_guard lock(m_);
  return poisoned_;
}

void ContextResourceTurnBudgetLedger::mark_poisoned() {
  std::lock_guard lock(m_);
  poisoned_ = true;
}

void ContextResourceTurnBudgetLedger::throw_poisoned() {
  throw ov::Error("context resource turn budget ledger is poisoned");
}

std::uint64_t typed_refs_baseline(const std::vector<ContextResourceRef>& refs) {
  std::uint64_t total = 0;
  for (const auto& ref : refs) {
    if (ref.frozen_bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      throw ov::Error("typed resource extraction budget overflow");
    }
    total += ref.frozen_bytes;
  }
  if (total > kTypedResourceCeilingBytes) {
    throw ov::Error("typed resource baseline exceeds its hard memory ceiling");
  }
  return kTypedResourceCeilingBytes - total;
}

void validate_typed_resource_names(std::string_view file_name, std::string_view mime_type) {
  if (!context_resource_name_ok(file_name)) {
    throw ov::Error("typed resource filename is empty, too long, or contains control characters");
  }
  if (!context_resource_name_ok(mime_type)) {
    throw ov::Error("typed resource MIME type is empty, too long, or contains control characters");
  }
}

AttachmentExtraction extract_typed_resource_text(std::string_view bytes, std::string_view /*file_name*/,
                                                 std::string_view /*mime_type*/, std::uint64_t& remaining_budget,
                                                 std::uint64_t /*per_attachment_chars*/) {
  AttachmentExtraction out;
  if (!ov::is_valid_utf8(bytes)) {
    return out;  // nothing decoded, nothing charged
  }
  if (bytes.size() > remaining_budget) {
    throw ov::Error("typed extraction budget is exhausted");
  }
  remaining_budget -= bytes.size();
  out.text = std::string(bytes);
  return out;
}

}  // namespace ov::core::tools
