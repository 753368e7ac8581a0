// The hooks section: events, matcher groups and the five kinds of handler.

#include "ov/core/config/hooks_config.hpp"

#include <algorithm>
#include <utility>

#include "config/config_reader.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace detail_hooks_config {

using config_json::ConfigReader;
using config_json::RecordWriter;
using ov::json::Ordered;
using ov::json::Value;

constexpr std::pair<HookEvent, std::string_view> kHookEventNames[] = {
    {HookEvent::SessionStart, "SessionStart"},
    {HookEvent::SessionEnd, "SessionEnd"},
    {HookEvent::Setup, "Setup"},
    {HookEvent::UserPromptSubmit, "UserPromptSubmit"},
    {HookEvent::UserPromptExpansion, "UserPromptExpansion"},
    {HookEvent::PreToolUse, "PreToolUse"},
    {HookEvent::PostToolUse, "PostToolUse"},
    {HookEvent::PostToolUseFailure, "PostToolUseFailure"},
    {HookEvent::PostToolBatch, "PostToolBatch"},
    {HookEvent::PermissionRequest, "PermissionRequest"},
    {HookEvent::PermissionDenied, "PermissionDenied"},
    {HookEvent::Stop, "Stop"},
    {HookEvent::StopFailure, "StopFailure"},
    {HookEvent::PreCompact, "PreCompact"},
    {HookEvent::PostCompact, "PostCompact"},
    {HookEvent::Notification, "Notification"},
    {HookEvent::MessageDisplay, "MessageDisplay"},
    {HookEvent::SubagentStart, "SubagentStart"},
    {HookEvent::SubagentStop, "SubagentStop"},
    {HookEvent::TaskCreated, "TaskCreated"},
    {HookEvent::TaskCompleted, "TaskCompleted"},
    {HookEvent::TeammateIdle, "TeammateIdle"},
    {HookEvent::ConfigChange, "ConfigChange"},
    {HookEvent::CwdChanged, "CwdChanged"},
    {HookEvent::FileChanged, "FileChanged"},
    {HookEvent::InstructionsLoaded, "InstructionsLoaded"},
    {HookEvent::Elicitation, "Elicitation"},
    {HookEvent::ElicitationResult, "ElicitationResult"},
    {HookEvent::WorktreeCreate, "WorktreeCreate"},
    {HookEvent::WorktreeRemove, "WorktreeRemove"},
};
static_assert(std::size(kHookEventNames) == kHookEventCount);

constexpr std::string_view kHookEventKeys[] = {
    "SessionStart",     "SessionEnd",      "Setup",          "UserPromptSubmit",  "UserPromptExpansion",
    "PreToolUse",       "PostToolUse",     "PostToolUseFailure", "PostToolBatch", "PermissionRequest",
    "PermissionDenied", "Stop",            "StopFailure",    "PreCompact",        "PostCompact",
    "Notification",     "MessageDisplay",  "SubagentStart",  "SubagentStop",      "TaskCreated",
    "TaskCompleted",    "TeammateIdle",    "ConfigChange",   "CwdChanged",        "FileChanged",
    "InstructionsLoaded", "Elicitation",   "ElicitationResult", "WorktreeCreate", "WorktreeRemove"};
static_assert(std::size(kHookEventKeys) == kHookEventCount);

constexpr std::string_view kHandlerTypes[] = {"command", "http", "mcp_tool", "prompt", "agent"};
constexpr std::string_view kCommandHookFields[] = {"type", "command", "args",          "allowedEnvVars", "shell", "timeout",
                                                   "async",   "statusMessage", "if",             "once",  "asyncRewake"};
constexpr std::string_view kHttpHookFields[] = {"type", "url", "timeout", "headers", "allowedEnvVars",
                                                "statusMessage", "if", "once"};
constexpr std::string_view kMcpToolHookFields[] = {"type", "server", "tool", "input", "timeout", "statusMessage", "if", "once"};
constexpr std::string_view kPromptHookFields[] = {"type", "prompt", "model", "modelOverride", "timeout",
                                                  "statusMessage", "if", "once"};
