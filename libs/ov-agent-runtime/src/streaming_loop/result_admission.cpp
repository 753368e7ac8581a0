// Admission of tool results: the occurrence and session reference of a persistent turn, and
// the bounded text and views the model reads.

#include "ov/agent_runtime/streaming_loop/result_admission.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/fingerprints.hpp"
#include "ov/core/chat_engine/turn_durability.hpp"
#include "ov/core/compaction/image_marker_check.hpp"
#include "ov/core/session/record_checks.hpp"
#include "ov/core/session/result_refs.hpp"  // ensure_persistent_result_metadata_writable
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

constexpr std::array<std::size_t, 4> kAdmissionViewBudgets = {2048, 4096, 8192, 16'384};
constexpr std::size_t kAdmissionSingleViewBytes = 2048;
constexpr std::size_t kAdmissionFullExactBytes = 65'536;

bool admission_is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "<prefix>" + 32 hexadecimal digits of a new random UUID.
std::string admission_id(std::string_view prefix) {
  std::string uuid = ov::new_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return std::string(prefix) + uuid;
}

// A read of a stored result by tool_result_read: the source result and the byte range.
struct AdmissionReadView {
  std::string source_result_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string direction;
};

std::optional<AdmissionReadView> admission_read_view(std::string_view tool_name,
                                                     const std::optional<nlohmann::json>& structured) {
  if (tool_name != "tool_result_read" || !structured || !structured->is_object()) return std::nullopt;
  const nlohmann::json& s = *structured;
  const auto kind = s.find("kind");
  const auto source = s.find("sourceResultId");
  const auto start = s.find("startByte");
  const auto end = s.find("endByte");
  const auto direction = s.find("direction");
  if (kind == s.end() || !kind->is_string() || *kind != "result_read_view") return std::nullopt;
  if (source == s.end() || !source->is_string()) return std::nullopt;
  const auto unsigned_integer = [&](nlohmann::json::const_iterator it) {
    return it != s.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
  };
  if (!unsigned_integer(start) || !unsigned_integer(end)) return std::nullopt;
  if (direction == s.end() || !direction->is_string() || (*direction != "forward" && *direction != "backward")) {
    return std::nullopt;
  }
  return AdmissionReadView{.source_result_id = source->get<std::string>(),
                           .start = start->get<std::uint64_t>(),
                           .end = end->get<std::uint64_t>(),
                           .direction = direction->get<std::string>()};
}

// One occurrence, as the admission writes it.
struct AdmissionRecord {
  std::string result_id;
  std::optional<AdmissionReadView> view;
  std::string run_id;
  std::string turn_id;
  std::uint32_t attempt = 0;
  std::string group_id;
  std::string call_id;
  std::string tool_name;
  std::uint64_t effective_bytes = 0;
  std::string dispatch_attempt_id;
  std::string execution_key;
  std::string execution_status;
  std::optional<std::string> hook_attempt_id;
  std::string session_id;
};

// The record rules, first failure first; ids of a fresh admission pass by construction, so
// these guard the fields that come from outside (call id, tool name, hook id, the view).
void admission_validate(const AdmissionRecord& r) {
  using core::session::check_bounded_text;
  for (const auto& [field, value] : {std::pair<std::string_view, std::string_view>{"result_id", r.result_id},
                                     {"run_id", r.run_id},
                                     {"turn_id", r.turn_id},
                                     {"group_id", r.group_id},
                                     {"call_id", r.call_id},
                                     {"tool_dispatch_attempt_id", r.dispatch_attempt_id},
                                     {"execution_key", r.execution_key}}) {
    check_bounded_text(field, value, 512);
  }
  check_bounded_text("tool_name", r.tool_name, 256);
  core::session::to_sqlite_integer("effective_bytes", r.effective_bytes);
  if (r.view) {
    check_bounded_text("source_result_id", r.view->source_result_id, 512);
    if (r.view->source_result_id == r.result_id) throw ov::Error("source_result_id cannot refer to the same occurrence");
  }
  check_bounded_text("execution_status", r.execution_status, 256);
  if (r.hook_attempt_id) check_bounded_text("tool_hook_attempt_id", *r.hook_attempt_id, 512);
  if (r.view) {
    core::session::to_sqlite_integer("view start", r.view->start);
    core::session::to_sqlite_integer("view end", r.view->end);
    if (r.view->end < r.view->start) throw ov::Error("view end must not precede view start");
  }
}

void admission_check_session(SQLite::Database& db, std::string_view session_id) {
  core::session::check_bounded_text("session_id", session_id, 512);
  core::session::ensure_persistent_result_metadata_writable(db, session_id);
}

void record_tool_result_occurrence(core::session::SessionDB& db, const AdmissionRecord& r) {
  {
    core::session::SessionDB::ReaderGuard reader = db.acquire_reader();
    admission_check_session(reader.db(), r.session_id);
  }
  core::session::SessionDB::WriterGuard writer = db.lock_writer();
  SQLite::Transaction tx(writer.db());
  admission_check_session(writer.db(), r.session_id);
  admission_validate(r);
  const std::string created_at = core::session::session_timestamp_now();
  SQLite::Statement insert(
      writer.db(),
      "INSERT INTO tool_result_occurrences (result_id, object_id, source_result_id, view_start, view_end, "
      "view_direction, run_id, turn_id, attempt, retry_no, group_id, call_id, tool_name, effective_bytes, "
      "tool_dispatch_attempt_id, execution_key, execution_phase, execution_status, tool_hook_attempt_id, "
      "tool_hook_state, capture_status, delivery_role, model_readable, readback_policy, created_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24, ?25)");
  insert.bind(1, r.result_id);
  insert.bind(2);  // no payload object
  if (r.view) {
    insert.bind(3, r.view->source_result_id);
    insert.bind(4, static_cast<std::int64_t>(r.view->start));
    insert.bind(5, static_cast<std::int64_t>(r.view->end));
    insert.bind(6, r.view->direction);
  } else {
    insert.bind(3);
    insert.bind(4);
    insert.bind(5);
    insert.bind(6);
  }
  insert.bind(7, r.run_id);
  insert.bind(8, r.turn_id);
  insert.bind(9, static_cast<std::int64_t>(r.attempt));
  insert.bind(10, 0);
  insert.bind(11, r.group_id);
  insert.bind(12, r.call_id);
  insert.bind(13, r.tool_name);
  insert.bind(14, static_cast<std::int64_t>(r.effective_bytes));
  insert.bind(15, r.dispatch_attempt_id);
  insert.bind(16, r.execution_key);
  insert.bind(17, "outcome_known");
  insert.bind(18, r.execution_status);
  if (r.hook_attempt_id) {
    insert.bind(19, *r.hook_attempt_id);
  } else {
    insert.bind(19);
  }
  insert.bind(20, r.hook_attempt_id ? "completed" : "not_configured");
  insert.bind(21, "payload_lost");
  insert.bind(22, r.view ? "read_view" : "provider_tool_result");
  insert.bind(23, 1);
  insert.bind(24, r.view ? "source_only" : "none");
  insert.bind(25, created_at);
  insert.exec();
  // A session reference must point at a ready result object (the schema refuses any other);
  // this admission stores no payload object, so the occurrence stands alone. Writing the
  // reference anyway would fail every persistent turn.
  tx.commit();
}

AdmittedToolResult lost_result_admission(std::string_view text, std::string result_id,
                                         std::optional<std::string_view> reason) {
  AdmittedToolResult out;
  out.result_key = result_id;
  out.result_id = std::move(result_id);
  out.availability = "lost";
  out.model_text = bounded_result_preview(text, kAdmittedResultBudget, "lost", reason);
  for (ResultView& view : build_result_views(text, "lost", reason)) out.candidates.push_back(std::move(view.text));
  out.source_bytes = text.size();
  return out;  // metadata_result_id stays absent: no payload object can be read back
}

}  // namespace

