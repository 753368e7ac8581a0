// ov/core/tools/tool_registry.hpp: the tool registry, which maps every tool name a model may
// call to the handler that runs it.
//
// The registry holds the core's built-in tools (builtin_registry.hpp) and, after them, the
// tools that feature libraries queue from their wire() through register_tool_handlers. Its
// first use (init_runtime's freeze step, or any dispatch) builds the lookup map once and
// freezes registration: a later registration is refused with kToolRegistryFrozen, and the
// wire() that tried aborts the process (require_registered, runtime/registries.hpp). A key
// (name or alias) that two registrations claim aborts the build with
// "duplicate tool registration: <key>"; there is no precedence between built-ins and features.
//
//   ToolRegistry registry;                       // a fresh registry, no built-ins
//   (void)registry.add({{.name = "echo", .make_handler = make_echo}});
//   registry.freeze();
//   std::string out = execute_tool_call(registry, ctx, "echo", args);
//
// Thread safety: every method may be called from any thread; after freezing, lookups take no
// lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core {

namespace tools {
struct ToolExecContext;
}  // namespace tools

inline constexpr std::string_view kToolRegistryFrozen = "tool registry (already frozen — register during init_runtime)";

// The base of every tool handler. The registry builds and hands them out; the gate
// (tools/tool_gate.hpp) runs one call through `run`.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // Runs one call with its parsed arguments and returns the result text for the model.
  // Throws on failure: tools::ToolFailureError for a classified failure, anything else for a
  // plain one. The handler watches `context.cancel` and returns or throws soon after a stop
  // is requested. May run on a thread of its own; a handler object may run several calls at
  // once when its definition is concurrent-safe. The base class runs nothing: it throws
  // "tool handler has no run operation".
  virtual std::string run(const nlohmann::json& arguments, tools::ToolExecContext& context);
};

// Builds the handler of one call; starts no work.
using ToolHandlerFactory = std::function<std::shared_ptr<ToolHandler>()>;

// One tool: its canonical name, further names it answers to, and the constructor of its
// handler. A built-in without a constructor reserves its names (no feature may take them)
// but is not served yet: a call of it is an unknown tool.
struct ToolRegistration {
  std::string name;
  std::vector<std::string> aliases;
  ToolHandlerFactory make_handler;
};

// The tool registry: open until freeze(); afterwards lookups go through a map built at
// freezing and need no lock.
class ToolRegistry {
 public:
  // A registry without built-ins (tests build their own).
  ToolRegistry() = default;
  // A registry whose map starts with `builtins`, in order, ahead of every queued registration.
  explicit ToolRegistry(std::vector<ToolRegistration> builtins);

  // Queues every registration, in order. Refused as a whole, the registry unchanged, when it
  // is frozen (kToolRegistryFrozen) or when a registration has an empty name or no handler
  // constructor ("tool registry (invalid registration `<name>`)"). Duplicate keys are found
  // when the map is built.
  [[nodiscard]] std::optional<std::string> add(std::vector<ToolRegistration> registrations);
  // Builds the lookup map (built-ins first, then the queue in order) and closes the registry.
  // A key taken twice aborts the process with "duplicate tool registration: <key>". Later
  // calls do nothing; concurrent first callers wait for the build.
  void freeze();
  bool frozen() const;
  // The served registration answering to `name` (its name or an alias); nullptr before
  // freezing, for an unknown name and for a reserved built-in without a handler. Does not
  // freeze. The pointer stays valid for the registry's life.
  const ToolRegistration* find(std::string_view name) const;
  // Freezes, then the canonical name of `name` when it is a key (an alias gives its tool's
  // name, a reserved built-in its own), otherwise `name` unchanged.
  std::string canonical_name(std::string_view name);
  // The same without freezing: `name` unchanged while the registry is still open.
  std::string canonical_name_of(std::string_view name) const;
  // The canonical names of every served registration, sorted.
  std::vector<std::string> names() const;
  // How many keys (names and aliases, reserved or served) the frozen map holds; 0 before.
  std::size_t key_count() const;

 private:
  mutable std::mutex m_;
  std::vector<ToolRegistration> registrations_;  // guarded by m_ until frozen_, then constant
  std::size_t builtin_count_ = 0;
  std::unordered_map<std::string, std::size_t> by_name_;  // written once, before frozen_ is set
  std::atomic<bool> frozen_{false};
};

// The process-wide registry, holding the core's built-ins.
ToolRegistry& tool_registry();
[[nodiscard]] std::optional<std::string> register_tool_handlers(std::vector<ToolRegistration> registrations);

// Whether `name` is an MCP tool name ("mcp__...").
bool is_mcp_tool_name(std::string_view name);

// The handler of the tool answering to `name` in the frozen `registry`, newly built (freeze
// it first: a registry still open knows no tool). A miss throws ov::Error: "MCP subsystem is not wired in this process
// (ov_mcp::wire() missing); tool '<name>' cannot be dispatched" for an MCP name, else
// "Unknown tool: <name>".
std::shared_ptr<ToolHandler> tool_handler_for(const ToolRegistry& registry, std::string_view name);
// Runs one call: tool_handler_for, then the handler's `run`; the handler's own exceptions go
// on unchanged. This is the dispatch step of the gate; callers outside it use the gate.
std::string execute_tool_call(const ToolRegistry& registry, tools::ToolExecContext& context, std::string_view name,
                              const nlohmann::json& arguments);

}  // namespace ov::core
