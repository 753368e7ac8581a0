// AllowAlways rules: derivation from one approved call, scopes, files, caches and look-up.
#include "ov/core/permission/allow_always.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/atomic_file.hpp"
#include "ov/base/error.hpp"
#include "ov/base/file_read.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/base/log.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"
#include "ov/core/permission/path_match.hpp"

namespace ov::core::permission {
namespace {

constexpr std::string_view kAllowAlwaysFile = "allowlist.json";
constexpr std::string_view kAllowAlwaysGlobalFile = "global-allowlist.json";

// The rules of one file scope as loaded, with whether the file could be read.
struct AllowAlwaysCachedRules {
  PermissionRules rules;
  RulesFileState state = RulesFileState::Absent;
};

// The keyed caches of the project and agent scopes.
struct AllowAlwaysKeyedCache {
  std::shared_mutex mutex;
  std::map<std::string, AllowAlwaysCachedRules, std::less<>> entries;  // guarded by mutex
  // Held around a whole persist (read, add, write, publish) so that two persists of one
  // scope cannot both start from the same rules and lose one rule.
  std::mutex persist_mutex;
};

struct AllowAlwaysGlobalCache {
  std::shared_mutex mutex;
  std::optional<AllowAlwaysCachedRules> entry;  // guarded by mutex
  std::mutex persist_mutex;
};

struct AllowAlwaysSessionCache {
  std::shared_mutex mutex;
  std::map<std::string, PermissionRules, std::less<>> entries;  // guarded by mutex; never shrinks
};

AllowAlwaysKeyedCache& allow_always_project_cache() {
  static AllowAlwaysKeyedCache cache;
  return cache;
}
AllowAlwaysKeyedCache& allow_always_agent_cache() {
  static AllowAlwaysKeyedCache cache;
  return cache;
}
AllowAlwaysGlobalCache& allow_always_global_cache() {
  static AllowAlwaysGlobalCache cache;
  return cache;
}
AllowAlwaysSessionCache& allow_always_session_cache() {
  static AllowAlwaysSessionCache cache;
  return cache;
}

std::optional<std::string_view> allow_always_id(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  const std::string_view trimmed = ov::trim_unicode_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::filesystem::path allow_always_project_path(std::string_view project_id) {
  return ov::project_dir(project_id) / kAllowAlwaysFile;
}
std::filesystem::path allow_always_agent_path(std::string_view agent_id) { return ov::agent_dir(agent_id) / kAllowAlwaysFile; }
std::filesystem::path allow_always_global_path() { return ov::permission_dir() / kAllowAlwaysGlobalFile; }

template <class PathFn>
std::optional<std::filesystem::path> allow_always_path_or_none(PathFn&& path_fn) {
  try {
    return path_fn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

AllowAlwaysCachedRules allow_always_load(const std::optional<std::filesystem::path>& path) {
  LoadedRules loaded = read_permission_rules_file(path);
  return AllowAlwaysCachedRules{std::move(loaded.rules), loaded.state};
}

AllowAlwaysCachedRules allow_always_keyed_rules(AllowAlwaysKeyedCache& cache, std::string_view key,
                        const std::optional<std::filesystem::path>& path) {
  {
    std::shared_lock lock(cache.mutex);
    if (const auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  }
  AllowAlwaysCachedRules loaded = allow_always_load(path);
  std::unique_lock lock(cache.mutex);
  cache.entries.insert_or_assign(std::string(key), loaded);
  return loaded;
}

AllowAlwaysCachedRules allow_always_global_rules(const std::optional<std::filesystem::path>& path) {
  AllowAlwaysGlobalCache& cache = allow_always_global_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (cache.entry) return *cache.entry;
  }
  AllowAlwaysCachedRules loaded = allow_always_load(path);
  std::unique_lock lock(cache.mutex);
  cache.entry = loaded;
  return loaded;
}

bool allow_always_matcher_is_broad(const ArgMatcher& matcher) {
  switch (matcher.kind) {
    case ArgMatcher::Kind::CommandPrefix:
    case ArgMatcher::Kind::DomainGlob:
      return true;
    case ArgMatcher::Kind::All:
      for (const ArgMatcher& member : matcher.matchers) {
        if (allow_always_matcher_is_broad(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

void allow_always_add_once(std::vector<RuleSpec>& allow, const RuleSpec& rule) {
  for (const RuleSpec& existing : allow) {
    if (existing == rule) return;
  }
  allow.push_back(rule);
}

// The parent of a normalised path as text; nothing for "/" and for a single relative
// component's empty parent's own parent (see allow_always_path_key).
std::optional<std::string> allow_always_parent(std::string_view path) {
  if (path == "/" || path.empty()) return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// The components of a normalised path, the root as "/".
std::vector<std::string_view> allow_always_components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> allow_always_common_prefix(const std::vector<std::string>& paths) {
  std::vector<std::string_view> common = allow_always_components(paths.front());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    const std::vector<std::string_view> next = allow_always_components(paths[i]);
    std::size_t n = 0;
    while (n < common.size() && n < next.size() && common[n] == next[n]) ++n;
    common.resize(n);
  }
  // Nothing in common, or only the root: a rule for the whole file system is never made.
  if (common.empty() || (common.size() == 1 && common[0] == "/")) return std::nullopt;
  std::string text;
  for (const std::string_view component : common) {
    if (!text.empty() && text != "/") text += '/';
    text += component;
  }
  return normalize_path_lexically(text);
}

std::optional<ArgMatcher> allow_always_discriminating_fields(const ov::json::Value& arguments) {
  std::vector<ArgMatcher> matchers;
  if (arguments.is_object()) {
    for (const char* field : {"action", "op", "kind", "scope"}) {
      const auto it = arguments.find(field);
      if (it != arguments.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        matchers.push_back(ArgMatcher::field_equals(field, it->get<std::string>()));
      }
    }
  }
  if (matchers.empty()) return std::nullopt;
  if (matchers.size() == 1) return std::move(matchers.front());
  return ArgMatcher::all(std::move(matchers));
}

[[noreturn]] void allow_always_missing_id(AllowAlwaysScope scope) {
  switch (scope) {
    case AllowAlwaysScope::Project:
      throw ov::Error("project AllowAlways scope requires a project id");
    case AllowAlwaysScope::Session:
      throw ov::Error("session AllowAlways scope requires a session id");
    case AllowAlwaysScope::AgentHome:
      throw ov::Error("agent AllowAlways scope requires an agent id");
    case AllowAlwaysScope::Global:
      break;
  }
  throw ov::Error("AllowAlways scope requires an id");
}

// Adds `rule` to `current` and writes the whole file. Refuses to replace a file that exists
// but could not be read: its deny and ask rules (and allow rules) would be lost.
PermissionRules allow_always_write(const AllowAlwaysCachedRules& current, const RuleSpec& rule, const std::filesystem::path& path) {
  if (current.state == RulesFileState::Unreadable) {
    throw ov::Error(fmt::format("AllowAlways rules at {} could not be read; left unchanged", ov::json::display_path(path)));
  }
  PermissionRules rules = current.rules;
  allow_always_add_once(rules.allow, rule);
  ov::with_context(fmt::format("write AllowAlways rules to {}", ov::json::display_path(path)), [&] {
    const ov::AtomicWriteOutcome outcome = ov::write_secure_file(path, permission_rules_to_json_text(rules));
    if (!outcome.published()) throw ov::OsError(outcome.errno_value());
  });
  return rules;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PermissionRules& value) {
  auto list = [](const std::vector<RuleSpec>& rules) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const RuleSpec& rule : rules) {
      nlohmann::ordered_json one;
      to_json(one, rule);
      array.push_back(std::move(one));
    }
    return array;
  };
  out = nlohmann::ordered_json::object();
  out["allow"] = list(value.allow);
  out["deny"] = list(value.deny);
  out["ask"] = list(value.ask);
}

void from_json(const nlohmann::json& in, PermissionRules& value) {
  ov::json::ObjectReader r(in, "PermissionRules", {"allow", "deny", "ask"});
  r.allow_unknown_fields();
  PermissionRules out;
  r.optional("allow", out.allow, {});
  r.optional("deny", out.deny, {});
  r.optional("ask", out.ask, {});
  r.finish();
  value = std::move(out);
}

std::string permission_rules_to_json_text(const PermissionRules& rules) {
  nlohmann::ordered_json out;
  to_json(out, rules);
  return ov::json::dump_pretty(out);
}

std::string_view allow_always_scope_name(AllowAlwaysScope scope) {
  switch (scope) {
    case AllowAlwaysScope::Project:
      return "project";
    case AllowAlwaysScope::Session:
      return "session";
    case AllowAlwaysScope::AgentHome:
      return "agent_home";
    case AllowAlwaysScope::Global:
      return "global";
  }
  return {};
}

LoadedRules read_permission_rules_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  std::string text;
  try {
    text = ov::read_whole_file(*path);
  } catch (const ov::OsError& error) {
    // No file there (a missing directory on the way included): nothing to lose by writing.
    if (error.errno_value() == ENOENT || error.errno_value() == ENOTDIR) return {};
    ov::logging::warn("permission", "allowlist", "Failed to read AllowAlways rules at {}: {}",
                      ov::json::display_path(*path), error.what());
    return {{}, RulesFileState::Unreadable};
  } catch (const std::exception& error) {
    ov::logging::warn("permission", "allowlist", "Failed to read AllowAlways rules at {}: {}",
                      ov::json::display_path(*path), error.what());
    return {{}, RulesFileState::Unreadable};
  }
  try {
    return {ov::json::parse_as<PermissionRules>(text), RulesFileState::Loaded};
  } catch (const std::exception& error) {
    ov::logging::warn("permission", "allowlist", "Failed to parse AllowAlways rules at {}: {}",
                      ov::json::display_path(*path), ov::error_text(error));
    return {{}, RulesFileState::Unreadable};
  }
}

PermissionRules load_permission_rules(const std::optional<std::filesystem::path>& path) {
  return read_permission_rules_file(path).rules;
}

PermissionRules project_allow_always_rules(std::string_view project_id) {
  const std::optional<std::string_view> id = allow_always_id(project_id);
  if (!id) return {};
  return allow_always_keyed_rules(allow_always_project_cache(), *id,
                                  allow_always_path_or_none([&] { return allow_always_project_path(*id); }))
      .rules;
}

PermissionRules agent_allow_always_rules(std::string_view agent_id) {
  const std::optional<std::string_view> id = allow_always_id(agent_id);
  if (!id) return {};
  return allow_always_keyed_rules(allow_always_agent_cache(), *id,
                                  allow_always_path_or_none([&] { return allow_always_agent_path(*id); }))
      .rules;
}

PermissionRules global_allow_always_rules() {
  return allow_always_global_rules(allow_always_path_or_none([] { return allow_always_global_path(); })).rules;
}

std::optional<PermissionRules> session_allow_always_rules(std::string_view session_id) {
  const std::optional<std::string_view> id = allow_always_id(session_id);
  if (!id) return std::nullopt;
  AllowAlwaysSessionCache& cache = allow_always_session_cache();
  std::shared_lock lock(cache.mutex);
  const auto it = cache.entries.find(*id);
  if (it == cache.entries.end()) return std::nullopt;
  return it->second;
}

bool allow_always_allows(std::string_view tool_name, const ov::json::Value& arguments,
                         std::optional<std::string_view> working_dir, const PermissionRules& rules) {
  for (const RuleSpec& rule : rules.allow) {
    if (rule_covers_call(rule, tool_name, arguments, working_dir)) return true;
  }
  return false;
}

std::string allow_always_path_key(std::string_view path, std::optional<std::string_view> working_dir) {
  const std::string resolved = resolve_permission_path(path, working_dir);
  if (working_dir) {
    const std::string base = normalize_path_lexically(expand_tilde(*working_dir));
    if (path_within(resolved, base)) return base;
  }
  if (const std::optional<std::string> parent = allow_always_parent(resolved)) {
    if (allow_always_parent(*parent)) return *parent;
  }
  return resolved;
}

RuleSpec allow_always_rule_for_call(std::string_view tool_name, const ov::json::Value& arguments,
                                    std::optional<std::string_view> working_dir) {
  const std::string name(tool_name);
  const auto string_arg = [&](const char* key) -> const std::string* {
    if (!arguments.is_object()) return nullptr;
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (tool_name == "exec") {
    if (const std::string* command = string_arg("command")) {
      const std::string_view trimmed = ov::trim_unicode_space(*command);
      std::size_t end = 0;
      while (end < trimmed.size() && !ov::is_ascii_space(trimmed[end])) ++end;
      const std::string_view word = ov::trim_unicode_space(trimmed.substr(0, end));
      if (!word.empty()) return RuleSpec::tool_pattern(name, ArgMatcher::command_prefix(std::string(word)));
    }
  }
  bool path_rule_possible = true;
  if (tool_name == "apply_patch") {
    path_rule_possible = false;  // an apply_patch without touched paths goes on at the url step
    if (const std::string* input = string_arg("input")) {
      const std::vector<std::string> touched = apply_patch_paths(*input);
      if (!touched.empty()) {
        std::vector<std::string> keys;
        keys.reserve(touched.size());
        for (const std::string& path : touched) keys.push_back(allow_always_path_key(path, working_dir));
        std::string prefix = allow_always_common_prefix(keys).value_or(keys.front());
        return RuleSpec::tool_pattern(name, ArgMatcher::path_prefix(std::move(prefix)));
      }
    }
  }
  if (path_rule_possible) {
    if (const std::optional<std::string> path = tool_path_argument(tool_name, arguments)) {
      return RuleSpec::tool_pattern(name, ArgMatcher::path_prefix(allow_always_path_key(*path, working_dir)));
    }
  }
  std::optional<ArgMatcher> fields = allow_always_discriminating_fields(arguments);
  if (const std::optional<std::string> host = url_host(arguments)) {
    std::vector<ArgMatcher> matchers;
    if (fields) {
      if (fields->kind == ArgMatcher::Kind::All) {
        matchers = std::move(fields->matchers);
      } else {
        matchers.push_back(std::move(*fields));
      }
    }
    matchers.push_back(ArgMatcher::domain_glob(*host));
    if (matchers.size() == 1) return RuleSpec::tool_pattern(name, std::move(matchers.front()));
    return RuleSpec::tool_pattern(name, ArgMatcher::all(std::move(matchers)));
  }
  if (fields) return RuleSpec::tool_pattern(name, std::move(*fields));
  return RuleSpec::tool(name);
}

AllowAlwaysScope allow_always_scope_for(const RuleSpec& rule, const AllowAlwaysContext& context) {
  if (context.incognito) return AllowAlwaysScope::Session;
  if (allow_always_id(context.project_id)) return AllowAlwaysScope::Project;
  if (rule.kind == RuleSpec::Kind::ToolPattern && rule.matcher && allow_always_matcher_is_broad(*rule.matcher)) {
    return AllowAlwaysScope::Global;
  }
  if (allow_always_id(context.agent_id)) return AllowAlwaysScope::AgentHome;
  if (allow_always_id(context.session_id) && rule.kind == RuleSpec::Kind::Tool) return AllowAlwaysScope::Session;
  return AllowAlwaysScope::Global;
}

PersistedRule persist_allow_always(std::string_view tool_name, const ov::json::Value& arguments,
                                   const AllowAlwaysContext& context) {
  PersistedRule out{allow_always_rule_for_call(tool_name, arguments, context.working_dir), AllowAlwaysScope::Global};
  out.scope = allow_always_scope_for(out.rule, context);
  switch (out.scope) {
    case AllowAlwaysScope::Session: {
      const std::optional<std::string_view> id = allow_always_id(context.session_id);
      if (!id) allow_always_missing_id(out.scope);
      AllowAlwaysSessionCache& cache = allow_always_session_cache();
      std::unique_lock lock(cache.mutex);
      allow_always_add_once(cache.entries[std::string(*id)].allow, out.rule);
      break;
    }
    case AllowAlwaysScope::Project:
    case AllowAlwaysScope::AgentHome: {
      const bool project = out.scope == AllowAlwaysScope::Project;
      const std::optional<std::string_view> id = allow_always_id(project ? context.project_id : context.agent_id);
      if (!id) allow_always_missing_id(out.scope);
      AllowAlwaysKeyedCache& cache = project ? allow_always_project_cache() : allow_always_agent_cache();
      std::lock_guard persist(cache.persist_mutex);
      const std::filesystem::path path = project ? allow_always_project_path(*id) : allow_always_agent_path(*id);
      PermissionRules written = allow_always_write(allow_always_keyed_rules(cache, *id, path), out.rule, path);
      std::unique_lock lock(cache.mutex);
      cache.entries.insert_or_assign(std::string(*id), AllowAlwaysCachedRules{std::move(written), RulesFileState::Loaded});
      break;
    }
    case AllowAlwaysScope::Global: {
      AllowAlwaysGlobalCache& cache = allow_always_global_cache();
      std::lock_guard persist(cache.persist_mutex);
      const std::filesystem::path path = allow_always_global_path();
      PermissionRules written = allow_always_write(allow_always_global_rules(path), out.rule, path);
      std::unique_lock lock(cache.mutex);
      cache.entry = AllowAlwaysCachedRules{std::move(written), RulesFileState::Loaded};
      break;
    }
  }
  return out;
}

namespace detail {
void reset_allow_always_caches_for_testing() {
  for (AllowAlwaysKeyedCache* cache : {&allow_always_project_cache(), &allow_always_agent_cache()}) {
    std::unique_lock lock(cache->mutex);
    cache->entries.clear();
  }
  {
    std::unique_lock lock(allow_always_global_cache().mutex);
    allow_always_global_cache().entry.reset();
  }
  std::unique_lock lock(allow_always_session_cache().mutex);
  allow_always_session_cache().entries.clear();
}
}  // namespace detail

}  // namespace ov::core::permission
