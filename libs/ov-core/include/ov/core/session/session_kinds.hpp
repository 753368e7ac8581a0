// ov/core/session/session_kinds.hpp: the closed set of session kinds, the origin record of a
// session, the markers merged into a message's attachment metadata, and the memory-policy
// values of a session.
//
//   SessionKind kind = parse_session_kind(row_kind);              // unknown texts: Regular
//   SessionOrigin origin = parse_session_origin(origin_json);      // strict: a repeated key fails
//   std::string meta = queued_message_attachment_metadata(false, std::nullopt, false, true, old);
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::session {

// The kind of a session, stored as its text in `sessions.kind`.
enum class SessionKind : std::uint8_t {
  Regular = 0,
  PersonalAssistant = 1,
  PersonalAssistantIm = 2,
  PersonalAssistantResearch = 3,
  Side = 4,
  Knowledge = 5,
  Design = 6,
  EvalFixture = 7,
};
// "regular", "personal_assistant", "personal_assistant_im", "personal_assistant_research",
// "side", "knowledge", "design", "eval_fixture".
std::string_view to_string(SessionKind kind);
// The kind of an exact, case-sensitive text; every other text (a NULL column read as empty
// included) is Regular.
SessionKind parse_session_kind(std::string_view text);
// Only regular sessions appear in the session list and in searches that name no session.
bool is_listed_kind(SessionKind kind);

// Where a session came from; stored as {"kind","id","label"} in `origin_json`.
struct SessionOrigin {
  std::string kind;
  std::string id;
  std::string label;
  friend bool operator==(const SessionOrigin&, const SessionOrigin&) = default;
};
// {"kind":..,"id":..,"label":..} in that order.
std::string session_origin_json(const SessionOrigin& origin);
// Reads an origin. Throws ov::json::JsonError for text that is not JSON, a missing field
// ("missing field `id`") or a field given twice ("duplicate field `kind`"); other keys are
// ignored.
SessionOrigin parse_session_origin(std::string_view text);

// Merges `markers` (normally a JSON object) into the existing `attachments_meta` text: no or
// unreadable existing text, or markers that are not an object, give the markers' text; an
// existing non-empty array is kept under "user_attachments"; an existing object keeps its
// other keys and takes the markers' values on shared keys.
std::string merge_attachment_metadata(const nlohmann::json& markers, const std::optional<std::string>& existing);

// The `attachments_meta` of a user message that was queued before it ran: a plan trigger
// replaces the existing metadata with {"plan_trigger":true}; otherwise a plan comment or a goal
// trigger is merged in; then a queued message gets "queued_message": true. nullopt when
// nothing was there and nothing is added.
std::optional<std::string> queued_message_attachment_metadata(bool is_plan_trigger,
                                                              const std::optional<nlohmann::json>& plan_comment,
                                                              bool is_goal_trigger, bool is_queued_message,
                                                              const std::optional<std::string>& existing);

// A session's memory-policy value (`use_memories`, `contribute_to_memories`); Unset lets the
// agent's default apply.
enum class MemoryPolicyValue : std::uint8_t { Unset = 0, Allow = 1, Deny = 2 };
// "allow" and "deny"; every other text is Unset.
MemoryPolicyValue parse_memory_policy_value(std::string_view text);

}  // namespace ov::core::session
