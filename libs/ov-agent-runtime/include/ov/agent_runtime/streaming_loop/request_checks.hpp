// ov/agent_runtime/streaming_loop/request_checks.hpp: the small decisions the round loop takes
// from tool results and from the request it is about to send: discovery tools, tool-search
// and skill activations, the background job a call started, and the digest of a JSON value.
//
//   std::vector<std::string> activated;
//   apply_tool_search_activation(metadata, activated);       // adds each new name once
//   if (auto delta = parse_skill_activation_delta(metadata)) agent.apply(*delta);
//   if (auto job = started_job_id(result_text)) { ... owned_by_call(...) ... }
//
// Every function is total: a malformed value gives no delta, no job or an unchanged set.
// Thread safety: pure functions, any thread; reap_started_job reads the job store, which
// locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::agent_runtime::streaming_loop {

// "tool_search", "mcp_resource" and "mcp_prompt".
bool is_discovery_tool(std::string_view name);

// False when `enabled` is off; otherwise whether a definition's "name", or its
// "function"."name", is "tool_search".
bool request_has_tool_search(bool enabled, const std::vector<nlohmann::json>& tool_definitions);

// For {"kind": "tool_search_activation", "activatedToolNames": [...]}: appends every string
// element not yet in `activated` (order of first appearance) and answers true. Any other
// value leaves the set unchanged and answers false.
bool apply_tool_search_activation(const nlohmann::json& result, std::vector<std::string>& activated);

// A tool ceiling a skill activation asked for.
struct ToolCeilingDelta {
  enum class Kind : std::uint8_t { Unspecified, DenyAll, Restricted };
  Kind kind = Kind::Unspecified;
  std::vector<std::string> allowed_tools;  // Restricted only, never empty
  friend bool operator==(const ToolCeilingDelta&, const ToolCeilingDelta&) = default;
};

// For {"kind": "skill_activation_delta", "toolCeiling": c}: c "unspecified" or "deny_all"
// gives that ceiling; c "restricted" needs "allowedTools", a non-empty array of strings only
// (read beside "toolCeiling", or inside c when c is an object {"kind": "restricted",
// "allowedTools": [...]}). Anything else, an empty list or a non-string element included,
// is no delta.
std::optional<ToolCeilingDelta> parse_skill_activation_delta(const nlohmann::json& result);

// The id of the background job a result text reports as started: the text, trimmed, is a
// JSON object whose "status" is "started" and whose "job_id" is a non-empty string.
// Otherwise none (text that is not JSON included). The text is the tool's output and proves
// nothing about who owns the job: see started_job_owned_by_call.
std::optional<std::string> started_job_id(std::string_view result_text);

// Who a tool call is, for deciding whether a job is its own.
struct ToolCallOwner {
  std::string session_id;
  std::string call_id;
  // When the call started, in Unix seconds; a job of the call cannot be older.
  std::int64_t started_unix_secs = 0;
};

// Whether the background job store holds `job_id` as a job started by this very call: same
// session, same tool call id, created no earlier than the call. A job of another session,
// of another call or of an earlier turn that reused the call id is not the call's; without a
// job store nothing is (false). Never throws: a store error answers false and is logged.
bool started_job_owned_by_call(std::string_view job_id, const ToolCallOwner& owner);

// The lower-case hexadecimal SHA-256 of the value's canonical JSON: object keys sorted,
// compact, integral finite numbers written as integers.
std::string json_digest(const nlohmann::json& value);

}  // namespace ov::agent_runtime::streaming_loop
