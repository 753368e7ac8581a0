#include "ov/core/session/session_records.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/time.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/session_db.hpp"
#include "session_meta_query.hpp"

namespace ov::core::session {
namespace {

using ov::sqlite::bind_optional;
using ov::sqlite::optional_int;
using ov::sqlite::optional_text;

constexpr std::pair<WorkflowMode, std::string_view> kWorkflowNames[] = {
    {WorkflowMode::Off, "off"},
    {WorkflowMode::On, "on"},
    {WorkflowMode::Duzozuder, "duzozuder"},
};

std::string text_or(SQLite::Statement& row, int index, std::string_view fallback) {
  return optional_text(row.getColumn(index)).value_or(std::string(fallback));
}

[[noreturn]] void session_not_found(std::string_view session_id) {
  throw ov::Error("Session not found: " + std::string(session_id));
}

// A stored origin that does not read as one is shown as none rather than failing the row.
std::optional<SessionOrigin> origin_from_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return parse_session_origin(*text);
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "origin", "unreadable origin_json ignored: {}", e.what());
    return std::nullopt;
  }
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const char* const kSessionSummarySelect = R"SQL(
SELECT s.id, s.title, s.agent_id, s.provider_id, s.provider_name, s.model_id, s.created_at, s.updated_at,
  (SELECT COUNT(*) FROM messages m WHERE m.session_id = s.id) AS msg_count,
  CASE WHEN s.is_cron = 0 AND s.parent_session_id IS NULL AND s.incognito = 0
            AND s.archived_at IS NULL AND s.kind = 'regular' AND cc.session_id IS NULL
       THEN EXISTS(SELECT 1 FROM messages m WHERE m.session_id = s.id AND m.role = 'assistant'
                     AND m.id > COALESCE(s.last_read_message_id, 0)
                     AND COALESCE(m.source, 'desktop') != 'channel')
       ELSE 0 END AS unread_count,
  COALESCE((SELECT m.is_error FROM messages m WHERE m.session_id = s.id ORDER BY m.id DESC LIMIT 1), 0) = 1
    AS has_error,
  s.is_cron, s.parent_session_id, s.plan_mode, s.project_id, s.permission_mode, s.incognito,
  cc.channel_id, cc.account_id, cc.chat_id, cc.chat_type, cc.sender_name,
  s.working_dir, s.title_source, s.reasoning_effort, s.pinned_at, s.kind,
  CASE WHEN s.is_cron = 0 AND s.parent_session_id IS NULL AND s.incognito = 0
            AND s.archived_at IS NULL AND s.kind = 'regular' AND cc.session_id IS NOT NULL
       THEN EXISTS(SELECT 1 FROM messages m WHERE m.session_id = s.id AND m.role = 'assistant'
                     AND m.id > COALESCE(s.last_read_message_id, 0)
                     AND COALESCE(m.source, 'desktop') = 'channel')
       ELSE 0 END AS channel_unread_count,
  s.sandbox_mode, s.temperature, s.runtime_defaults_initialized, s.execution_mode, s.workflow_mode,
  s.forked_from_session_id, s.forked_from_message_id,
  (SELECT f.title FROM sessions f WHERE f.id = s.forked_from_session_id) AS forked_from_session_title,
  s.archived_at,
  EXISTS(SELECT 1 FROM session_autonomy_pauses p WHERE p.session_id = s.id AND p.resumed_at IS NULL)
    AS autonomy_paused,
  s.origin_json
FROM sessions s LEFT JOIN channel_conversations cc ON cc.session_id = s.id
)SQL";