constexpr std::string_view kAgentHookFields[] = {"type", "prompt", "agent", "allowedTools", "timeout",
                                                 "async",  "statusMessage", "if", "once"};
constexpr std::string_view kMatcherGroupFields[] = {"matcher", "hooks"};

// `timeout` is read where it stands in each kind's key order; the other common keys follow
// the kind's own keys.
void read_hook_timeout(ConfigReader& r, HookCommon& common) { r.optional("timeout", common.timeout); }
void read_hook_trailer(ConfigReader& r, HookCommon& common) {
  r.optional("statusMessage", common.status_message);
  r.optional("if", common.condition);
  r.optional("once", common.once);
}
void write_hook_trailer(RecordWriter& w, const HookCommon& common) {
  w.put_set("statusMessage", common.status_message).put_set("if", common.condition).put_set("once", common.once);
}

CommandHookConfig read_command_hook(const Value& in) {
  CommandHookConfig v;
  ConfigReader r(in, "CommandHookConfig", kCommandHookFields);
  r.raw("type");  // the tag, already matched
  r.required("command", v.command);
  r.optional("args", v.args, {});
  r.optional("allowedEnvVars", v.allowed_env_vars, {});
  r.optional("shell", v.shell);
  read_hook_timeout(r, v.common);
  r.optional("async", v.async);
  read_hook_trailer(r, v.common);
  r.optional("asyncRewake", v.async_rewake);
  r.finish();
  return v;
}

HttpHookConfig read_http_hook(const Value& in) {
  HttpHookConfig v;
  ConfigReader r(in, "HttpHookConfig", kHttpHookFields);
  r.raw("type");  // the tag, already matched
  r.required("url", v.url);
  read_hook_timeout(r, v.common);
  r.optional("headers", v.headers, {});
  r.optional("allowedEnvVars", v.allowed_env_vars, {});
  read_hook_trailer(r, v.common);
  r.finish();
  return v;
}

McpToolHookConfig read_mcp_tool_hook(const Value& in) {
  McpToolHookConfig v;
  ConfigReader r(in, "McpToolHookConfig", kMcpToolHookFields);
  r.raw("type");  // the tag, already matched
  r.required("server", v.server);
  r.required("tool", v.tool);
  r.optional("input", v.input);
  read_hook_timeout(r, v.common);
  read_hook_trailer(r, v.common);
  r.finish();
  return v;
}

PromptHookConfig read_prompt_hook(const Value& in) {
  PromptHookConfig v;
  ConfigReader r(in, "PromptHookConfig", kPromptHookFields);
  r.raw("type");  // the tag, already matched
  r.required("prompt", v.prompt);
  r.optional("model", v.model);
  r.optional("modelOverride", v.model_override);
  read_hook_timeout(r, v.common);
  read_hook_trailer(r, v.common);
  r.finish();
  return v;
}

AgentHookConfig read_agent_hook(const Value& in) {
  AgentHookConfig v;
  ConfigReader r(in, "AgentHookConfig", kAgentHookFields);
  r.raw("type");  // the tag, already matched
  r.required("prompt", v.prompt);
  r.optional("agent", v.agent);
  r.optional("allowedTools", v.allowed_tools, {});
  read_hook_timeout(r, v.common);
  r.optional("async", v.async);
  read_hook_trailer(r, v.common);
  r.finish();
  return v;
}

