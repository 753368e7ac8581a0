// Session kinds, the origin record, attachment-metadata markers and memory-policy values.
#include "ov/core/session/session_kinds.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core::session {
namespace {

constexpr std::pair<SessionKind, std::string_view> kSessionKindNames[] = {
    {SessionKind::Regular, "regular"},
    {SessionKind::PersonalAssistant, "personal_assistant"},
    {SessionKind::PersonalAssistantIm, "personal_assistant_im"},
    {SessionKind::PersonalAssistantResearch, "personal_assistant_research"},
    {SessionKind::Side, "side"},
    {SessionKind::Knowledge, "knowledge"},
    {SessionKind::Design, "design"},
    {SessionKind::EvalFixture, "eval_fixture"},
};

}  // namespace

// The strict reader of an origin: the three fields once each; other keys are skipped.
void from_json(const ov::json::Value& in, SessionOrigin& origin) {
  ov::json::ObjectReader r(in, "SessionOrigin", {"kind", "id", "label"});
  r.allow_unknown_fields();
  r.required("kind", origin.kind);
  r.required("id", origin.id);
  r.required("label", origin.label);
  r.finish();
}

std::string_view to_string(SessionKind kind) {
  for (const auto& [k, name] : kSessionKindNames)
    if (k == kind) return name;
  return "regular";
}

SessionKind parse_session_kind(std::string_view text) {
  for (const auto& [k, name] : kSessionKindNames)
    if (name == text) return k;
  return SessionKind::Regular;
}

bool is_listed_kind(SessionKind kind) { return kind == SessionKind::Regular; }

std::string session_origin_json(const SessionOrigin& origin) {
  return ov::json::Ordered{{"kind", origin.kind}, {"id", origin.id}, {"label", origin.label}}.dump();
}

SessionOrigin parse_session_origin(std::string_view text) { return ov::json::parse_as<SessionOrigin>(text); }

std::string merge_attachment_metadata(const nlohmann::json& markers, const std::optional<std::string>& existing) {
  if (!existing || !markers.is_object()) return ov::json::dump(markers);
  nlohmann::json old;
  try {
    old = ov::json::parse(*existing);
  } catch (const ov::Error&) {
    return ov::json::dump(markers);
  }
  nlohmann::json merged = markers;
  if (old.is_array()) {
    if (!old.empty()) merged["user_attachments"] = std::move(old);
  } else if (old.is_object()) {
    for (auto it = old.begin(); it != old.end(); ++it) {
      if (!merged.contains(it.key())) merged[it.key()] = it.value();
    }
  }
  return ov::json::dump(merged);
}

std::optional<std::string> queued_message_attachment_metadata(bool is_plan_trigger,
                                                              const std::optional<nlohmann::json>& plan_comment,
                                                              bool is_goal_trigger, bool is_queued_message,
                                                              const std::optional<std::string>& existing) {
  std::optional<std::string> meta;
  if (is_plan_trigger) {
    meta = ov::json::dump(nlohmann::json{{"plan_trigger", true}});
  } else if (plan_comment) {
    meta = merge_attachment_metadata(nlohmann::json{{"plan_comment", *plan_comment}}, existing);
  } else if (is_goal_trigger) {
    meta = merge_attachment_metadata(nlohmann::json{{"goal_trigger", true}}, existing);
  } else {
    meta = existing;
  }
  if (is_queued_message) meta = merge_attachment_metadata(nlohmann::json{{"queued_message", true}}, meta);
  return meta;
}

MemoryPolicyValue parse_memory_policy_value(std::string_view text) {
  if (text == "allow") return MemoryPolicyValue::Allow;
  if (text == "deny") return MemoryPolicyValue::Deny;
  return MemoryPolicyValue::Unset;
}

}  // namespace ov::core::session