SessionMeta session_meta_from_row(SQLite::Statement& row) {
  SessionMeta m;
  m.id = row.getColumn(0).getString();
  m.title = optional_text(row.getColumn(1));
  m.agent_id = row.getColumn(2).getString();
  m.provider_id = optional_text(row.getColumn(3));
  m.provider_name = optional_text(row.getColumn(4));
  m.model_id = optional_text(row.getColumn(5));
  m.created_at = row.getColumn(6).getString();
  m.updated_at = row.getColumn(7).getString();
  m.message_count = row.getColumn(8).getInt64();
  m.unread_count = row.getColumn(9).getInt64();
  m.has_error = row.getColumn(10).getInt() != 0;
  m.is_cron = row.getColumn(11).getInt() != 0;
  m.parent_session_id = optional_text(row.getColumn(12));
  m.plan_mode = optional_text(row.getColumn(13));
  m.project_id = optional_text(row.getColumn(14));
  m.permission_mode = text_or(row, 15, "default");
  m.incognito = row.getColumn(16).getInt() != 0;
  if (!row.getColumn(17).isNull()) {
    m.channel_info = ChannelInfo{optional_text(row.getColumn(17)), optional_text(row.getColumn(18)), optional_text(row.getColumn(19)),
                                 optional_text(row.getColumn(20)), optional_text(row.getColumn(21))};
  }
  m.working_dir = optional_text(row.getColumn(22));
  m.title_source = text_or(row, 23, "manual");
  m.reasoning_effort = optional_text(row.getColumn(24));
  m.pinned_at = optional_text(row.getColumn(25));
  m.kind = text_or(row, 26, "regular");
  m.channel_unread_count = row.getColumn(27).getInt64();
  m.sandbox_mode = text_or(row, 28, "off");
  if (!row.getColumn(29).isNull()) m.temperature = row.getColumn(29).getDouble();
  m.runtime_defaults_initialized = row.getColumn(30).getInt() != 0;
  m.execution_mode = text_or(row, 31, "off");
  m.workflow_mode = text_or(row, 32, "off");
  m.forked_from_session_id = optional_text(row.getColumn(33));
  m.forked_from_message_id = optional_int(row.getColumn(34));
  m.forked_from_session_title = optional_text(row.getColumn(35));
  m.archived_at = optional_text(row.getColumn(36));
  m.autonomy_paused = row.getColumn(37).getInt() != 0;
  m.origin = origin_from_json(optional_text(row.getColumn(38)));
  return m;
}

std::optional<SessionMeta> read_session_meta(SQLite::Database& db, std::string_view session_id) {
  static const std::string sql = [] {
    std::string text(kSessionSummarySelect);
    text.append(" WHERE s.id = ?1");
    return text;
  }();
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) return std::nullopt;
  return session_meta_from_row(st);
}

void to_json(nlohmann::json& out, const SessionMeta& m) {
  auto opt = [](const auto& value) -> nlohmann::json {
    if (value) return *value;
    return nullptr;
  };
  nlohmann::json channel = nullptr;
  if (m.channel_info) {
    channel = {{"channelId", opt(m.channel_info->channel_id)},
               {"accountId", opt(m.channel_info->account_id)},
               {"chatId", opt(m.channel_info->chat_id)},
               {"chatType", opt(m.channel_info->chat_type)},
               {"senderName", opt(m.channel_info->sender_name)}};
  }
  nlohmann::json origin = nullptr;
  if (m.origin) origin = {{"kind", m.origin->kind}, {"id", m.origin->id}, {"label", m.origin->label}};
  out = {{"id", m.id},
         {"title", opt(m.title)},
         {"titleSource", m.title_source},
         {"agentId", m.agent_id},
         {"providerId", opt(m.provider_id)},
         {"providerName", opt(m.provider_name)},
         {"modelId", opt(m.model_id)},
         {"temperature", opt(m.temperature)},
         {"reasoningEffort", opt(m.reasoning_effort)},
         {"createdAt", m.created_at},
         {"updatedAt", m.updated_at},
         {"pinnedAt", opt(m.pinned_at)},
         {"archivedAt", opt(m.archived_at)},
         {"origin", origin},
         {"kind", m.kind},
         {"messageCount", m.message_count},
         {"unreadCount", m.unread_count},
         {"channelUnreadCount", m.channel_unread_count},
         {"hasError", m.has_error},
         {"isCron", m.is_cron},
         {"parentSessionId", opt(m.parent_session_id)},
         {"forkedFromSessionId", opt(m.forked_from_session_id)},
         {"forkedFromMessageId", opt(m.forked_from_message_id)},
         {"forkedFromSessionTitle", opt(m.forked_from_session_title)},
         {"planMode", opt(m.plan_mode)},
         {"permissionMode", m.permission_mode},
         {"channelInfo", channel},
         {"workingDir", opt(m.working_dir)},
         {"autonomyPaused", m.autonomy_paused},
         {"projectId", opt(m.project_id)},
         {"incognito", m.incognito},
         {"sandboxMode", m.sandbox_mode},
         {"runtimeDefaultsInitialized", m.runtime_defaults_initialized},
         {"executionMode", m.execution_mode},
         {"workflowMode", m.workflow_mode}};
}

