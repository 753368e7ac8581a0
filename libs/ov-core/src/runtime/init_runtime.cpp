#include "ov/core/runtime/init_runtime.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/process_role.hpp"
#include "ov/base/text.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/runtime/core_hooks.hpp"
#include "ov/core/runtime/default_agent.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/runtime/registries.hpp"
#include "ov/core/runtime/workspace_root_resolvers.hpp"
#include "ov/core/runtime/startup_repairs.hpp"
#include "ov/core/runtime/stream_recovery.hpp"
#include "ov/core/runtime/terminal_manager.hpp"
#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/core/session/schema_assistant_research.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/workspace_tables.hpp"
#include "ov/core/stores/side_stores.hpp"

namespace ov::core {
namespace {

struct StartupState {
  std::mutex run_m;  // serialises init_runtime callers; held for the whole start-up
  std::atomic<bool> done{false};
  std::atomic<int> channel_mode{-1};  // -1 until step 7
};

StartupState& startup_state() {
  static StartupState state;
  return state;
}

// The fatal rule of start-up: the failure goes to standard error under the step's context
// and the process ends; nothing after a failed required step may run.
[[noreturn]] void fatal_on_error(std::string_view context, const std::exception_ptr& error) {
  const std::string cause = ov::error_text(error);
  std::fprintf(stderr, "[FATAL] %s: %s\n", std::string(context).c_str(), cause.c_str());
  ov::fatal(fmt::format("{}: {}", context, cause));
}

// A failure that already carries its own context (the thrower names the step).
[[noreturn]] void fatal_with_own_context(const std::exception_ptr& error) {
  const std::vector<std::string> chain = ov::error_chain(error);
  if (chain.size() < 2) fatal_on_error("start-up failed", error);
  std::string cause = chain[1];
  for (std::size_t i = 2; i < chain.size(); ++i) cause += ": " + chain[i];
  std::fprintf(stderr, "[FATAL] %s: %s\n", chain[0].c_str(), cause.c_str());
  ov::fatal(fmt::format("{}: {}", chain[0], cause));
}

// The data directory holds the conversations and the credentials: made here, it is
// owner-only. One that exists keeps its mode; its location may be the user's choice.
void create_data_root(std::filesystem::path root) {
  if (!root.has_filename()) root = root.parent_path();  // "dir/" names "dir"
  std::error_code ec;
  if (root.empty() || std::filesystem::exists(root, ec) || ec) return;  // anything else: the loop below
  if (root.has_parent_path()) std::filesystem::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ov::Error(fmt::format("{}: {}", root.string(), std::strerror(errno)));
  }
}

void ensure_runtime_dirs() {
  try {
    create_data_root(ov::data_root_dir());
    for (const std::filesystem::path& dir : runtime_data_dirs()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) throw ov::Error(fmt::format("{}: {}", dir.string(), ec.message()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime_lock] ensure_dirs failed: %s\n", ov::error_text(e).c_str());
  }
}

// A best-effort step: its failure is logged and start-up goes on.
void run_local_step(StartupSlot slot) {
  try {
    startup_slots().run(slot);
  } catch (const std::exception& e) {
    OV_LOG_WARN("app_init", "startup", "startup step `{}` failed: {}", to_string(slot), ov::error_text(e));
  }
}

// A repair of the core: it logs its own failures; anything that still escapes is logged here
// and start-up goes on.
template <class F>
void run_core_repair(std::string_view name, F&& repair) {
  try {
    repair();
  } catch (const std::exception& e) {
    OV_LOG_WARN("app_init", "startup", "startup step `{}` failed: {}", name, ov::error_text(e));
  }
}

// A required step: its failure ends start-up.
void run_required_step(StartupSlot slot) {
  try {
    startup_slots().run(slot);
  } catch (...) {
    fatal_with_own_context(std::current_exception());
  }
}

std::shared_ptr<session::SessionDB> open_session_store() {
  std::filesystem::path path;
  try {
    path = sessions_db_path();
  } catch (...) {
    fatal_on_error("Cannot resolve session database path", std::current_exception());
  }
  std::shared_ptr<session::SessionDB> db;
  try {
    db = session::SessionDB::open(path);
  } catch (...) {
    fatal_on_error("Cannot open session database", std::current_exception());
  }
  session::publish_session_db(db);
  return db;
}

void log_election(bool secondary) {
  std::string holder = "None";
  if (const std::optional<std::filesystem::path> lock = ov::runtime_lock_path()) {
    holder = describe_holder(read_runtime_lock_holder(*lock));
  }
  OV_LOG_INFO("runtime", "tier", "elected {} (role={}, holder={})", secondary ? "Secondary" : "Primary",
              ov::process_role().value_or(""), holder);
}

void run_init_tasks() {
  for (StartupTask& task : init_task_registry().take_all()) {
    // Each task is its own boundary: one failing task must not keep the others from running.
    try {
      task.run();
    } catch (const std::exception& e) {
      OV_LOG_ERROR("app_init", "init_tasks", "init task `{}` failed: {}", task.name, ov::error_text(e));
    }
  }
}

void start_up(std::string_view role) {
  // 3-5: hook slots, directories, the shell environment warm-up off the start-up thread.
  register_core_hook_slots();
  // The knowledge entry stays empty until the knowledge library registers its resolver.
  install_workspace_root_resolvers(core_workspace_root_resolvers());
  ensure_runtime_dirs();
  if (startup_slots().filled(StartupSlot::ShellEnvironmentWarmup)) {
    std::thread([] { run_local_step(StartupSlot::ShellEnvironmentWarmup); }).detach();
  } else {
    startup_slots().run(StartupSlot::ShellEnvironmentWarmup);  // the one "not wired" warning
  }

  // 6-8: instance role, channel ownership, event bus.
  // The recorded role, not the argument: an earlier caller's role won step 1.
  ov::elect_instance_role(ov::process_role().value_or(std::string(role)));
  const bool primary = !ov::is_secondary_instance();
  startup_state().channel_mode.store(channel_ownership_mode_for(ov::process_role(), !primary));
  init_event_bus();
  init_terminal_manager();

  // 9-11: the session database, its project and knowledge tables, the knowledge index.
  std::shared_ptr<session::SessionDB> db = open_session_store();
  try {
    auto writer = db->lock_writer();
    session::migrate_project_tables(writer.db());
    session::migrate_knowledge_tables(writer.db());
  } catch (...) {
    // The migrations wrote their own "[FATAL]" line already.
    ov::fatal(ov::error_text(std::current_exception()));
  }
  run_local_step(StartupSlot::KnowledgeIndex);

  // 12: from here on messages go to the logger.
  try {
    ov::logging::start_app_logging();
  } catch (...) {
    fatal_with_own_context(std::current_exception());
  }

  // 13-17: Primary-only seed and recovery, hooks, the memory, scheduled-job and side stores.
  if (primary) {
    run_local_step(StartupSlot::KnowledgeSeed);
    run_core_repair("startup_recovery", [&] {
      run_startup_recovery(*db, [](session::SessionDB& store, bool crashed) {
        recover_streams_at_startup(store, crashed);
      });
    });
  }
  if (startup_slots().run(StartupSlot::Hooks)) {
    OV_LOG_INFO("hooks", "init", "hooks subsystem initialized");
  }
  run_required_step(StartupSlot::MemoryStore);
  run_required_step(StartupSlot::CronStore);
  stores::open_side_stores();

  // 18-19
  OV_LOG_INFO("system", "lib::run", "Orvo Agent started");
  log_election(!primary);
  const ConfigSnapshot config = cached_config();
  publish_core_runtime_registries({.default_reasoning_effort = config->reasoning_effort});

  // 20: repairs; the rename must run before anything creates the new default agent directory.
  run_core_repair("model_reference_repair", [&] { repair_model_references(*db); });
  if (primary) {
    run_local_step(StartupSlot::SubagentCleanup);
    run_local_step(StartupSlot::TeamCleanup);
    run_core_repair("incognito_purge", [&] { purge_orphan_incognito_sessions(*db); });
    run_local_step(StartupSlot::DreamingRecovery);
    const char* eval_mode = std::getenv("OV_MODEL_EVAL_MODE");
    if (eval_mode == nullptr || std::string_view(eval_mode) != "1") {
      run_default_agent_id_migration();
    }
  }
  {
    auto writer = db->lock_writer();
    // The personal assistant's guards on chat bindings need the table, so they come with it.
    session::migrate_channel_conversations(writer.db(), session::ensure_assistant_research_schema);
  }
  run_local_step(StartupSlot::ChannelHooks);

  // 21: remote write permission, init tasks, the routing key, and last the tool registry.
  terminal_manager()->close_terminals_on_remote_revoke(cached_config()->filesystem.allow_remote_writes);
  run_init_tasks();
  if (const auto& error = prompt_cache_routing_key_state().load_error) {
    OV_LOG_WARN("provider", "cache_routing",
                "persistent prompt-cache routing affinity unavailable; using a process-local key: {}", *error);
  }
  tool_registry().freeze();
  // A test process wires only the features it needs: catalogue entries without a handler are
  // expected there, handlers without an entry are not.
  run_core_repair("tool_catalogue_check", [] {
    check_tool_catalogue(tool_registry(), tool_catalogue(), ov::process_role() != std::optional<std::string>("test"));
  });
}

}  // namespace

void init_runtime(std::string_view role) {
  ov::set_process_role(role);
  // An init task or start-up step that calls init_runtime again must not wait for itself.
  thread_local bool starting_up = false;
  if (starting_up) return;
  StartupState& state = startup_state();
  std::lock_guard lock(state.run_m);
  if (state.done.load()) return;
  starting_up = true;
  start_up(role);
  starting_up = false;
  state.done.store(true);
}

bool runtime_initialized() { return startup_state().done.load(); }

std::optional<int> channel_ownership_mode() {
  const int mode = startup_state().channel_mode.load();
  if (mode < 0) return std::nullopt;
  return mode;
}

int channel_ownership_mode_for(std::optional<std::string_view> role, bool secondary) {
  if (!role) return 2;
  if (*role == "desktop" || *role == "server") return secondary ? 1 : 0;
  return 2;
}

std::vector<std::filesystem::path> runtime_data_dirs() {
  const std::filesystem::path root = ov::data_root_dir();
  std::vector<std::filesystem::path> dirs{root};
  for (const char* name : {"credentials", "channels", "skills", "agents", "home", "avatars", "share", "logs",
                           "models", "browser-profiles", "browser-extension", "backups", "generated-images",
                           "canvas", "canvas/projects", "projects"}) {
    dirs.push_back(root / name);
  }
  dirs.push_back(ov::plans_dir());
  for (const char* name : {"recap", "reports", "background_jobs", "knowledge", "pets", "pets/.trash"}) {
    dirs.push_back(root / name);
  }
  return dirs;
}

std::filesystem::path sessions_db_path() { return ov::data_root_dir() / "sessions.db"; }

std::optional<HolderInfo> read_runtime_lock_holder(const std::filesystem::path& lock_file) {
  std::ifstream in(lock_file);
  std::string pid_line, time_line, role_line;
  if (!std::getline(in, pid_line) || !std::getline(in, time_line) || !std::getline(in, role_line)) {
    return std::nullopt;
  }
  HolderInfo holder;
  auto parse = [](const std::string& text, auto& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (!parse(pid_line, holder.pid) || !parse(time_line, holder.started_at_unix)) return std::nullopt;
  holder.role = role_line;
  return holder;
}

std::string describe_holder(const std::optional<HolderInfo>& holder) {
  if (!holder) return "None";
  std::string role = "\"";
  for (char c : holder->role) {
    if (c == '"' || c == '\\') role += '\\';
    role += c;
  }
  role += '"';
  return fmt::format("Some(HolderInfo {{ pid: {}, started_at_unix: {}, role: {} }})", holder->pid,
                     holder->started_at_unix, role);
}

std::set<std::string> list_agent_ids() {
  const std::filesystem::path dir = ov::agents_dir();
  std::set<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return ids;
  if (ec) throw ov::Error(fmt::format("Cannot read agents directory {}: {}", dir.string(), ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) throw ov::Error(fmt::format("Cannot read agents directory {}: {}", dir.string(), ec.message()));
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (!ov::is_valid_utf8(name)) continue;  // agent ids are text; other names are not agents
    ids.insert(std::move(name));
  }
  if (ec) throw ov::Error(fmt::format("Cannot read agents directory {}: {}", dir.string(), ec.message()));
  return ids;
}

}  // namespace ov::core

namespace ov::core {

std::optional<ApiType> provider_api_type_of_session(std::string_view session_id) {
  std::optional<std::string> provider_id;
  try {
    const std::optional<session::SessionMeta> meta = session::session_db()->get_session(session_id);
    if (meta) provider_id = meta->provider_id;
  } catch (const std::exception&) {
    return std::nullopt;  // recovery then rebuilds the turn in the default shape
  }
  if (!provider_id) return std::nullopt;
  for (const ProviderConfig& provider : cached_config()->providers) {
    if (provider.id == *provider_id) return provider.api_type;
  }
  return std::nullopt;
}

}  // namespace ov::core
