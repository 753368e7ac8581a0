// ov/core/runtime/default_agent.hpp: which agent a new session or chat runs under when the
// caller does not insist on one.
//
// Several levels may name an agent; the first that names one wins:
//
//   auto [id, source] = ov::core::resolve_default_agent_id_full({.explicit_id = "  helper "});
//   // id == "helper", source == AgentSource::Explicit
//
// It also holds the one-time start-up migration that renamed the old default agent id
// "default" to "ov-main" wherever it is stored (directories, databases, agent definitions,
// config.json); its marker file ".agent-id-renamed" in the data root records that it ran.
//
// Thread safety: the resolution reads the configuration snapshot only; any thread. The
// migration runs on the start-up thread of the Primary instance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}  // namespace SQLite

namespace ov::core {

// The level that supplied the agent id, in priority order.
enum class AgentSource {
  Explicit = 0,        // the caller's explicit id
  Project = 1,         // the project's default agent
  Topic = 2,           // the chat's topic entry
  Group = 3,           // the chat's group entry
  Channel = 4,         // the chat's channel entry
  ChannelAccount = 5,  // the channel account
  GlobalDefault = 6,   // defaultAgentId of the configuration
  BuiltinDefault = 7,  // "ov-main"
};

// The candidates a caller knows of; any may be missing.
struct AgentIdCandidates {
  std::optional<std::string> explicit_id;
  std::optional<std::string> project;
  std::optional<std::string> topic;
  std::optional<std::string> group;
  std::optional<std::string> channel;
  std::optional<std::string> channel_account;
};

struct ResolvedAgentId {
  std::string agent_id;
  AgentSource source = AgentSource::BuiltinDefault;
  bool operator==(const ResolvedAgentId&) const = default;
};

// Walks the levels in priority order, then the configuration's defaultAgentId, then the
// built-in "ov-main". A level applies when its value is not empty after removing surrounding
// whitespace. The explicit id is returned trimmed; the other levels as stored.
ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates);
// The same with the global default given instead of read from the configuration.
ResolvedAgentId resolve_default_agent_id_full(const AgentIdCandidates& candidates,
                                              const std::optional<std::string>& global_default);

// The id the migration replaces, and its marker file in the data root.
inline constexpr std::string_view kLegacyDefaultAgentId = "default";
inline constexpr std::string_view kAgentIdRenameMarker = ".agent-id-renamed";

// Renames `from` to `to` (creating the parents of `to`). True when nothing was in the way
// (also when `from` does not exist); false, after the warning "skipping rename: both <from>
// and <to> exist; resolve manually", when both exist. Throws ov::Error "rename <from> → <to>"
// with the cause when the rename fails.
bool rename_path_if_present(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets `column` of `table` from "default" to "ov-main". Nothing when the table does not
// exist, else the number of rows changed. `table` and `column` are names from the
// migration's fixed list, never from input; a name that is not a plain identifier is refused
// with ov::Error. Throws the SQLite error.
std::optional<std::int64_t> rewrite_agent_id_column(SQLite::Database& db, std::string_view table,
                                                    std::string_view column);

// Replaces, at any depth, every member `agent_id` whose value is the string "default" by
// "ov-main". True when anything changed.
bool rewrite_agent_id_in_json(nlohmann::ordered_json& value);

// The migration. Does nothing once the marker exists. A directory conflict (both the old and
// the new directory exist) warns and leaves the marker unwritten so that the next start-up
// tries again; any other failure is logged as error "default-agent-id rename migration
// failed: <error>" and also leaves the marker unwritten. Never throws.
void run_default_agent_id_migration();

}  // namespace ov::core
