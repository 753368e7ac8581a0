// ov/core/tools/language_servers.hpp: what the agent core knows of the workspace's language
// servers: their diagnostics, through one process-wide manager registered at wiring time.
//
// The language-server client lives in the workspace tools. It installs its manager here when
// it is wired; until then every question answers "no active server" (logged once at warn
// level), so callers simply leave their diagnostics out.
//
//   if (lsp_client_active())
//     if (auto found = workspace_diagnostics(root)) { ... }
//
// Thread safety: any thread. The slot is guarded by its own mutex, held only to copy the
// manager's reference; the manager guards its own state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::core::tools {

// One diagnostic as a language-server client keeps it.
struct Diagnostic {
  std::string path;
  std::optional<std::string> relative_path;
  std::string severity;  // "error", "warning", "information", "hint", or another text
  std::optional<std::string> source;
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// "error" 0, "warning" 1, "information" 2, "hint" 3, any other text 4.
int diagnostic_severity_rank(const std::string& severity);

// The process's language-server manager.
class LanguageServerManager {
 public:
  virtual ~LanguageServerManager() = default;
  // Whether any client is active; false when the manager's lock is broken.
  virtual bool any_client_active() = 0;
  // A copy of the diagnostics the clients of `root` hold (empty when none); nothing when the
  // manager cannot answer.
  virtual std::optional<std::vector<Diagnostic>> diagnostics_of_root(const std::filesystem::path& root) = 0;
};

// Installs the manager (nullptr removes it); returns the previous one.
std::shared_ptr<LanguageServerManager> set_language_server_manager(std::shared_ptr<LanguageServerManager> manager);

// Whether any language server is active: false without a manager.
bool lsp_client_active();
// The diagnostics of `root`: nothing without a manager.
std::optional<std::vector<Diagnostic>> workspace_diagnostics(const std::filesystem::path& root);

}  // namespace ov::core::tools