struct HookHandlerWriter {
  Ordered& out;
  void operator()(const CommandHookConfig& v) const {
    RecordWriter w(out);
    w.put("type", std::string("command"))
        .put("command", v.command)
        .put_nonempty("args", v.args)
        .put_nonempty("allowedEnvVars", v.allowed_env_vars)
        .put_set("shell", v.shell)
        .put_set("timeout", v.common.timeout)
        .put_set("async", v.async);
    write_hook_trailer(w, v.common);
    w.put_set("asyncRewake", v.async_rewake);
  }
  void operator()(const HttpHookConfig& v) const {
    RecordWriter w(out);
    w.put("type", std::string("http"))
        .put("url", v.url)
        .put_set("timeout", v.common.timeout)
        .put_nonempty("headers", v.headers)
        .put_nonempty("allowedEnvVars", v.allowed_env_vars);
    write_hook_trailer(w, v.common);
  }
  void operator()(const McpToolHookConfig& v) const {
    RecordWriter w(out);
    w.put("type", std::string("mcp_tool"))
        .put("server", v.server)
        .put("tool", v.tool)
        .put_set("input", v.input)
        .put_set("timeout", v.common.timeout);
    write_hook_trailer(w, v.common);
  }
  void operator()(const PromptHookConfig& v) const {
    RecordWriter w(out);
    w.put("type", std::string("prompt"))
        .put("prompt", v.prompt)
        .put_set("model", v.model)
        .put_set("modelOverride", v.model_override)
        .put_set("timeout", v.common.timeout);
    write_hook_trailer(w, v.common);
  }
  void operator()(const AgentHookConfig& v) const {
    RecordWriter w(out);
    w.put("type", std::string("agent"))
        .put("prompt", v.prompt)
        .put_set("agent", v.agent)
        .put_nonempty("allowedTools", v.allowed_tools)
        .put_set("timeout", v.common.timeout)
        .put_set("async", v.async);
    write_hook_trailer(w, v.common);
  }
};

}  // namespace detail_hooks_config
using namespace detail_hooks_config;

std::string_view to_string(HookEvent event) { return ov::json::enum_name(event); }
std::span<const std::pair<HookEvent, std::string_view>> json_enum_names(HookEvent) { return kHookEventNames; }

bool HooksConfig::empty() const {
  return std::all_of(events.begin(), events.end(), [](const auto& groups) { return groups.empty(); });
}

void to_json(Ordered& out, const HookHandlerConfig& value) { std::visit(HookHandlerWriter{out}, value); }

void from_json(const Value& in, HookHandlerConfig& value) {
  // The tag may stand anywhere in the object; in the positional form it comes first. Each
  // kind's reader then reads the same node, so that text keeps its positions and repeated
  // keys (the tag included) are refused.
  const Value* tag = nullptr;
  if (in.is_object()) {
    const auto found = in.find("type");
    if (found == in.end()) throw ov::json::JsonError("missing field `type`", std::nullopt);
    tag = &*found;
  } else if (in.is_array() && !in.empty()) {
    tag = &in.front();
  } else {
    ov::json::fail_invalid_type(in, "internally tagged enum HookHandlerConfig");
  }
  if (!tag->is_string()) ov::json::fail_invalid_type(*tag, "variant identifier");
  const std::string& type = tag->get_ref<const std::string&>();
  const auto index = static_cast<std::size_t>(
      std::find(std::begin(kHandlerTypes), std::end(kHandlerTypes), type) - std::begin(kHandlerTypes));
  switch (index) {
    case 0: value = read_command_hook(in); return;
    case 1: value = read_http_hook(in); return;
    case 2: value = read_mcp_tool_hook(in); return;
    case 3: value = read_prompt_hook(in); return;
    case 4: value = read_agent_hook(in); return;
    default: ov::json::fail_at(*tag, ov::json::unknown_variant_message(type, kHandlerTypes));
  }
}

void to_json(Ordered& out, const HookMatcherGroup& value) {
  RecordWriter(out).put_set("matcher", value.matcher).put("hooks", value.hooks);
}

void from_json(const Value& in, HookMatcherGroup& value) {
  HookMatcherGroup v;
  ConfigReader r(in, "HookMatcherGroup", kMatcherGroupFields);
  r.optional("matcher", v.matcher);
  r.required("hooks", v.hooks);
  r.finish();
  value = std::move(v);
}

void to_json(Ordered& out, const HooksConfig& value) {
  RecordWriter w(out);
  for (std::size_t i = 0; i < kHookEventCount; ++i) w.put_nonempty(kHookEventKeys[i], value.events[i]);
}

void from_json(const Value& in, HooksConfig& value) {
  HooksConfig v;
  ConfigReader r(in, "HooksConfig", kHookEventKeys);
  for (std::size_t i = 0; i < kHookEventCount; ++i) r.optional(kHookEventKeys[i], v.events[i], {});
  r.finish();
  value = std::move(v);
}

}  // namespace ov::core
