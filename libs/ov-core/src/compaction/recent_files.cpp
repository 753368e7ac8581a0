// The files a run of conversation items worked on.
#include "ov/core/compaction/recent_files.hpp"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {

namespace {

bool recent_files_tool(std::string_view name) { return name == "read" || name == "write" || name == "edit"; }

// The path of a file tool call's arguments (an object, or JSON text of one).
std::optional<std::string> recent_files_path_of(const nlohmann::json& arguments) {
  nlohmann::json parsed;
  const nlohmann::json* args = &arguments;
  if (arguments.is_string()) {
    parsed = nlohmann::json::parse(arguments.get<std::string>(), nullptr, false);
    args = &parsed;
  }
  if (!args->is_object()) return std::nullopt;
  for (const char* key : {"path", "file_path"}) {
    auto it = args->find(key);
    if (it != args->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return std::nullopt;
}

void recent_files_note(std::vector<std::string>& files, const nlohmann::json& name, const nlohmann::json* arguments) {
  if (!name.is_string() || !recent_files_tool(name.get<std::string>()) || arguments == nullptr) return;
  std::optional<std::string> path = recent_files_path_of(*arguments);
  if (!path) return;
  files.erase(std::remove(files.begin(), files.end(), *path), files.end());
  files.push_back(std::move(*path));
}

const nlohmann::json* recent_files_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> recover_recent_files_after_compaction(const std::vector<nlohmann::json>& items) {
  std::vector<std::string> files;
  static const nlohmann::json kNoName;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) continue;
    if (const nlohmann::json* calls = recent_files_member(item, "tool_calls"); calls && calls->is_array()) {
      for (const nlohmann::json& call : *calls) {
        const nlohmann::json* fn = recent_files_member(call, "function");
        if (fn == nullptr) continue;
        const nlohmann::json* name = recent_files_member(*fn, "name");
        recent_files_note(files, name ? *name : kNoName, recent_files_member(*fn, "arguments"));
      }
    }
    if (item.value("type", "") == "function_call") {
      const nlohmann::json* name = recent_files_member(item, "name");
      recent_files_note(files, name ? *name : kNoName, recent_files_member(item, "arguments"));
    }
    if (const nlohmann::json* content = recent_files_member(item, "content"); content && content->is_array()) {
      for (const nlohmann::json& block : *content) {
        if (!block.is_object() || block.value("type", "") != "tool_use") continue;
        const nlohmann::json* name = recent_files_member(block, "name");
        recent_files_note(files, name ? *name : kNoName, recent_files_member(block, "input"));
      }
    }
  }
  return files;
}

}  // namespace ov::core::compaction
