// ov/core/agent/modes.hpp: the small vocabularies of how a session runs: its permission
// mode, its sandbox mode and its execution mode, plus the listing order of domain workflow
// templates.
//
// Permission and sandbox modes are stored as text in database rows and in agent
// definitions. Rows are read leniently (an unknown text falls back to the first value, so an
// old or hand-edited row never makes a session unreadable); JSON documents are read strictly
// through ov::json (an unknown text fails the document with "unknown variant ...").
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/execution_mode.hpp"

namespace ov::core {

// How tool calls are approved. Ordinals in declaration order.
enum class PermissionMode { Default, Smart, Yolo };

// Where and how isolated a session's commands run. Ordinals in declaration order.
enum class SandboxMode { Off, Standard, Isolated, Workspace, Trusted };

inline constexpr std::pair<PermissionMode, std::string_view> kPermissionModeNames[] = {
    {PermissionMode::Default, "default"},
    {PermissionMode::Smart, "smart"},
    {PermissionMode::Yolo, "yolo"},
};
inline constexpr std::pair<SandboxMode, std::string_view> kSandboxModeNames[] = {
    {SandboxMode::Off, "off"},
    {SandboxMode::Standard, "standard"},
    {SandboxMode::Isolated, "isolated"},
    {SandboxMode::Workspace, "workspace"},
    {SandboxMode::Trusted, "trusted"},
};
// Hooks through which ov::json reads these enums strictly inside documents.
constexpr std::span<const std::pair<PermissionMode, std::string_view>> json_enum_names(PermissionMode) {
  return kPermissionModeNames;
}
constexpr std::span<const std::pair<SandboxMode, std::string_view>> json_enum_names(SandboxMode) {
  return kSandboxModeNames;
}

// The exact wire texts: "default", "smart", "yolo" / "off", "standard", ... .
std::string_view to_string(PermissionMode mode);
std::string_view to_string(SandboxMode mode);

// Lenient readers for stored rows: texts compare byte for byte; "smart" and "yolo" give
// their value, anything else (also "Smart", "" or an unknown word) gives Default. Never fail.
PermissionMode parse_permission_mode(std::string_view text);
// "standard", "isolated", "workspace", "trusted" give their value; anything else gives Off.
SandboxMode parse_sandbox_mode(std::string_view text);

// The execution-mode text a session or template uses for `text`: surrounding white space
// removed and ASCII letters lower-cased, then "off", "deep" and "autonomous" stay, and
// "guarded", "smart", the empty text and every other text become "guarded".
std::string_view normalize_execution_mode(std::string_view text);
// The same as the enum of ov-base.
ov::ExecutionMode normalized_execution_mode(std::string_view text);

// Rank of a template domain in listings: "research", "writing", "data_analysis",
// "meeting_prep", "knowledge_curation", "inbox", "project_ops" rank 0 to 6, any other 99.
int domain_rank(std::string_view domain);

// What a template listing orders by.
struct DomainTemplateKey {
  std::string_view domain;
  std::string_view scope;  // "built_in" for the built-in templates
  std::string_view title;
};

// Orders by domain_rank, then scope, then title (texts compared byte by byte).
std::strong_ordering compare_domain_templates(const DomainTemplateKey& a, const DomainTemplateKey& b);

}  // namespace ov::core