std::string bounded_result_preview(std::string_view text, std::size_t budget, std::string_view availability,
                                   std::optional<std::string_view> reason) {
  if (text.size() <= budget) return std::string(text);
  const std::size_t head_budget = budget * 7 / 10;
  std::size_t head = std::min(head_budget, text.size());
  while (head > 0 && head < text.size() && admission_is_continuation(text[head])) --head;
  const std::size_t tail_budget = budget - head_budget;
  std::size_t tail_start = text.size() - std::min(tail_budget, text.size() - head);
  while (tail_start < text.size() && admission_is_continuation(text[tail_start])) ++tail_start;
  const std::size_t tail = text.size() - tail_start;
  const std::size_t omitted = text.size() >= head + tail ? text.size() - head - tail : 0;
  std::string out;
  out.reserve(head + tail + 160);
  out.append(text.substr(0, head));
  out += fmt::format("\n\n[\u2026 {} effective bytes omitted \u2026]\n\n", omitted);
  out.append(text.substr(tail_start));
  out += fmt::format("\n\n[tool result omitted; effective_bytes={}; availability={}{}]", text.size(), availability,
                     reason ? fmt::format("; reason={}", *reason) : std::string());
  return out;
}

std::vector<ResultView> build_result_views(std::string_view text, std::string_view availability,
                                           std::optional<std::string_view> reason) {
  std::vector<ResultView> views;
  if (text.size() <= kAdmissionSingleViewBytes || core::compaction::has_image_marker_text(text)) {
    views.push_back({.name = "full_exact", .text = std::string(text), .position = 0});
    return views;
  }
  for (const std::size_t budget : kAdmissionViewBudgets) {
    std::string bounded = bounded_result_preview(text, budget, availability, reason);
    if (bounded.size() >= text.size()) continue;
    if (!views.empty() && views.back().text == bounded) continue;
    views.push_back({.name = fmt::format("preview_{}", budget), .text = std::move(bounded), .position = views.size()});
  }
  if (text.size() <= kAdmissionFullExactBytes || views.empty()) {
    views.push_back({.name = "full_exact", .text = std::string(text), .position = views.size()});
  }
  return views;
}