std::string_view to_string(WorkflowMode mode) {
  for (const auto& [m, name] : kWorkflowNames) if (m == mode) return name;
  return "off";
}

WorkflowMode parse_workflow_mode(std::string_view text) {
  for (const auto& [m, name] : kWorkflowNames) if (name == text) return m;
  throw ov::Error("Invalid workflow mode: " + std::string(text));
}

std::string session_timestamp_now() { return ov::format_log_timestamp(std::chrono::system_clock::now()); }

SessionCreateOutcome create_session_record(SessionDB& db, std::string_view agent_id,
                                           const SessionCreateOptions& options) {
  ov::validate_agent_id(agent_id);
  const std::string id = ov::new_uuid_v4();
  const std::string now = session_timestamp_now();
  const std::optional<std::string> origin_json =
      options.origin ? std::optional(session_origin_json(*options.origin)) : std::nullopt;

  std::optional<AgentConfig> agent;
  try {
    agent = load_agent_config(agent_id);
  } catch (const std::exception&) {
    // An agent without a readable definition contributes no defaults.
  }
  const ConfigSnapshot config = cached_config();
  const AgentRuntimeModel model = agent_runtime_model(agent, config->providers);
  std::optional<std::string> provider_name;
  if (model.provider_id) {
    for (const auto& provider : config->providers) {
      if (provider.id == *model.provider_id) {
        provider_name = provider.name;
        break;
      }
    }
  }
  const std::optional<double> temperature =
      agent && agent->model.temperature ? agent->model.temperature : config->temperature;
  const std::string reasoning_effort = agent && agent->model.reasoning_effort
                                           ? *agent->model.reasoning_effort
                                           : config->reasoning_effort;
  const PermissionMode permission =
      agent ? agent->capabilities.default_session_permission_mode.value_or(PermissionMode::Default)
            : PermissionMode::Default;
  const SandboxMode sandbox =
      agent ? agent->capabilities.default_sandbox_mode.value_or(SandboxMode::Off) : SandboxMode::Off;
  const bool home = options.assistant_source &&
                    std::holds_alternative<AssistantHomeSource>(*options.assistant_source);
  const std::string kind(to_string(home ? SessionKind::PersonalAssistant : SessionKind::Regular));

  std::optional<std::string> reused;
  bool rejected = false;
  {
    auto writer = db.lock_writer();
    SQLite::Database& conn = writer.db();
    ov::sqlite::in_transaction(conn, [&] {
      if (options.assistant_source) {
        if (home) {
          SQLite::Statement st(conn, "SELECT id FROM sessions WHERE kind = 'personal_assistant'");
          if (st.executeStep()) {
            reused = st.getColumn(0).getString();
            return;
          }
        } else {
          const auto& item = std::get<AssistantItemSource>(*options.assistant_source);
          SQLite::Statement st(conn,
                               "SELECT target_session_id, fingerprint FROM personal_assistant_created_sessions "
                               "WHERE source_turn_id = ?1 AND item_key = ?2");
          st.bind(1, item.source_turn_id);
          st.bind(2, item.item_key);
          if (st.executeStep()) {
            if (st.getColumn(1).getString() != item.fingerprint) {
              throw ov::Error("Assistant item '" + item.item_key +
                              "' already created a session for a different request");
            }
            reused = st.getColumn(0).getString();
            return;
          }
        }
      }
      if (options.source_session_id) {
        SQLite::Statement st(conn, "SELECT incognito FROM sessions WHERE id = ?1");
        st.bind(1, *options.source_session_id);
        if (!st.executeStep()) {
          throw ov::Error("Source session '" + *options.source_session_id + "' no longer exists");
        }
        if (st.getColumn(0).getInt() != 0) {
          rejected = true;
          return;
        }
      }
      SQLite::Statement insert(conn, R"SQL(
INSERT INTO sessions (id, title, agent_id, provider_id, provider_name, model_id, temperature,
  reasoning_effort, runtime_defaults_initialized, created_at, updated_at, parent_session_id,
  project_id, permission_mode, sandbox_mode, incognito, origin_json, kind)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))SQL");
      insert.bind(1, id);
      bind_optional(insert, 2, options.title);
      insert.bind(3, std::string(agent_id));
      bind_optional(insert, 4, model.provider_id);
      bind_optional(insert, 5, provider_name);
      bind_optional(insert, 6, model.model_id);
      if (temperature) insert.bind(7, *temperature); else insert.bind(7);
      insert.bind(8, reasoning_effort);
      insert.bind(9, now);
      insert.bind(10, now);
      bind_optional(insert, 11, options.parent_session_id);
      bind_optional(insert, 12, options.project_id);
      insert.bind(13, std::string(to_string(permission)));
      insert.bind(14, std::string(to_string(sandbox)));
      insert.bind(15, 0);
      bind_optional(insert, 16, origin_json);
      insert.bind(17, kind);
      insert.exec();
      if (home) {
        SQLite::Statement policy(conn,
                                 "INSERT INTO session_memory_policy(session_id,use_memories,contribute_to_memories,"
                                 "updated_at) VALUES(?1,'deny','deny',?2)");
        policy.bind(1, id);
        policy.bind(2, now);
        policy.exec();
      } else if (options.assistant_source) {
        const auto& item = std::get<AssistantItemSource>(*options.assistant_source);
        SQLite::Statement created(conn,
                                  "INSERT INTO personal_assistant_created_sessions(source_turn_id,item_key,"
                                  "fingerprint,target_session_id) VALUES(?1,?2,?3,?4)");
        created.bind(1, item.source_turn_id);
        created.bind(2, item.item_key);
        created.bind(3, item.fingerprint);
        created.bind(4, id);
        created.exec();
      }
    }, ov::sqlite::TransactionMode::Immediate);
  }
  if (rejected) return SessionRejected{};
  if (reused) {
    auto existing = db.get_session(*reused);
    if (!existing) throw ov::Error("Session not found: " + *reused);
    return *existing;
  }
  SessionMeta meta;
  meta.id = id;
  meta.title = options.title;
  meta.agent_id = std::string(agent_id);
  meta.provider_id = model.provider_id;
  meta.provider_name = provider_name;
  meta.model_id = model.model_id;
  meta.temperature = temperature;
  meta.reasoning_effort = reasoning_effort;
  meta.created_at = now;
  meta.updated_at = now;
  meta.origin = options.origin;
  meta.kind = kind;
  meta.parent_session_id = options.parent_session_id;
  meta.project_id = options.project_id;
  meta.permission_mode = std::string(to_string(permission));
  meta.sandbox_mode = std::string(to_string(sandbox));
  meta.runtime_defaults_initialized = true;
  return meta;
}

