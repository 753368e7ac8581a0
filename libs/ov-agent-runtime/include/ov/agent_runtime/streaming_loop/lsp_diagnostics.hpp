// ov/agent_runtime/streaming_loop/lsp_diagnostics.hpp: the language-server diagnostics section
// of a round's system prompt.
//
// When language servers run for the workspace, every round carries their current diagnostics,
// those of the files the turn touched first, so that the model sees the errors it has just
// introduced. At most 16 touched files and 12 diagnostics per round.
//
//   std::optional<std::string> section = lsp_diagnostics_section({
//       .session_id = agent.session_id(), .working_dir = turn.working_dir,
//       .turn_items = items_added_since_turn_start});
//
// Nothing here fails a round: every missing input leaves the section out.
// Thread safety: any thread (the manager guards its own state).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/core/tools/language_servers.hpp"

namespace ov::agent_runtime::streaming_loop {

inline constexpr std::size_t kLspTouchedFileLimit = 16;
inline constexpr std::size_t kLspDiagnosticLimit = 12;

struct LspSectionInputs {
  bool incognito = false;
  bool restricted_view = false;
  std::optional<std::string> session_id;
  // The turn's working directory (resolved once per turn by the caller); none: no section.
  std::optional<std::filesystem::path> working_dir;
  // The conversation items added since the turn started.
  const std::vector<nlohmann::json>* turn_items = nullptr;
};

// The diagnostics to show: those whose normalised path is in `touched` first, each part in
// (severity rank, relative path or path, line, column) order, at most kLspDiagnosticLimit.
// `matched` receives how many of the kept ones are touched.
std::vector<core::tools::Diagnostic> select_lsp_diagnostics(std::vector<core::tools::Diagnostic> diagnostics,
                                                            const std::set<std::filesystem::path>& touched,
                                                            const std::filesystem::path& working_dir,
                                                            std::size_t* matched = nullptr);

// The "# LSP Diagnostics" section text for the chosen diagnostics.
std::string render_lsp_diagnostics_section(const std::string& session_id,
                                           const std::vector<core::tools::Diagnostic>& shown);

// The section of this round, or nothing (incognito, restricted view, no session, no active
// language server, no working directory, no git work tree, no diagnostics). Logs the debug
// line "diagnostics suffix: touched=T matched=M shown=S" (category "lsp", source "hybrid").
std::optional<std::string> lsp_diagnostics_section(const LspSectionInputs& inputs);

}  // namespace ov::agent_runtime::streaming_loop
