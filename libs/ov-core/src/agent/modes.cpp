#include "ov/core/agent/modes.hpp"

#include <array>

#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

constexpr std::array<std::string_view, 7> kDomainOrder = {
    "research", "writing", "data_analysis", "meeting_prep", "knowledge_curation", "inbox", "project_ops",
};

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Byte-wise comparison: std::string_view's operator<=> compares through char_traits, which
// is signed on this platform; listings sort UTF-8 titles by unsigned byte value.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string_view to_string(PermissionMode mode) { return ov::json::enum_name(mode); }
std::string_view to_string(SandboxMode mode) { return ov::json::enum_name(mode); }

PermissionMode parse_permission_mode(std::string_view text) {
  if (text == "smart") return PermissionMode::Smart;
  if (text == "yolo") return PermissionMode::Yolo;
  return PermissionMode::Default;
}

SandboxMode parse_sandbox_mode(std::string_view text) {
  for (const auto& [value, name] : kSandboxModeNames) {
    if (name == text) return value;
  }
  return SandboxMode::Off;
}

ov::ExecutionMode normalized_execution_mode(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off") return ov::ExecutionMode::Off;
  if (lower == "deep") return ov::ExecutionMode::Deep;
  if (lower == "autonomous") return ov::ExecutionMode::Autonomous;
  return ov::ExecutionMode::Guarded;  // "guarded", "smart", "" and anything unknown
}

std::string_view normalize_execution_mode(std::string_view text) {
  return ov::to_string(normalized_execution_mode(text));
}

int domain_rank(std::string_view domain) {
  for (std::size_t i = 0; i < kDomainOrder.size(); ++i) {
    if (kDomainOrder[i] == domain) return static_cast<int>(i);
  }
  return 99;
}

std::strong_ordering compare_domain_templates(const DomainTemplateKey& a, const DomainTemplateKey& b) {
  if (auto c = domain_rank(a.domain) <=> domain_rank(b.domain); c != 0) return c;
  if (auto c = compare_bytes(a.scope, b.scope); c != 0) return c;
  return compare_bytes(a.title, b.title);
}

}  // namespace ov::core
