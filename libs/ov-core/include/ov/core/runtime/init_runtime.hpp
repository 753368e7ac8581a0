// ov/core/runtime/init_runtime.hpp: the core start-up of one process and the small start-up
// steps it relies on.
//
//   wire_all_features();            // every feature library fills the registries first
//   ov::core::init_runtime("eval");  // once per process; later calls return at once
//
// init_runtime runs a fixed order: it records the process role, prepares the data directory,
// elects the instance role through the runtime lock (Primary holds it for the life of the
// process, every other process is Secondary), opens the session database and the log
// database, starts the logger, repairs what a previous process left behind
// (startup_repairs.hpp, stream_recovery.hpp), opens the side databases, runs the start-up
// steps of the wired subsystems (startup_slots(), registries.hpp) at their places, runs the
// init tasks, and finally freezes the tool registry and checks it against the tool catalogue.
// Steps that rewrite shared state run only in the Primary.
//
// A failure of a required step (the session or log database, the project and knowledge
// migrations, a required slot) writes "[FATAL] <context>: <cause>" to standard error and
// aborts the process: start-up never continues half done.
//
// Thread safety: every function may be called from any thread; concurrent init_runtime calls
// are serialised and the later ones return once the first is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/config/provider_config.hpp"

namespace ov::core {

// Runs the core start-up once per process under the process role `role` ("desktop",
// "server", "eval", "mcp", "test"). Returns at once when start-up is done already.
void init_runtime(std::string_view role);

// Whether init_runtime has finished in this process.
bool runtime_initialized();

// Who may own channel connections, read by the channel framework: 0 this process owns them
// (desktop or server role, Primary), 1 another process does (desktop or server, Secondary),
// 2 channels are not owned by role (no role, or any other role). Nothing before start-up
// decided it.
std::optional<int> channel_ownership_mode();
// The mode for a process role and instance role (true: Secondary).
int channel_ownership_mode_for(std::optional<std::string_view> role, bool secondary);

// The directories start-up creates, in creation order: the data root, then credentials,
// channels, skills, agents, home, avatars, share, logs, models, browser-profiles,
// browser-extension, backups, generated-images, canvas, canvas/projects, projects, the plans
// directory, recap, reports, background_jobs, knowledge, pets, pets/.trash. Throws ov::Error
// when the data root cannot be resolved.
std::vector<std::filesystem::path> runtime_data_dirs();

// {data}/sessions.db. Throws ov::Error when the data directory cannot be resolved.
std::filesystem::path sessions_db_path();

// The holder recorded in a runtime lock file.
struct HolderInfo {
  std::uint32_t pid = 0;
  std::int64_t started_at_unix = 0;
  std::string role;
  bool operator==(const HolderInfo&) const = default;
};
// The holder written in `lock_file` ("<pid>\n<unix seconds>\n<role>\n"), or nothing when the
// file cannot be read, its first two lines are not numbers or it has no third line.
std::optional<HolderInfo> read_runtime_lock_holder(const std::filesystem::path& lock_file);
// The holder as the election log line shows it: "Some(HolderInfo { pid: 12, started_at_unix:
// 1700000000, role: \"eval\" })", or "None".
std::string describe_holder(const std::optional<HolderInfo>& holder);

// The names of the directories under {data}/agents, sorted. Files and names that are not
// valid UTF-8 are skipped; a missing agents directory gives an empty set. Throws ov::Error
// on any other read failure.
std::set<std::string> list_agent_ids();

// The API type of the configured provider a session was last run with: nothing when the
// session store is not open, the session is missing or has no provider id, reading it fails,
// or no configured provider has that id. Start-up recovery uses it to rebuild an interrupted
// turn's context in its provider's shape.
std::optional<ApiType> provider_api_type_of_session(std::string_view session_id);

}  // namespace ov::core
