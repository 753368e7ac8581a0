// ov/agent_runtime/streaming_loop/result_admission.hpp: the admission of a tool result before
// the model sees it.
//
// A persistent turn records each result as a tool-result occurrence of the session (after
// checking, on a reader and again inside the write transaction, that the session exists and
// is not incognito), so that the result can be addressed later. No payload object is stored,
// so the occurrence's capture status is "payload_lost" and its availability "lost"; and as a
// session reference may only point at a ready result object, none is written. Every turn gets the model-facing form: the result bounded to
// 16,384 bytes (head, omission line, tail, closing line) and its named views (previews at
// 2,048 to 16,384 bytes and the exact text), smallest first.
//
//   ToolRoundSettlement settlement({..., .admit = tool_result_admitter({
//       .session_db = db, .session_id = sid, .turn_id = tid, .sink = sink})});
//
// An incognito or forced-ephemeral turn, a turn without a durability sink, session id or turn
// id writes nothing and gets an "ep_" id. Errors (ov::Error): "ResultStore DB unavailable
// for persistent turn", "session not found: <id>", "incognito sessions cannot write
// persistent result metadata", a validation rule's text, an SQLite error; nothing is written
// then.
//
// Thread safety: any thread; the write runs on the blocking pool under the session
// database's writer lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov/agent_runtime/streaming_loop/tool_settlement.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::streaming_loop {

// The model text's budget.
inline constexpr std::size_t kAdmittedResultBudget = 16'384;

// One named rendering of a result.
struct ResultView {
  std::string name;  // "preview_2048" ... "preview_16384", "full_exact"
  std::string text;
  std::size_t position = 0;
  friend bool operator==(const ResultView&, const ResultView&) = default;
};

// `text` whole when it fits `budget`; otherwise the first floor(budget * 7 / 10) bytes (cut
// back to a character boundary), "\n\n[… <n> effective bytes omitted …]\n\n", whole
// characters from the end within the rest of the budget, then "\n\n[tool result omitted;
// effective_bytes=<L>; availability=<a>" + "; reason=<r>" when a reason is given + "]".
std::string bounded_result_preview(std::string_view text, std::size_t budget, std::string_view availability,
                                   std::optional<std::string_view> reason);

// "full_exact" alone for a text of at most 2,048 bytes or one with image markers; otherwise
// "preview_<B>" for each budget B of 2,048, 4,096, 8,192, 16,384 whose bounded text is
// shorter than the text and differs from the previous view, then "full_exact" when the
// text is at most 65,536 bytes or no view was added.
std::vector<ResultView> build_result_views(std::string_view text, std::string_view availability,
                                           std::optional<std::string_view> reason);

// What the admission reads of the turn besides the result.
struct ResultAdmissionContext {
  // The session database; null: the process-wide one.
  std::shared_ptr<core::session::SessionDB> session_db;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  bool incognito = false;
  // Set for turns whose results must never be stored (copied from the agent).
  bool ephemeral = false;
  // The turn's durability sink: its run id and attempt number place the occurrence; null
  // makes the admission ephemeral.
  core::chat_engine::TurnDurabilitySink* sink = nullptr;
};

// Admits one result (see the file comment). The admitted result's candidates are the views'
// texts, smallest first; its model text is the 16,384-byte bounded text.
AdmittedToolResult admit_effective_tool_result(const ResultAdmissionContext& context,
                                               const ToolResultAdmissionRequest& request);

// The settlement hook that admits through admit_effective_tool_result.
ToolResultAdmitter tool_result_admitter(ResultAdmissionContext context);

// "tg_" + 24 digits of audit_fingerprint("tool-result-group", "<run id>:<attempt>:<round>"):
// one id for all results of a round of one attempt of one run.
std::string tool_result_group_id(std::string_view run_id, std::uint32_t attempt, std::uint32_t round);

}  // namespace ov::agent_runtime::streaming_loop