SessionMeta create_session(SessionDB& db, std::string_view agent_id) {
  // Waiting memory extractions are started by the memory runtime when it is wired in.
  return create_child_session(db, agent_id, std::nullopt);
}

SessionMeta create_child_session(SessionDB& db, std::string_view agent_id,
                                 const std::optional<std::string>& parent_session_id) {
  SessionCreateOptions options;
  options.parent_session_id = parent_session_id;
  auto outcome = create_session_record(db, agent_id, options);
  if (auto* meta = std::get_if<SessionMeta>(&outcome)) return std::move(*meta);
  throw ov::Error("session creation unexpectedly rejected without a source");
}

SessionCreateOutcome create_session_with_options(SessionDB& db, std::string_view agent_id,
                                                 SessionCreateOptions options) {
  options.assistant_source.reset();
  return create_session_record(db, agent_id, options);
}

SessionMeta create_assistant_session(SessionDB& db, std::string_view agent_id,
                                     SessionCreateOptions options, AssistantSessionSource source) {
  options.assistant_source = std::move(source);
  auto outcome = create_session_record(db, agent_id, options);
  if (auto* meta = std::get_if<SessionMeta>(&outcome)) return std::move(*meta);
  throw ov::Error("assistant session creation was rejected");
}

std::string_view to_string(UnreadDomain domain) {
  switch (domain) {
    case UnreadDomain::Regular: return "regular";
    case UnreadDomain::Channel: return "channel";
    case UnreadDomain::Cron: return "cron";
    case UnreadDomain::None: break;
  }
  return "";
}

UnreadDomain session_unread_domain(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(),
                       "SELECT is_cron, parent_session_id, incognito, kind FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) return UnreadDomain::None;
  if (st.getColumn(0).getInt() != 0) return UnreadDomain::Cron;
  if (!st.getColumn(1).isNull() || st.getColumn(2).getInt() != 0) return UnreadDomain::None;
  if (st.getColumn(3).getString() != "regular") return UnreadDomain::None;
  try {
    SQLite::Statement bound(writer.db(),
                            "SELECT EXISTS( SELECT 1 FROM channel_conversations WHERE session_id = ?1 )");
    bound.bind(1, std::string(session_id));
    if (bound.executeStep() && bound.getColumn(0).getInt() != 0) return UnreadDomain::Channel;
  } catch (const std::exception&) {
    // Without a readable binding the session counts as not bound.
  }
  return UnreadDomain::Regular;
}

