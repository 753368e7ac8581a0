#include "ov/core/agent/agent_loader.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/file_read.hpp"
#include "ov/base/json.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/memory/core_memory.hpp"

namespace ov::core {
namespace {

namespace fs = std::filesystem;

// The whole file as UTF-8 text. Throws OsError, or ov::Error for bytes that are not UTF-8.
std::string agent_loader_read_utf8(const fs::path& path) {
  std::string text = ov::read_whole_file(path);
  if (!ov::is_valid_utf8(text)) throw ov::Error("stream did not contain valid UTF-8");
  return text;
}

bool agent_loader_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// The main agent first, then by id in byte order.
bool agent_loader_default_before(const AgentSummary& a, const AgentSummary& b) {
  const bool a_main = a.id == ov::kDefaultAgentId;
  const bool b_main = b.id == ov::kDefaultAgentId;
  if (a_main != b_main) return a_main;
  return a.id < b.id;
}

std::uint64_t agent_loader_memory_count(const std::string& id) {
  const std::shared_ptr<MemoryBackend> backend = memory_backend();
  if (!backend) return 0;
  try {
    return backend->count(MemoryScope{"agent", id});
  } catch (const std::exception&) {
    // A count is decoration of the list; an agent whose count fails is still listed.
    return 0;
  }
}

// The summary of one directory entry, or nullopt when the entry is not a usable agent.
std::optional<AgentSummary> agent_loader_summary(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_directory(ec) || ec) return std::nullopt;
  const std::string id = entry.path().filename().string();
  if (!ov::is_valid_utf8(id)) return std::nullopt;
  const fs::path dir = entry.path();
  const fs::path config_file = dir / "agent.json";
  if (!fs::is_regular_file(config_file, ec) || ec) return std::nullopt;
  AgentConfig config;
  try {
    config = parse_agent_config(agent_loader_read_utf8(config_file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  AgentSummary summary;
  summary.id = id;
  summary.name = std::move(config.name);
  summary.description = std::move(config.description);
  summary.emoji = std::move(config.emoji);
  summary.avatar = std::move(config.avatar);
  summary.memory_count = agent_loader_memory_count(id);
  summary.enabled = config.enabled;
  summary.has_agent_md = agent_loader_exists(dir / "agent.md");
  summary.has_persona = agent_loader_exists(dir / "persona.md");
  summary.has_tools_md = agent_loader_exists(dir / "tools.md");
  summary.has_core_memory = agent_loader_exists(dir / "memory" / "MEMORY.md") || agent_loader_exists(dir / "memory.md");
  summary.notify_on_complete = config.notify_on_complete;
  return summary;
}

}  // namespace

std::optional<std::string> read_optional_markdown(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;  // no metadata: the file does not exist
  return ov::with_context("Failed to read " + ov::json::display_path(path),
                          [&] { return agent_loader_read_utf8(path); });
}

AgentDefinition load_agent(std::string_view agent_id) {
  AgentDefinition def;
  // Validates the id, checks the directory and reads agent.json with the loader's messages.
  def.config = load_agent_config(agent_id);
  def.id = std::string(agent_id);
  def.dir = ov::agent_dir(agent_id);
  def.agent_md = read_optional_markdown(def.dir, "agent.md");
  def.persona_md = read_optional_markdown(def.dir, "persona.md");
  def.tools_md = read_optional_markdown(def.dir, "tools.md");
  def.agent_core_memory = read_core_memory(MemoryScope{"agent", def.id}).content;
  if (def.config.rodazovi_mode) {
    def.agents_md = read_optional_markdown(def.dir, "agents.md");
    def.identity_md = read_optional_markdown(def.dir, "identity.md");
    def.soul_md = read_optional_markdown(def.dir, "soul.md");
  } else if (def.config.personality.mode == PersonalityMode::SoulMd) {
    def.soul_md = read_optional_markdown(def.dir, "soul.md");
  }
  def.global_core_memory = read_core_memory(MemoryScope{"global", std::nullopt}).content;
  // The home directory is a convenience for the agent's tools: an agent whose home cannot be
  // created still runs, and the tools report their own errors when they need it.
  std::error_code ec;
  fs::create_directories(ov::agent_home_dir(agent_id), ec);
  return def;
}

std::vector<AgentSummary> list_agents() {
  const fs::path root = ov::agents_dir();
  std::error_code ec;
  if (!fs::exists(fs::status(root, ec))) return {};
  std::vector<AgentSummary> agents;
  const std::string shown = ov::json::display_path(root);
  fs::directory_iterator it(root, ec);
  if (ec) throw ov::Error(fmt::format("Cannot list {}: {}", shown, ec.message()));
  while (it != fs::directory_iterator()) {
    if (std::optional<AgentSummary> summary = agent_loader_summary(*it)) agents.push_back(std::move(*summary));
    it.increment(ec);
    if (ec) break;
  }
  if (ec) throw ov::Error(fmt::format("Cannot list {}: {}", shown, ec.message()));

  const ConfigSnapshot config = cached_config();
  if (config->agent_order.empty()) {
    std::stable_sort(agents.begin(), agents.end(), agent_loader_default_before);
    return agents;
  }
  std::map<std::string, std::size_t, std::less<>> position;
  for (std::size_t i = 0; i < config->agent_order.size(); ++i) position[config->agent_order[i]] = i;  // last wins
  std::stable_sort(agents.begin(), agents.end(), [&](const AgentSummary& a, const AgentSummary& b) {
    const auto pa = position.find(a.id);
    const auto pb = position.find(b.id);
    const bool a_listed = pa != position.end();
    const bool b_listed = pb != position.end();
    if (a_listed && b_listed) return pa->second < pb->second;
    if (a_listed != b_listed) return a_listed;
    return agent_loader_default_before(a, b);
  });
  return agents;
}

}  // namespace ov::core
