// The tool registry: queued registrations, the one build of the lookup map, and dispatch by
// name.

#include "ov/core/tools/tool_registry.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "ov/base/error.hpp"
#include "ov/core/tools/builtin_registry.hpp"
#include "ov/core/tools/tool_exec_context.hpp"

namespace ov::core {

ToolRegistry::ToolRegistry(std::vector<ToolRegistration> builtins)
    : registrations_(std::move(builtins)), builtin_count_(registrations_.size()) {}

std::optional<std::string> ToolRegistry::add(std::vector<ToolRegistration> registrations) {
  std::lock_guard lock(m_);
  if (frozen_.load(std::memory_order_acquire)) return std::string(kToolRegistryFrozen);
  // Check the whole batch before queuing any of it, so a refusal leaves nothing behind.
  for (const ToolRegistration& r : registrations) {
    if (r.name.empty() || !r.make_handler) return fmt::format("tool registry (invalid registration `{}`)", r.name);
  }
  for (ToolRegistration& r : registrations) registrations_.push_back(std::move(r));
  return std::nullopt;
}

void ToolRegistry::freeze() {
  if (frozen_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(m_);
  if (frozen_.load(std::memory_order_relaxed)) return;
  for (std::size_t i = 0; i < registrations_.size(); ++i) {
    const ToolRegistration& r = registrations_[i];
    // No precedence: a feature may take neither a built-in's key nor another feature's.
    if (!by_name_.emplace(r.name, i).second) ov::fatal(fmt::format("duplicate tool registration: {}", r.name));
    for (const std::string& alias : r.aliases) {
      if (!by_name_.emplace(alias, i).second) ov::fatal(fmt::format("duplicate tool registration: {}", alias));
    }
  }
  frozen_.store(true, std::memory_order_release);
}

bool ToolRegistry::frozen() const { return frozen_.load(std::memory_order_acquire); }

const ToolRegistration* ToolRegistry::find(std::string_view name) const {
  // After the release store in freeze() the map and the list never change again.
  if (!frozen_.load(std::memory_order_acquire)) return nullptr;
  const auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return nullptr;
  const ToolRegistration& r = registrations_[it->second];
  return r.make_handler ? &r : nullptr;
}

std::string ToolRegistry::canonical_name(std::string_view name) {
  freeze();
  return canonical_name_of(name);
}

std::string ToolRegistry::canonical_name_of(std::string_view name) const {
  if (!frozen_.load(std::memory_order_acquire)) return std::string(name);
  const auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? std::string(name) : registrations_[it->second].name;
}

std::vector<std::string> ToolRegistry::names() const {
  std::lock_guard lock(m_);
  std::vector<std::string> names;
  names.reserve(registrations_.size());
  for (const ToolRegistration& r : registrations_) {
    if (r.make_handler) names.push_back(r.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t ToolRegistry::key_count() const {
  if (!frozen_.load(std::memory_order_acquire)) return 0;
  return by_name_.size();
}

ToolRegistry& tool_registry() {
  static ToolRegistry registry(tools::builtin_tool_registrations());
  return registry;
}

std::optional<std::string> register_tool_handlers(std::vector<ToolRegistration> registrations) {
  return tool_registry().add(std::move(registrations));
}

bool is_mcp_tool_name(std::string_view name) { return name.starts_with("mcp__"); }

std::string ToolHandler::run(const nlohmann::json&, tools::ToolExecContext&) {
  throw ov::Error("tool handler has no run operation");
}

std::shared_ptr<ToolHandler> tool_handler_for(const ToolRegistry& registry, std::string_view name) {
  const ToolRegistration* registration = registry.find(name);
  if (registration == nullptr) {
    if (is_mcp_tool_name(name)) {
      // No MCP runtime is part of this program yet.
      throw ov::Error(fmt::format(
          "MCP subsystem is not wired in this process (ov_mcp::wire() missing); tool '{}' cannot be dispatched", name));
    }
    throw ov::Error(fmt::format("Unknown tool: {}", name));
  }
  std::shared_ptr<ToolHandler> handler = registration->make_handler();
  if (!handler) throw ov::Error(fmt::format("tool `{}` built no handler", name));
  return handler;
}

std::string execute_tool_call(const ToolRegistry& registry, tools::ToolExecContext& context, std::string_view name,
                              const nlohmann::json& arguments) {
  return tool_handler_for(registry, name)->run(arguments, context);
}

}  // namespace ov::core
