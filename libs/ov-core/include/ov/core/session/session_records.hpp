// ov/core/session/session_records.hpp: session rows of sessions.db — creation with the
// agent's defaults, the kinds and modes of a session, the summary record sent to clients,
// the unread classification and the small per-session updates.
//
//   SessionMeta meta = ov::core::session::create_session(db, "ov-main");
//   update_session_title(db, meta.id, "Trip plan", "first_message");
//   std::optional<SessionMeta> again = db.get_session(meta.id);
//
// Every operation runs on the writer of the given SessionDB, which it locks itself.
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/agent/modes.hpp"
#include "ov/core/session/session_kinds.hpp"

namespace ov::core::session {

class SessionDB;

enum class WorkflowMode { Off, On, Duzozuder };
std::string_view to_string(WorkflowMode mode);
// "off", "on", "duzozuder"; anything else is an ov::Error "Invalid workflow mode: <text>".
WorkflowMode parse_workflow_mode(std::string_view text);

// The channel conversation a session is bound to.
struct ChannelInfo {
  std::optional<std::string> channel_id, account_id, chat_id, chat_type, sender_name;
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// The session summary record sent to clients (camelCase keys).
struct SessionMeta {
  std::string id;
  std::optional<std::string> title;
  std::string title_source = "manual";
  std::string agent_id;
  std::optional<std::string> provider_id, provider_name, model_id;
  std::optional<double> temperature;
  std::optional<std::string> reasoning_effort;
  std::string created_at, updated_at;
  std::optional<std::string> pinned_at, archived_at;
  std::optional<SessionOrigin> origin;
  std::string kind = "regular";
  std::int64_t message_count = 0;
  std::int64_t unread_count = 0;
  std::int64_t channel_unread_count = 0;
  bool has_error = false;
  bool is_cron = false;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> forked_from_session_id;
  std::optional<std::int64_t> forked_from_message_id;
  std::optional<std::string> forked_from_session_title;
  std::optional<std::string> plan_mode = std::string("off");
  std::string permission_mode = "default";
  std::optional<ChannelInfo> channel_info;
  std::optional<std::string> working_dir;
  bool autonomy_paused = false;
  std::optional<std::string> project_id;
  bool incognito = false;
  std::string sandbox_mode = "off";
  bool runtime_defaults_initialized = false;
  std::string execution_mode = "off";
  std::string workflow_mode = "off";
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};
void to_json(nlohmann::json& out, const SessionMeta& meta);

// A creation by the personal assistant: its home session, or a session made by one of its
// items (identified by the source turn and item key, with the request's fingerprint).
struct AssistantHomeSource {};
struct AssistantItemSource {
  std::string source_turn_id;
  std::string item_key;
  std::string fingerprint;
};
using AssistantSessionSource = std::variant<AssistantHomeSource, AssistantItemSource>;

struct SessionCreateOptions {
  std::optional<std::string> parent_session_id;
  std::optional<std::string> project_id;
  std::optional<SessionOrigin> origin;
  std::optional<std::string> source_session_id;
  std::optional<std::string> title;
  std::optional<AssistantSessionSource> assistant_source;
};

// Rejected: the source session is incognito; nothing was written.
struct SessionRejected {};
using SessionCreateOutcome = std::variant<SessionMeta, SessionRejected>;

// Creates a session row with the agent's defaults (model, temperature, reasoning effort,
// permission and sandbox modes; an agent without a readable definition contributes none).
// Errors (ov::Error): an invalid agent id; "Source session '<id>' no longer exists"; a
// reused assistant item with another fingerprint; any SQLite error (nothing is written).
SessionCreateOutcome create_session_record(SessionDB& db, std::string_view agent_id,
                                           const SessionCreateOptions& options = {});
SessionMeta create_session(SessionDB& db, std::string_view agent_id);
// A Rejected outcome is the error "session creation unexpectedly rejected without a source".
SessionMeta create_child_session(SessionDB& db, std::string_view agent_id,
                                 const std::optional<std::string>& parent_session_id);
SessionCreateOutcome create_session_with_options(SessionDB& db, std::string_view agent_id,
                                                 SessionCreateOptions options);
// A Rejected outcome is the error "assistant session creation was rejected".
SessionMeta create_assistant_session(SessionDB& db, std::string_view agent_id,
                                     SessionCreateOptions options, AssistantSessionSource source);

enum class UnreadDomain { None, Regular, Channel, Cron };
// "regular", "channel", "cron"; None has no wire name (empty).
std::string_view to_string(UnreadDomain domain);
UnreadDomain session_unread_domain(SessionDB& db, std::string_view session_id);
// Emits "session:unread_changed" {"sessionId","domain"}; None emits nothing.
void emit_session_unread_changed(std::string_view session_id, UnreadDomain domain);

// The updates below fail with "Session not found: <id>" when no session has that id.
void update_session_title(SessionDB& db, std::string_view session_id, std::string_view title,
                          std::string_view title_source);
void update_session_permission_mode(SessionDB& db, std::string_view session_id,
                                    PermissionMode mode);
// Enabling ("on", "duzozuder") fails for incognito sessions and side chats.
void set_session_workflow_mode(SessionDB& db, std::string_view session_id, WorkflowMode mode);
// Trims the directory; empty or absent clears it; otherwise stores the canonical path of an
// existing directory. Returns what was stored. Imported conversations are read-only.
std::optional<std::string> update_session_working_dir(SessionDB& db, std::string_view session_id,
                                                      const std::optional<std::string>& dir);

// (provider id, model id) when the session exists and both are set.
std::optional<std::pair<std::string, std::string>> session_provider_model(
    SessionDB& db, std::string_view session_id);
bool session_has_import_source(SessionDB& db, std::string_view session_id);

// The current UTC time as stored in session rows: "+00:00" offset and the fewest fraction
// digits (0, 3, 6 or 9) that are exact.
std::string session_timestamp_now();

}  // namespace ov::core::session