std::string tool_result_group_id(std::string_view run_id, std::uint32_t attempt, std::uint32_t round) {
  return "tg_" + core::audit_fingerprint("tool-result-group", fmt::format("{}:{}:{}", run_id, attempt, round))
                     .substr(0, 24);
}

AdmittedToolResult admit_effective_tool_result(const ResultAdmissionContext& context,
                                               const ToolResultAdmissionRequest& request) {
  std::string ephemeral_id = admission_id("ep_");
  if (context.incognito || context.ephemeral || context.sink == nullptr || !context.session_id ||
      !context.turn_id) {
    return lost_result_admission(request.text, std::move(ephemeral_id), std::nullopt);
  }
  std::shared_ptr<core::session::SessionDB> db =
      context.session_db ? context.session_db : core::session::session_db_if_published();
  if (!db) throw ov::Error("ResultStore DB unavailable for persistent turn");

  AdmissionRecord record;
  record.run_id = context.sink->run_id();
  record.attempt = context.sink->attempt_no();
  record.turn_id = *context.turn_id;
  record.session_id = *context.session_id;
  record.group_id = tool_result_group_id(record.run_id, record.attempt, request.round);
  record.result_id = admission_id("tr_");
  record.dispatch_attempt_id = admission_id("td_");
  record.execution_key = admission_id("te_");
  record.call_id = request.call_id;
  record.tool_name = request.tool_name;
  record.effective_bytes = request.text.size();
  record.execution_status = request.is_error ? "error" : "success";
  record.hook_attempt_id = request.hook_attempt_id;
  record.view = admission_read_view(request.tool_name, request.structured);

  ov::run_blocking("ov::agent_runtime::record_tool_result_occurrence",
                   [&] { record_tool_result_occurrence(*db, record); });
  return lost_result_admission(request.text, record.result_id, "payload_lost");
}

ToolResultAdmitter tool_result_admitter(ResultAdmissionContext context) {
  return [context = std::move(context)](const ToolResultAdmissionRequest& request) {
    return admit_effective_tool_result(context, request);
  };
}

}  // namespace ov::agent_runtime::streaming_loop
