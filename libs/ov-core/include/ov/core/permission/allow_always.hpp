// ov/core/permission/allow_always.hpp: rules made from approvals answered "allow always",
// their four scopes, their files and caches, and the look-up the permission engine runs.
//
//   AllowAlwaysContext ctx{.session_id = "s1", .project_id = "p1", .working_dir = "/proj/app"};
//   PersistedRule stored = persist_allow_always("exec", args, ctx);  // exec "git ..." -> prefix "git"
//   allow_always_allows("exec", later_args, "/proj/app", project_allow_always_rules("p1"));
//
// Scopes and where their rules live:
//   project     {data}/projects/<project id>/allowlist.json
//   session     process memory only
//   agent_home  {data}/agents/<agent id>/allowlist.json
//   global      {data}/permission/global-allowlist.json
// A file holds {"allow": [...], "deny": [...], "ask": [...]} (each optional; also read as an
// array of up to three lists in that order). Only "allow" is consulted; "deny" and "ask" are
// kept and written back unchanged. Files are written owner-only (0600) through an atomic
// replace. A scope's file is read once per process and key; the program's own writes
// replace the cached rules, edits by other means show after a restart.
//
// Thread safety: any thread. Each cache has its own reader-writer lock; a persist holds a
// per-scope mutex around its whole read-modify-write so that no rule is lost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/json.hpp"
#include "ov/core/permission/permission_rules.hpp"

namespace ov::core::permission {

// The allow, deny and ask lists of one scope.
struct PermissionRules {
  std::vector<RuleSpec> allow;
  std::vector<RuleSpec> deny;
  std::vector<RuleSpec> ask;
  friend bool operator==(const PermissionRules&, const PermissionRules&) = default;
};
void to_json(nlohmann::ordered_json& out, const PermissionRules& value);
void from_json(const nlohmann::json& in, PermissionRules& value);
// Pretty-printed with two-space indentation, keys "allow", "deny", "ask" in that order.
std::string permission_rules_to_json_text(const PermissionRules& rules);

enum class AllowAlwaysScope { Project, Session, AgentHome, Global };
// "project", "session", "agent_home", "global".
std::string_view allow_always_scope_name(AllowAlwaysScope scope);

// What the caller knows about the call. Ids are trimmed; an id that is empty after trimming
// counts as absent.
struct AllowAlwaysContext {
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> project_id;
  std::optional<std::string_view> agent_id;
  // The call's working directory (override, else the session's, else ".").
  std::optional<std::string_view> working_dir;
  bool incognito = false;
};

// The outcome of reading a rules file.
enum class RulesFileState {
  Absent,      // no path, or no file: empty rules, nothing to protect
  Loaded,      // parsed
  Unreadable,  // a read or parse error (logged): empty rules, and the file must not be
               // overwritten, or its deny and ask rules would be lost
};
struct LoadedRules {
  PermissionRules rules;
  RulesFileState state = RulesFileState::Absent;
};

// Reads one rules file. Never fails: a read error logs "Failed to read AllowAlways rules at
// {path}: {error}", a parse error "Failed to parse AllowAlways rules at {path}: {error}"
// (warn, category "permission", source "allowlist"); both give empty rules, Unreadable.
LoadedRules read_permission_rules_file(const std::optional<std::filesystem::path>& path);
// The rules alone.
PermissionRules load_permission_rules(const std::optional<std::filesystem::path>& path);

// A copy of the scope's cached rules, loading the file on a miss (a path that cannot be
// built counts as no file). An unreadable file gives empty rules, cached, logged once. Ids
// are trimmed as in AllowAlwaysContext; a blank id has no rules.
PermissionRules project_allow_always_rules(std::string_view project_id);
PermissionRules agent_allow_always_rules(std::string_view agent_id);
PermissionRules global_allow_always_rules();
// The session's in-memory rules, or nothing when the session has none.
std::optional<PermissionRules> session_allow_always_rules(std::string_view session_id);

// True when a rule of `rules.allow` covers the call (same tool name, and a Tool rule or a
// matcher that accepts the arguments and working directory).
bool allow_always_allows(std::string_view tool_name, const ov::json::Value& arguments,
                         std::optional<std::string_view> working_dir, const PermissionRules& rules);

// The rule an allow-always answer makes of one call (first that applies): exec "command" ->
// its first word as a command prefix; apply_patch -> a path prefix over the touched paths;
// a tool with a path argument -> a path prefix; a "url" -> its host as a domain glob (with
// the discriminating fields "action", "op", "kind", "scope" that are non-empty strings);
// else those fields alone, else the bare tool.
RuleSpec allow_always_rule_for_call(std::string_view tool_name, const ov::json::Value& arguments,
                                    std::optional<std::string_view> working_dir);

// The path a path-prefix rule keys on: the working directory when the resolved path lies
// within it, else the path's parent (when that is not the root), else the path itself.
std::string allow_always_path_key(std::string_view path, std::optional<std::string_view> working_dir);

// The scope a rule goes to: incognito -> session; a project -> project; a broad matcher
// (command prefix or domain glob, at any depth) -> global; an agent -> agent_home; a bare
// tool rule with a session -> session; else global.
AllowAlwaysScope allow_always_scope_for(const RuleSpec& rule, const AllowAlwaysContext& context);

struct PersistedRule {
  RuleSpec rule;
  AllowAlwaysScope scope = AllowAlwaysScope::Global;
};

// Derives the rule, chooses its scope and adds it (once) to the scope's allow list; file
// scopes rewrite their whole file (0600, atomic) and only then replace the cache. Throws
// ov::Error:
//   "<scope> AllowAlways scope requires a <project|session|agent> id"
//   the data directory's or agent id's error when the scope's path cannot be built
//   "AllowAlways rules at <path> could not be read; left unchanged" when the scope's file
//     exists but cannot be read or parsed: rewriting it would drop its deny and ask rules
//   "write AllowAlways rules to <path>" with the cause when writing fails (the previous
//     rules stay in force)
// On every error the caller approves the single call and logs a warning.
PersistedRule persist_allow_always(std::string_view tool_name, const ov::json::Value& arguments,
                                   const AllowAlwaysContext& context);

namespace detail {
// Test support only: forgets every cached scope (session rules included).
void reset_allow_always_caches_for_testing();
}  // namespace detail

}  // namespace ov::core::permission
