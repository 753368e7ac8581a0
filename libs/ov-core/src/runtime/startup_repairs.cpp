#include "ov/core/runtime/startup_repairs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/base/time.hpp"
#include "ov/core/agent/agent_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/messages.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core {
namespace {

using ov::sqlite::bind_optional;
using ov::sqlite::optional_int;
using ov::sqlite::optional_text;

std::int64_t now_millis() { return static_cast<std::int64_t>(ov::now_unix_millis()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Start-up recovery

std::string_view to_string(StartupCause cause) { return cause == StartupCause::Clean ? "Clean" : "Crash"; }

StartupCause consume_clean_shutdown_marker() {
  StartupCause cause = StartupCause::Crash;
  std::optional<std::filesystem::path> marker;
  try {
    marker = ov::data_root_dir() / ".shutdown-clean";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[orvo-agent] sentinel path resolution failed: %s\n", ov::error_text(e).c_str());
  }
  if (marker) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(*marker, ec);
    if (status.type() != std::filesystem::file_type::not_found && !ec) {
      if (std::filesystem::remove(*marker, ec) && !ec) {
        cause = StartupCause::Clean;
      } else {
        const std::string reason = ec ? ec.message() : "the file vanished before it could be removed";
        std::fprintf(stderr, "[orvo-agent] sentinel exists but could not be removed: %s (treating as crash)\n",
                     reason.c_str());
      }
    }
  }
  OV_LOG_INFO("session", "startup_recovery", "Startup cause from sentinel: {}",
              cause == StartupCause::Clean ? "clean" : "crash");
  return cause;
}

std::optional<ExactRequestPayloadCounts> reconcile_exact_request_payloads(session::SessionDB&) {
  // Nothing in this program stores exact request payloads, so there is never anything to
  // settle; the step keeps its place so that start-up reports it like the others.
  return std::nullopt;
}

std::size_t mark_interrupted_project_bootstraps(session::SessionDB& db) {
  auto writer = db.lock_writer();
  std::vector<std::string> ids;
  {
    SQLite::Statement select(writer.db(),
                             "SELECT id, session_id, worktree_id FROM project_bootstrap_runs WHERE status IN "
                             "('preparing', 'resolving_git', 'snapshotting', 'creating_worktree', "
                             "'copying_changes', 'binding_session', 'ready', 'chatting')");
    while (select.executeStep()) ids.push_back(select.getColumn(0).getString());
  }
  SQLite::Statement mark(writer.db(),
                         "UPDATE project_bootstrap_runs SET status = 'interrupted', stage = 'interrupted', "
                         "error_code = 'process_restarted', error_message = 'The application restarted while "
                         "preparing the worktree', updated_at = ?2, completed_at = ?2 WHERE id = ?1");
  for (const std::string& id : ids) {
    mark.bind(1, id);
    mark.bind(2, now_millis());
    mark.exec();
    mark.reset();
  }
  return ids.size();
}

std::int64_t promote_leftover_streaming_rows(session::SessionDB& db) {
  auto writer = db.lock_writer();
  return writer.db().exec("UPDATE messages SET stream_status = 'orphaned' WHERE stream_status = 'streaming'");
}

std::vector<StaleChatTurn> find_stale_chat_turns(session::SessionDB& db) {
  auto writer = db.lock_writer();
  SQLite::Statement select(writer.db(),
                           "SELECT id, session_id, source, status, interrupt_reason, stream_id, user_message_id, "
                           "assistant_message_id, error, started_at, ended_at, updated_at, ui_surface FROM "
                           "chat_turns WHERE status IN ('running', 'cancelling') ORDER BY started_at ASC");
  std::vector<StaleChatTurn> turns;
  while (select.executeStep()) {
    StaleChatTurn t;
    t.id = select.getColumn(0).getString();
    t.session_id = select.getColumn(1).getString();
    t.source = select.getColumn(2).getString();
    t.status = select.getColumn(3).getString();
    t.interrupt_reason = optional_text(select.getColumn(4));
    t.stream_id = optional_text(select.getColumn(5));
    t.user_message_id = optional_int(select.getColumn(6));
    t.assistant_message_id = optional_int(select.getColumn(7));
    t.error = optional_text(select.getColumn(8));
    t.started_at = select.getColumn(9).getString();
    t.ended_at = optional_text(select.getColumn(10));
    t.updated_at = select.getColumn(11).getString();
    t.ui_surface = optional_text(select.getColumn(12));
    turns.push_back(std::move(t));
  }
  return turns;
}

bool finalize_interrupted_turn(session::SessionDB& db, const StaleChatTurn& turn, StartupCause cause) {
  const bool crashed = cause == StartupCause::Crash;
  session::NewMessage notice = build_turn_notice_message(std::string(recovery_user_notice(crashed)), crashed);
  notice.source = turn.source;
  const std::string now = notice.timestamp;
  auto writer = db.lock_writer();
  bool finalized = false;
  ov::sqlite::in_transaction(
      writer.db(),
      [&] {
        SQLite::Statement settle(writer.db(),
                                 "UPDATE chat_turns SET status = 'interrupted', interrupt_reason = ?2, "
                                 "ended_at = COALESCE(ended_at, ?3), updated_at = ?3 "
                                 "WHERE id = ?1 AND status IN ('running', 'cancelling')");
        settle.bind(1, turn.id);
        settle.bind(2, std::string(recovery_interrupt_reason(crashed)));
        settle.bind(3, now);
        if (settle.exec() != 1) return;
        // The notice closes the conversation's record of the turn; a later start-up that finds
        // it after the turn's orphaned rows knows the turn was settled already.
        const std::int64_t notice_id = session::insert_message(writer.db(), turn.session_id, notice, now);
        SQLite::Statement terminal(writer.db(), "UPDATE chat_turns SET terminal_message_id = ?2 WHERE id = ?1");
        terminal.bind(1, turn.id);
        terminal.bind(2, notice_id);
        terminal.exec();
        finalized = true;
      },
      ov::sqlite::TransactionMode::Immediate);
  return finalized;
}

namespace {

void reconcile_payloads_at_startup(session::SessionDB& db) {
  try {
    if (const std::optional<ExactRequestPayloadCounts> c = reconcile_exact_request_payloads(db)) {
      OV_LOG_INFO("request_payload", "startup_recovery",
                  "reconciled exact request payloads: tombstones={} terminal={} orphan={} expired={} scrubbed={} "
                  "lost={} reservations={} blobs={}",
                  c->tombstones, c->terminal, c->orphan, c->expired, c->scrubbed, c->lost, c->reservations, c->blobs);
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("request_payload", "startup_recovery", "failed to reconcile exact request payloads: {}",
                ov::error_text(e));
  }
}

void reconcile_project_bootstraps(session::SessionDB& db) {
  try {
    if (const std::size_t marked = mark_interrupted_project_bootstraps(db); marked > 0) {
      OV_LOG_INFO("project_bootstrap", "startup_recovery", "reconciled {} interrupted project bootstrap run(s)",
                  marked);
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("project_bootstrap", "startup_recovery", "failed to reconcile interrupted project bootstraps: {}",
                ov::error_text(e));
  }
}

void reconcile_git_operations(session::SessionDB& db) {
  const std::shared_ptr<GitControlRuntime> git = git_control_runtime();
  if (!git) {
    OV_LOG_WARN("git_control", "startup_recovery",
                "ov-vcs not wired; skipping interrupted Git operation reconciliation");
    return;
  }
  try {
    if (const std::uint64_t settled = git->reconcile_interrupted_operations(db); settled > 0) {
      OV_LOG_INFO("git_control", "startup_recovery", "reconciled {} interrupted Git operation(s)", settled);
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("git_control", "startup_recovery", "failed to reconcile interrupted Git operations: {}",
                ov::error_text(e));
  }
}

void sweep_leftover_streaming_rows(session::SessionDB& db) {
  try {
    if (const std::int64_t promoted = promote_leftover_streaming_rows(db); promoted > 0) {
      OV_LOG_INFO("session", "stream_persist", "promoted {} leftover streaming row(s) to orphaned on startup",
                  promoted);
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "stream_persist", "startup orphan sweep failed: {}", ov::error_text(e));
  }
}

// Settles `turns`, oldest first; returns how many were finalized. One that fails is logged
// and the next is tried.
std::size_t finalize_turns(session::SessionDB& db, const std::vector<StaleChatTurn>& turns, StartupCause cause) {
  std::size_t finalized = 0;
  for (const StaleChatTurn& turn : turns) {
    try {
      if (finalize_interrupted_turn(db, turn, cause)) ++finalized;
    } catch (const std::exception& e) {
      OV_LOG_WARN("session", "turn", "startup finalize of chat turn {} failed: {}", turn.id, ov::error_text(e));
    }
  }
  return finalized;
}

std::vector<std::string> sessions_with_orphaned_rows(session::SessionDB& db) {
  auto writer = db.lock_writer();
  SQLite::Statement select(writer.db(),
                           "SELECT DISTINCT session_id FROM assistant_visible_messages AS messages WHERE "
                           "stream_status = 'orphaned' AND id > COALESCE((SELECT MAX(u.id) FROM "
                           "assistant_visible_messages u WHERE u.session_id = messages.session_id AND u.role = "
                           "'user'), 0)");
  std::vector<std::string> ids;
  while (select.executeStep()) ids.push_back(select.getColumn(0).getString());
  return ids;
}

bool orphaned_rows_followed_by_notice(session::SessionDB& db, const std::string& session_id,
                                      std::string_view notice) {
  auto writer = db.lock_writer();
  SQLite::Statement exists(writer.db(),
                           "SELECT EXISTS(SELECT 1 FROM assistant_visible_messages o WHERE o.session_id = ?1 AND "
                           "o.stream_status = 'orphaned' AND o.id > COALESCE((SELECT MAX(id) FROM "
                           "assistant_visible_messages AS messages WHERE session_id = ?1 AND role = 'user'), 0) "
                           "AND EXISTS (SELECT 1 FROM assistant_visible_messages e WHERE e.session_id = "
                           "o.session_id AND e.role = 'event' AND e.content = ?2 AND e.id > o.id))");
  exists.bind(1, session_id);
  exists.bind(2, std::string(notice));
  return exists.executeStep() && exists.getColumn(0).getInt() != 0;
}

// The session's latest turn when it still needs settling: what the session's interrupted-turn
// context shows to finalize.
std::vector<StaleChatTurn> unsettled_current_turn(session::SessionDB& db, const std::string& session_id) {
  std::vector<StaleChatTurn> turns = find_stale_chat_turns(db);
  std::erase_if(turns, [&](const StaleChatTurn& t) { return t.session_id != session_id; });
  if (turns.size() > 1) turns.erase(turns.begin(), turns.end() - 1);
  return turns;
}

std::size_t settle_sessions_with_orphaned_rows(session::SessionDB& db, StartupCause cause) {
  std::vector<std::string> sessions;
  try {
    sessions = sessions_with_orphaned_rows(db);
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "startup_recovery", "sessions_with_orphaned_rows failed: {}", ov::error_text(e));
    return 0;
  }
  std::size_t finalized = 0;
  for (const std::string& session_id : sessions) {
    bool settled_before = false;
    try {
      // Either notice marks an earlier settlement; the abnormal-interruption one is looked for first.
      for (std::string_view notice : {recovery_user_notice(true), recovery_user_notice(false)}) {
        if (orphaned_rows_followed_by_notice(db, session_id, notice)) {
          settled_before = true;
          break;
        }
      }
    } catch (const std::exception& e) {
      OV_LOG_WARN("session", "startup_recovery", "current_turn_orphaned_has_later_event failed for session {}: {}",
                  session_id, ov::error_text(e));
    }
    if (settled_before) {
      try {
        if (const std::int64_t marked = db.recover_orphaned_stream_messages(session_id); marked > 0) {
          OV_LOG_INFO("session", "startup_recovery",
                      "marked {} previously-finalized orphaned row(s) recovered for session {}", marked, session_id);
        }
      } catch (const std::exception& e) {
        OV_LOG_WARN("session", "startup_recovery", "failed to mark orphaned rows recovered for session {}: {}",
                    session_id, ov::error_text(e));
      }
      continue;
    }
    try {
      finalized += finalize_turns(db, unsettled_current_turn(db, session_id), cause);
    } catch (const std::exception& e) {
      OV_LOG_WARN("session", "turn", "startup find_stale_chat_turns_for_finalize failed: {}", ov::error_text(e));
    }
  }
  return finalized;
}

// A turn that ended between claiming a session's automatic Tier 3 attempt and settling it (a
// crash, a kill) leaves the attempt in progress, and every later turn of that session would
// refuse to send a request while it stays so. No turn of this process has claimed anything
// yet, so every attempt still in progress is such a leftover.
void settle_interrupted_tier3_attempts(session::SessionDB& db) {
  try {
    const std::vector<std::string> settled = session::exhaust_interrupted_tier3_attempts(db);
    if (!settled.empty()) {
      OV_LOG_WARN("context", "startup_recovery",
                  "settled {} Tier 3 recovery attempt(s) left in progress by an earlier process as exhausted: {}",
                  settled.size(), fmt::join(settled, ", "));
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("context", "startup_recovery", "failed to settle interrupted Tier 3 recovery attempts: {}",
                ov::error_text(e));
  }
}

}  // namespace

StartupCause run_startup_recovery(session::SessionDB& db, const StreamRecoveryStep& recover_streams) {
  reconcile_payloads_at_startup(db);
  reconcile_project_bootstraps(db);
  reconcile_git_operations(db);
  const StartupCause cause = consume_clean_shutdown_marker();
  sweep_leftover_streaming_rows(db);
  if (recover_streams) {
    try {
      recover_streams(db, cause == StartupCause::Crash);
    } catch (const std::exception& e) {
      // Stream recovery logs its own failures; anything that escapes it must not end start-up.
      OV_LOG_WARN("session", "stream_recovery", "stream recovery failed: {}", ov::error_text(e));
    }
  }
  try {
    (void)reconcile_exact_request_payloads(db);
  } catch (const std::exception& e) {
    OV_LOG_WARN("request_payload", "startup_recovery", "post-stream exact request payload reconciliation failed: {}",
                ov::error_text(e));
  }

  std::vector<StaleChatTurn> stale;
  try {
    stale = find_stale_chat_turns(db);
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "turn", "startup find_stale_chat_turns_for_finalize failed: {}", ov::error_text(e));
  }
  std::size_t finalized = finalize_turns(db, stale, cause);
  finalized += settle_sessions_with_orphaned_rows(db, cause);
  settle_interrupted_tier3_attempts(db);

  // This process has run no turn yet, so its registries of running turns hold nothing to clear.
  const std::size_t cleared = 0;
  if (finalized > 0 || cleared > 0) {
    OV_LOG_INFO("session", "startup_recovery",
                "finalized {} stale chat turn(s) ({}); cleared {} active turn registry entr{}", finalized,
                to_string(cause), cleared, cleared == 1 ? "y" : "ies");
  }
  return cause;
}

// ---------------------------------------------------------------------------------------
// Model references

namespace {

const ProviderConfig* provider_with_id(const AppConfig& config, std::string_view id) {
  for (const ProviderConfig& provider : config.providers) {
    if (provider.id == id) return &provider;
  }
  return nullptr;
}

bool is_configured_model(const AppConfig& config, std::string_view provider_id, std::string_view model_id) {
  const ProviderConfig* provider = provider_with_id(config, provider_id);
  return provider != nullptr && provider->find_model(model_id) != nullptr;
}

struct StoredSessionModel {
  std::string id;
  std::string agent_id;
  std::string provider_id;
  std::string model_id;
};

// Points the sessions whose model is gone at their agent's current model; returns the number
// repaired and adds the failures to `failures`.
std::size_t repair_session_models(session::SessionDB& db, const AppConfig& config, std::size_t& failures) {
  std::vector<StoredSessionModel> stale;
  try {
    auto writer = db.lock_writer();
    SQLite::Statement select(writer.db(),
                             "SELECT id, agent_id, provider_id, model_id FROM sessions WHERE provider_id IS NOT "
                             "NULL AND model_id IS NOT NULL");
    while (select.executeStep()) {
      StoredSessionModel s{select.getColumn(0).getString(), select.getColumn(1).getString(),
                           select.getColumn(2).getString(), select.getColumn(3).getString()};
      if (!is_configured_model(config, s.provider_id, s.model_id)) stale.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    ++failures;
    OV_LOG_WARN("provider", "startup-repair", "cannot read the model references of sessions: {}", ov::error_text(e));
    return 0;
  }

  std::size_t repaired = 0;
  for (const StoredSessionModel& s : stale) {
    const RuntimeModel model = resolve_agent_runtime_model(s.agent_id, config);
    std::optional<std::string> provider_name;
    if (model.provider_id) {
      if (const ProviderConfig* provider = provider_with_id(config, *model.provider_id)) provider_name = provider->name;
    }
    try {
      auto writer = db.lock_writer();
      SQLite::Statement update(writer.db(),
                               "UPDATE sessions SET provider_id = ?1, provider_name = ?2, model_id = ?3, "
                               "runtime_defaults_initialized = 1 WHERE id = ?4");
      bind_optional(update, 1, model.provider_id);
      bind_optional(update, 2, provider_name);
      bind_optional(update, 3, model.model_id);
      update.bind(4, s.id);
      update.exec();
      ++repaired;
    } catch (const std::exception& e) {
      ++failures;
      OV_LOG_WARN("provider", "startup-repair", "cannot repair the model reference of session {}: {}", s.id,
                  ov::error_text(e));
    }
  }
  return repaired;
}

}  // namespace

RuntimeModel resolve_agent_runtime_model(std::string_view agent_id, const AppConfig& config) {
  std::optional<AgentConfig> agent;
  try {
    agent = load_agent_config(agent_id);
  } catch (const std::exception&) {
    // An agent without a readable definition contributes no choice of its own.
  }
  return agent_runtime_model(agent, config.providers);
}

ModelReferenceRepair repair_model_references(session::SessionDB& db) {
  ModelReferenceRepair result;
  AppConfig config;
  try {
    // While config.json cannot be read, the snapshot holds the defaults, which list no
    // providers: judged against them every stored choice would look invalid and be cleared.
    config = load_config_guarded();
  } catch (const std::exception& e) {
    result.skipped = true;
    OV_LOG_WARN("provider", "startup-repair", "model reference repair skipped: {}", ov::error_text(e));
    return result;
  }

  const AgentModelRepair agents = repair_agent_model_references(config.providers);
  result.agents_repaired = agents.repaired;
  result.failures = agents.failures;
  result.sessions_repaired = repair_session_models(db, config, result.failures);
  if (result.failures > 0) {
    OV_LOG_WARN("provider", "startup-repair", "model reference repair incomplete: failures={}", result.failures);
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Orphaned incognito sessions

std::size_t purge_orphan_incognito_sessions(session::SessionDB& db, std::chrono::system_clock::time_point now) {
  std::vector<std::string> ids;
  try {
    auto writer = db.lock_writer();
    SQLite::Statement select(writer.db(), "SELECT id FROM sessions WHERE incognito = 1 AND updated_at < ?1");
    select.bind(1, ov::format_log_timestamp(now - kIncognitoOrphanAge));
    while (select.executeStep()) ids.push_back(select.getColumn(0).getString());
  } catch (const std::exception& e) {
    OV_LOG_WARN("session", "purge_orphan_incognito", "startup sweep failed: {}", ov::error_text(e));
    return 0;
  }
  std::size_t deleted = 0;
  for (const std::string& id : ids) {
    try {
      auto writer = db.lock_writer();
      // The session's own rows go with it through their cascading foreign keys.
      SQLite::Statement remove(writer.db(), "DELETE FROM sessions WHERE id = ?1");
      remove.bind(1, id);
      if (remove.exec() > 0) ++deleted;
    } catch (const std::exception& e) {
      OV_LOG_WARN("session", "purge_orphan_incognito", "failed to delete orphan incognito session {}: {}", id,
                  ov::error_text(e));
    }
  }
  if (deleted > 0) {
    OV_LOG_INFO("session", "purge_orphan_incognito", "swept {} orphan incognito session(s) at startup", deleted);
  }
  return deleted;
}

// ---------------------------------------------------------------------------------------
// Tool catalogue

ToolCatalogueFindings check_tool_catalogue(const ToolRegistry& registry, const ToolCatalogue& catalogue,
                                           bool report_unhandled_definitions) {
  const std::vector<ToolDefinition> definitions = catalogue.definitions();
  std::set<std::string, std::less<>> defined;
  for (const ToolDefinition& d : definitions) defined.insert(d.name);
  std::vector<std::string> handlers = registry.names();
  std::sort(handlers.begin(), handlers.end());
  handlers.erase(std::unique(handlers.begin(), handlers.end()), handlers.end());

  ToolCatalogueFindings findings;
  for (const std::string& name : handlers) {
    if (defined.contains(name)) continue;
    OV_LOG_WARN("tools", "registry_freeze",
                "tool `{}` has a dispatch handler but no ToolDefinition — resolve_tool_fate visibility fallback is a "
                "no-op for it",
                name);
    findings.without_definition.push_back(name);
  }
  if (!report_unhandled_definitions) return findings;
  const std::set<std::string, std::less<>> handled(handlers.begin(), handlers.end());
  for (const ToolDefinition& d : definitions) {
    if (handled.contains(d.name)) continue;
    OV_LOG_WARN("tools", "registry_freeze",
                "tool `{}` has a ToolDefinition but no dispatch handler — did the program forget to wire its feature "
                "library?",
                d.name);
    findings.without_handler.push_back(d.name);
  }
  return findings;
}

}  // namespace ov::core