void emit_session_unread_changed(std::string_view session_id, UnreadDomain domain) {
  if (domain == UnreadDomain::None || !event_bus()) return;
  emit_event("session:unread_changed", {{"sessionId", session_id}, {"domain", to_string(domain)}});
}

void update_session_title(SessionDB& db, std::string_view session_id, std::string_view title,
                          std::string_view title_source) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET title = ?1, title_source = ?2 WHERE id = ?3");
  st.bind(1, std::string(title));
  st.bind(2, std::string(title_source));
  st.bind(3, std::string(session_id));
  if (st.exec() == 0) session_not_found(session_id);
}

void update_session_permission_mode(SessionDB& db, std::string_view session_id, PermissionMode mode) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET permission_mode = ?1 WHERE id = ?2");
  st.bind(1, std::string(to_string(mode)));
  st.bind(2, std::string(session_id));
  if (st.exec() == 0) session_not_found(session_id);
}

void set_session_workflow_mode(SessionDB& db, std::string_view session_id, WorkflowMode mode) {
  const std::string now = session_timestamp_now();
  auto writer = db.lock_writer();
  SQLite::Statement read(writer.db(), "SELECT incognito, kind FROM sessions WHERE id = ?1");
  read.bind(1, std::string(session_id));
  if (!read.executeStep()) session_not_found(session_id);
  if (mode != WorkflowMode::Off) {
    if (read.getColumn(0).getInt() != 0) {
      throw ov::Error("Cannot enable workflow mode on an incognito session");
    }
    if (read.getColumn(1).getString() == "side") {
      throw ov::Error("Cannot enable workflow mode on a side chat without a workflow control surface");
    }
  }
  read.reset();
  SQLite::Statement st(writer.db(), "UPDATE sessions SET workflow_mode = ?1, updated_at = ?2 WHERE id = ?3");
  st.bind(1, std::string(to_string(mode)));
  st.bind(2, now);
  st.bind(3, std::string(session_id));
  if (st.exec() == 0) session_not_found(session_id);
}

std::optional<std::string> update_session_working_dir(SessionDB& db, std::string_view session_id,
                                                      const std::optional<std::string>& dir) {
  if (session_has_import_source(db, session_id)) {
    throw ov::Error("Imported Codex conversations are read-only");
  }
  std::optional<std::string> stored;
  const std::string requested = dir ? trimmed(*dir) : std::string();
  if (!requested.empty()) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(requested, ec);
    if (ec) {
      throw ov::Error("Cannot resolve working directory '" + requested + "': " + ec.message());
    }
    if (!std::filesystem::is_directory(canonical, ec)) {
      throw ov::Error("Working directory '" + requested + "' is not a directory");
    }
    stored = canonical.string();
  }
  {
    auto writer = db.lock_writer();
    SQLite::Statement st(writer.db(), "UPDATE sessions SET working_dir = ?1 WHERE id = ?2");
    bind_optional(st, 1, stored);
    st.bind(2, std::string(session_id));
    if (st.exec() == 0) session_not_found(session_id);
  }
  OV_LOG_INFO("session", "update_session_working_dir", "session={} working_dir={}", session_id,
              stored.value_or("<none>"));
  return stored;
}

std::optional<std::pair<std::string, std::string>> session_provider_model(SessionDB& db,
                                                                          std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(), "SELECT provider_id, model_id FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep() || st.getColumn(0).isNull() || st.getColumn(1).isNull()) return std::nullopt;
  return std::pair(st.getColumn(0).getString(), st.getColumn(1).getString());
}

bool session_has_import_source(SessionDB& db, std::string_view session_id) {
  auto writer = db.lock_writer();
  SQLite::Statement st(writer.db(),
                       "SELECT EXISTS(SELECT 1 FROM session_import_sources WHERE session_id=?1)");
  st.bind(1, std::string(session_id));
  return st.executeStep() && st.getColumn(0).getInt() != 0;
}

}  // namespace ov::core::session
