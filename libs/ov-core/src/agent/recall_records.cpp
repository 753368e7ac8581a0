#include "ov/core/agent/recall_records.hpp"

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/siphash.hpp"
#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"

namespace ov::core {

namespace {

constexpr std::size_t kRecallPreviewBytes = 180;

ContextSourceTrace recall_trace_with(ContextSourceStatus status, std::string source, std::string reason,
                                     std::optional<std::uint64_t> latency_ms, std::uint64_t considered_count) {
  ContextSourceTrace trace;
  trace.latency_ms = latency_ms;
  trace.source = std::move(source);
  trace.status = status;
  trace.reason = std::move(reason);
  trace.considered_count = considered_count;
  return trace;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RecallCandidate& value) {
  out = nlohmann::ordered_json::object();
  out["kind"] = value.kind;
  out["id"] = value.id;
  out["sourceType"] = value.source_type;
  out["scope"] = value.scope;
  out["preview"] = value.preview;
  if (value.score) out["score"] = ov::json::widen_float(*value.score);
  if (value.confidence) out["confidence"] = ov::json::widen_float(*value.confidence);
  if (value.salience) out["salience"] = ov::json::widen_float(*value.salience);
}

void to_json(nlohmann::ordered_json& out, const ActiveRecallResult& value) {
  out = nlohmann::ordered_json::object();
  out["summary"] = value.summary;
  out["mode"] = value.mode;
  if (value.selected) to_json(out["selected"], *value.selected);
  if (!value.selected_candidates.empty()) {
    auto& list = out["selectedCandidates"] = nlohmann::ordered_json::array();
    for (const RecallCandidate& c : value.selected_candidates) to_json(list.emplace_back(), c);
  }
  auto& list = out["candidates"] = nlohmann::ordered_json::array();
  for (const RecallCandidate& c : value.candidates) to_json(list.emplace_back(), c);
  out["totalCandidates"] = value.total_candidates;
  if (value.latency_ms) out["latencyMs"] = *value.latency_ms;
  out["cached"] = value.cached;
}

std::string recall_preview(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return std::string(truncate_at_char_boundary(trim_unicode_space(first), kRecallPreviewBytes));
}

std::string_view to_string(RecallSkipReason value) {
  switch (value) {
    case RecallSkipReason::EmptyQuery: return "empty_query";
    case RecallSkipReason::Incognito: return "incognito";
    case RecallSkipReason::MemoryOff: return "memory_off";
    case RecallSkipReason::RecallOff: return "recall_off";
    case RecallSkipReason::NoCandidates: return "no_candidates";
    case RecallSkipReason::BudgetEmpty: return "budget_empty";
    case RecallSkipReason::RuntimeUnavailable: return "runtime_unavailable";
  }
  return "runtime_unavailable";
}

std::string_view to_string(ContextSourceStatus value) {
  switch (value) {
    case ContextSourceStatus::Used: return "used";
    case ContextSourceStatus::Candidate: return "candidate";
    case ContextSourceStatus::Empty: return "empty";
    case ContextSourceStatus::Skipped: return "skipped";
    case ContextSourceStatus::Disabled: return "disabled";
  }
  return "empty";
}

ContextSourceStatus trace_status_of(RecallSkipReason value) {
  switch (value) {
    case RecallSkipReason::EmptyQuery:
    case RecallSkipReason::NoCandidates:
    case RecallSkipReason::BudgetEmpty:
      return ContextSourceStatus::Empty;
    default:
      return ContextSourceStatus::Disabled;
  }
}

ContextSourceTrace ContextSourceTrace::empty(std::string source, std::string reason,
                                             std::optional<std::uint64_t> latency_ms, std::uint64_t considered_count) {
  return recall_trace_with(ContextSourceStatus::Empty, std::move(source), std::move(reason), latency_ms,
                           considered_count);
}

ContextSourceTrace ContextSourceTrace::skipped(std::string source, std::string reason,
                                               std::optional<std::uint64_t> latency_ms, std::uint64_t considered_count) {
  return recall_trace_with(ContextSourceStatus::Skipped, std::move(source), std::move(reason), latency_ms,
                           considered_count);
}

ContextSourceTrace ContextSourceTrace::disabled(std::string source, std::string reason,
                                                std::optional<std::uint64_t> latency_ms,
                                                std::uint64_t considered_count) {
  return recall_trace_with(ContextSourceStatus::Disabled, std::move(source), std::move(reason), latency_ms,
                           considered_count);
}

std::string recall_item_source(std::string_view candidate_kind) {
  if (candidate_kind == "profile") return "profile";
  if (candidate_kind == "procedure" || candidate_kind == "episode") return "experience";
  if (candidate_kind == "graph") return "graph";
  return "active_memory";
}

std::vector<RecallItem> recall_items_of(const ActiveRecallResult& result) {
  std::vector<RecallItem> items;
  std::vector<const RecallCandidate*> selected;
  for (const RecallCandidate& c : result.selected_candidates) selected.push_back(&c);
  if (selected.empty() && result.selected) selected.push_back(&*result.selected);
  for (const RecallCandidate* c : selected) items.push_back({recall_item_source(c->kind), "selected", *c});
  for (const RecallCandidate& c : result.candidates) {
    bool already = false;
    for (const RecallCandidate* s : selected) already = already || (s->kind == c.kind && s->id == c.id);
    if (!already) items.push_back({recall_item_source(c.kind), "candidate", c});
  }
  return items;
}

void extend_recall_items(std::vector<RecallItem>& list, std::vector<RecallItem>&& items) {
  list.insert(list.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  items.clear();
}

std::uint64_t query_hash(std::string_view text) {
  SipHasher13 hasher;
  hasher.write_str(to_lower_unicode(trim_unicode_space(text)));
  return hasher.finish();
}

std::string recall_key_hex(std::uint64_t key) { return fmt::format("{:016x}", key); }

nlohmann::json recall_skip_event_payload(const RecallEventIdentity& who, std::uint64_t query_key,
                                         std::string_view reason, std::optional<std::uint64_t> latency_ms) {
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = who.session_id;
  payload["agentId"] = who.agent_id;
  payload["queryHash"] = recall_key_hex(query_key);
  payload["mode"] = "skip";
  payload["cached"] = false;
  payload["candidateCount"] = 0;
  payload["selectedCount"] = 0;
  payload["sourceCounts"] = nlohmann::json::object();
  payload["latencyMs"] = latency_ms ? nlohmann::json(*latency_ms) : nlohmann::json(nullptr);
  payload["skipReason"] = std::string(reason);
  return payload;
}

nlohmann::json recall_result_event_payload(const RecallEventIdentity& who, std::uint64_t key,
                                           const ActiveRecallResult& result) {
  std::map<std::string, std::uint64_t> by_kind;
  for (const RecallCandidate& c : result.candidates) ++by_kind[c.kind];
  std::uint64_t selected = result.selected_candidates.size();
  if (selected == 0 && result.selected) selected = 1;
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = who.session_id;
  payload["agentId"] = who.agent_id;
  payload["queryHash"] = recall_key_hex(key);
  payload["mode"] = result.mode;
  payload["cached"] = result.cached;
  payload["candidateCount"] = result.total_candidates;
  payload["selectedCount"] = selected;
  payload["sourceCounts"] = nlohmann::json::object();
  for (const auto& [kind, count] : by_kind) payload["sourceCounts"][kind] = count;
  payload["latencyMs"] = result.latency_ms ? nlohmann::json(*result.latency_ms) : nlohmann::json(nullptr);
  return payload;
}

nlohmann::json active_recall_event_payload(const RecallEventIdentity& who, std::uint64_t key,
                                           const ActiveRecallResult& result) {
  nlohmann::ordered_json recall;
  to_json(recall, result);
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = who.session_id;
  payload["agentId"] = who.agent_id;
  payload["queryHash"] = recall_key_hex(key);
  // Event payloads are free-form values: the record's keys are sorted like every other key.
  payload["recall"] = nlohmann::json::parse(recall.dump());
  return payload;
}

}  // namespace ov::core
