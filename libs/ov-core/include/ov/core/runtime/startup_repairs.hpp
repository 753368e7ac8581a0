// ov/core/runtime/startup_repairs.hpp: what start-up repairs after a previous process: the
// recovery of interrupted work (Primary only), the model references of agents and sessions,
// orphaned incognito sessions, and the check of the tool catalogue against the dispatch
// handlers.
//
//   // Primary, once the session database and the logger are up:
//   ov::core::run_startup_recovery(*db, [](auto& db, bool crashed) { recover_streams(db, crashed); });
//   ov::core::repair_model_references(*db);          // every instance
//   ov::core::purge_orphan_incognito_sessions(*db);  // Primary
//
// Every step logs what it did and what failed through the application logger and goes on:
// nothing here ends start-up, and a failure inside one step never undoes what the step
// committed before it. Writes take the session database's writer.
//
// Thread safety: the functions may be called from any thread, but they assume that nothing
// else in the process uses the tables they repair yet (start-up runs them before the features
// start). Two processes never run the Primary-only steps at once: the runtime lock elects one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/core/agent/agent_config.hpp"

namespace ov::core {

namespace session {
class SessionDB;
}  // namespace session

struct AppConfig;
class ToolRegistry;
class ToolCatalogue;

// ---------------------------------------------------------------------------------------
// Start-up recovery (Primary only).

// How the previous process ended, as its clean-shutdown marker tells.
enum class StartupCause { Crash, Clean };
// "Crash", "Clean".
std::string_view to_string(StartupCause cause);

// The clean-shutdown marker, `.shutdown-clean` in the data root, written by an orderly
// shutdown. Reads and removes it: Clean when it existed and is gone now; Crash when it is
// missing, its path cannot be resolved or it cannot be removed (the last two are written to
// standard error). Logs "Startup cause from sentinel: crash|clean".
StartupCause consume_clean_shutdown_marker();

// The counters of a reconciliation of stored exact request payloads.
struct ExactRequestPayloadCounts {
  std::uint64_t tombstones = 0;
  std::uint64_t terminal = 0;
  std::uint64_t orphan = 0;
  std::uint64_t expired = 0;
  std::uint64_t scrubbed = 0;
  std::uint64_t lost = 0;
  std::uint64_t reservations = 0;
  std::uint64_t blobs = 0;
};
// Reconciles the stored exact request payloads: the counters of the work done, or nothing
// when there was nothing to do. This program stores no exact request payloads, so there is
// never anything to do. Throws on failure.
std::optional<ExactRequestPayloadCounts> reconcile_exact_request_payloads(session::SessionDB& db);

// Marks every project bootstrap run that was still in flight "interrupted" (error code
// "process_restarted") and returns how many. The worktree and session a run leaves behind
// belong to their own subsystems and are not touched here. Throws when the runs cannot be
// read or marked.
std::size_t mark_interrupted_project_bootstraps(session::SessionDB& db);

// Message rows still marked "streaming" become "orphaned"; returns how many. Throws on failure.
std::int64_t promote_leftover_streaming_rows(session::SessionDB& db);

// A chat turn that was still running or being cancelled when its process ended.
struct StaleChatTurn {
  std::string id;
  std::string session_id;
  std::string source;
  std::string status;
  std::optional<std::string> interrupt_reason;
  std::optional<std::string> stream_id;
  std::optional<std::int64_t> user_message_id;
  std::optional<std::int64_t> assistant_message_id;
  std::optional<std::string> error;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string updated_at;
  std::optional<std::string> ui_surface;
};
// The chat turns with status "running" or "cancelling", oldest first. Throws on failure.
std::vector<StaleChatTurn> find_stale_chat_turns(session::SessionDB& db);

// Settles one stale turn as interrupted, in one transaction: the turn gets status
// "interrupted", the interrupt reason of `cause` ("crash_recovery" or "shutdown"), an end time
// (an existing one is kept) and the user notice of `cause` as an event message (an error
// after a crash), which becomes its terminal message. The reason and notice are those of
// recovered streams (stream_recovery.hpp). Returns false, writing nothing, when the turn is
// no longer running or being cancelled. Throws on failure.
bool finalize_interrupted_turn(session::SessionDB& db, const StaleChatTurn& turn, StartupCause cause);

// Recovery of streams a previous process left: the session database and whether it crashed.
using StreamRecoveryStep = std::function<void(session::SessionDB& db, bool crashed)>;

// The start-up recovery, in this order: stored request payloads; project bootstraps; Git
// operations (through the registered Git-control runtime); the clean-shutdown marker;
// leftover streaming rows; `recover_streams` (skipped when empty); stored request payloads
// again; stale chat turns; sessions with orphaned rows after their last user message.
// Returns the cause read from the marker.
StartupCause run_startup_recovery(session::SessionDB& db, const StreamRecoveryStep& recover_streams);

// ---------------------------------------------------------------------------------------
// Model references (every instance).

// The model a new session of `agent_id` would use (agent_runtime_model); an agent whose
// definition cannot be read contributes no choice.
using RuntimeModel = AgentRuntimeModel;
RuntimeModel resolve_agent_runtime_model(std::string_view agent_id, const AppConfig& config);

struct ModelReferenceRepair {
  bool skipped = false;             // config.json did not load: nothing was looked at
  std::size_t agents_repaired = 0;  // agent definitions written back
  std::size_t sessions_repaired = 0;
  std::size_t failures = 0;
};
// Clears the model references of agents that name no configured model (primary, fallbacks,
// plan model), then points every session whose provider and model name no configured model
// at the model its agent would use now (runtime_defaults_initialized = 1). Skipped, with a
// warning, while config.json cannot be read: its in-memory defaults list no providers, and
// every reference would look invalid. Failures are counted and warned about once at the end.
ModelReferenceRepair repair_model_references(session::SessionDB& db);

// ---------------------------------------------------------------------------------------
// Orphaned incognito sessions (Primary).

// How long an incognito session may go untouched before start-up counts it orphaned.
inline constexpr std::chrono::seconds kIncognitoOrphanAge{60};

// Deletes the incognito sessions not updated within kIncognitoOrphanAge before `now`, each
// with its rows; returns how many were deleted. One that fails to delete is warned about and
// skipped.
std::size_t purge_orphan_incognito_sessions(
    session::SessionDB& db, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// ---------------------------------------------------------------------------------------
// The tool catalogue check, when the tool registry is frozen.

struct ToolCatalogueFindings {
  std::vector<std::string> without_definition;  // dispatch handlers without a definition, sorted
  std::vector<std::string> without_handler;     // definitions without a handler, catalogue order
};
// Compares the registry's dispatch handlers with the catalogue and warns about each mismatch.
// Definitions without a handler are looked for (and warned about) only when
// `report_unhandled_definitions` is true.
ToolCatalogueFindings check_tool_catalogue(const ToolRegistry& registry, const ToolCatalogue& catalogue,
                                           bool report_unhandled_definitions);

}  // namespace ov::core
