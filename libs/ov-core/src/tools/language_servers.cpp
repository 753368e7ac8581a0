// The process-wide language-server manager slot.
#include "ov/core/tools/language_servers.hpp"

#include <mutex>
#include <utility>

#include "ov/base/log.hpp"

namespace ov::core::tools {

namespace {

struct LanguageServerSlot {
  std::mutex m;
  std::shared_ptr<LanguageServerManager> manager;  // guarded by m
};

LanguageServerSlot& language_server_slot() {
  static LanguageServerSlot slot;
  return slot;
}

// The installed manager; warns once while none is.
std::shared_ptr<LanguageServerManager> installed_language_server_manager() {
  std::shared_ptr<LanguageServerManager> manager;
  {
    LanguageServerSlot& slot = language_server_slot();
    std::lock_guard lock(slot.m);
    manager = slot.manager;
  }
  if (!manager) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      OV_LOG_WARN("lsp", "language_server_manager",
                  "Language-server manager is not wired; no diagnostics are reported");
    });
  }
  return manager;
}

}  // namespace

int diagnostic_severity_rank(const std::string& severity) {
  if (severity == "error") return 0;
  if (severity == "warning") return 1;
  if (severity == "information") return 2;
  if (severity == "hint") return 3;
  return 4;
}

std::shared_ptr<LanguageServerManager> set_language_server_manager(std::shared_ptr<LanguageServerManager> manager) {
  LanguageServerSlot& slot = language_server_slot();
  std::lock_guard lock(slot.m);
  return std::exchange(slot.manager, std::move(manager));
}

bool lsp_client_active() {
  std::shared_ptr<LanguageServerManager> manager = installed_language_server_manager();
  return manager && manager->any_client_active();
}

std::optional<std::vector<Diagnostic>> workspace_diagnostics(const std::filesystem::path& root) {
  std::shared_ptr<LanguageServerManager> manager = installed_language_server_manager();
  if (!manager) return std::nullopt;
  return manager->diagnostics_of_root(root);
}

}  // namespace ov::core::tools
