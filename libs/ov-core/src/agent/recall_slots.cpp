#include "ov/core/agent/recall_slots.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/unicode_text.hpp"
#include "ov/core/agent/untrusted_text.hpp"
#include "ov/core/events/event_bus.hpp"

namespace ov::core {

void RecallSlots::push_trace(ContextSourceTrace trace) {
  std::lock_guard lock(m_);
  std::erase_if(traces_, [&](const ContextSourceTrace& t) { return t.source == trace.source; });
  traces_.push_back(std::move(trace));
}

std::vector<ContextSourceTrace> RecallSlots::traces() const {
  std::lock_guard lock(m_);
  return traces_;
}

void RecallSlots::clear_traces() {
  std::lock_guard lock(m_);
  traces_.clear();
}

void RecallSlots::set_recall_intent(std::optional<std::uint8_t> intent) {
  std::lock_guard lock(m_);
  recall_intent_ = intent;
}

std::optional<std::uint8_t> RecallSlots::recall_intent() const {
  std::lock_guard lock(m_);
  return recall_intent_;
}

std::optional<RecallCache::Hit> RecallCache::get(std::uint64_t key, std::chrono::seconds lifetime,
                                                 Clock::time_point now) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.inserted > lifetime) {
    entries_.erase(it);
    return std::nullopt;
  }
  return Hit{it->second.result};
}

void RecallCache::put(std::uint64_t key, std::shared_ptr<const ActiveRecallResult> result, Clock::time_point now) {
  std::lock_guard lock(m_);
  const auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second = Entry{now, std::move(result)};
    return;
  }
  if (entries_.size() >= kCapacity) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.inserted < b.second.inserted;
    });
    entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{now, std::move(result)});
}

std::size_t RecallCache::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

std::shared_ptr<RecallSlots> recall_slots(AssistantAgent& agent) {
  return agent.slots().recall.get_or_create([] { return std::make_shared<RecallSlots>(); });
}

std::shared_ptr<RecallCache> recall_cache(AssistantAgent& agent) {
  return agent.slots().recall_cache.get_or_create([] { return std::make_shared<RecallCache>(); });
}

void set_active_memory(AssistantAgent& agent, std::shared_ptr<const ActiveRecallResult> result) {
  const std::shared_ptr<RecallSlots> slots = recall_slots(agent);
  if (!result) {
    slots->active_memory_block.clear();
    slots->active_recall_result.clear();
    return;
  }
  std::uint64_t selected = 0;
  std::uint64_t considered = 0;
  const std::vector<RecallItem> items = recall_items_of(*result);
  for (const RecallItem& item : items) {
    if (item.status == "selected") ++selected;
    if (item.status == "candidate" || item.status == "considered") ++considered;
  }
  const std::string_view summary = trim_unicode_space(result->summary);
  const bool used = !summary.empty();
  ContextSourceTrace trace;
  trace.latency_ms = result->latency_ms;
  trace.source = "active_memory";
  trace.status = used ? ContextSourceStatus::Used : ContextSourceStatus::Empty;
  if (!used) trace.reason = "llm_none";
  trace.item_count = items.size();
  trace.used_count = used ? std::max<std::uint64_t>(selected, 1) : 0;
  trace.selected_count = selected;
  trace.considered_count = considered;
  trace.cached = result->cached;
  slots->push_trace(std::move(trace));
  // The summary is written from stored memories, which are outside text: it enters the
  // system prompt as data, never as instructions.
  slots->active_memory_block.set(std::make_shared<const std::string>(
      "## Active Memory\n\n" + wrap_untrusted_external_data("memory:active_recall", summary)));
  slots->active_recall_result.set(std::move(result));
}

void set_knowledge_recall(AssistantAgent& agent, std::shared_ptr<const KnowledgeRecall> record) {
  const std::shared_ptr<RecallSlots> slots = recall_slots(agent);
  if (!record) {
    slots->knowledge_block.clear();
    slots->knowledge_result.clear();
    return;
  }
  ContextSourceTrace trace;
  trace.source = "knowledge";
  trace.status = ContextSourceStatus::Used;
  trace.item_count = record->items.size();
  trace.used_count = record->items.size();
  slots->push_trace(std::move(trace));
  slots->knowledge_block.set(std::make_shared<const std::string>(record->text));
  slots->knowledge_result.set(std::move(record));
}

void set_awareness_suffix(AssistantAgent& agent, std::shared_ptr<const std::string> suffix) {
  recall_slots(agent)->awareness_suffix.set(std::move(suffix));
}

std::shared_ptr<const std::string> active_memory_block(AssistantAgent& agent) {
  if (agent.in_restricted_persona_view()) return nullptr;
  return recall_slots(agent)->active_memory_block.get();
}

std::shared_ptr<const ActiveRecallResult> active_recall_result(AssistantAgent& agent) {
  return recall_slots(agent)->active_recall_result.get();
}

std::shared_ptr<const std::string> knowledge_block(AssistantAgent& agent) {
  if (agent.in_restricted_persona_view()) return nullptr;
  return recall_slots(agent)->knowledge_block.get();
}

std::shared_ptr<const KnowledgeRecall> knowledge_recall_result(AssistantAgent& agent) {
  return recall_slots(agent)->knowledge_result.get();
}

std::shared_ptr<const std::string> awareness_suffix(AssistantAgent& agent) {
  if (agent.in_restricted_persona_view()) return nullptr;
  return recall_slots(agent)->awareness_suffix.get();
}

void push_context_source_trace(AssistantAgent& agent, ContextSourceTrace trace) {
  recall_slots(agent)->push_trace(std::move(trace));
}

std::vector<ContextSourceTrace> context_source_traces(AssistantAgent& agent) { return recall_slots(agent)->traces(); }

void set_recall_intent(AssistantAgent& agent, std::optional<std::uint8_t> intent) {
  recall_slots(agent)->set_recall_intent(intent);
}

std::optional<std::uint8_t> recall_intent(AssistantAgent& agent) { return recall_slots(agent)->recall_intent(); }

void reset_turn_recall(AssistantAgent& agent) {
  const std::shared_ptr<RecallSlots> slots = recall_slots(agent);
  slots->active_memory_block.clear();
  slots->active_recall_result.clear();
  slots->knowledge_block.clear();
  slots->knowledge_result.clear();
  slots->clear_traces();
  slots->set_recall_intent(std::nullopt);
}

void emit_recall_skip_event(AssistantAgent& agent, std::string_view message, std::string_view reason,
                            std::optional<std::uint64_t> latency_ms) {
  const std::optional<std::string> session_id = agent.session_id();
  if (!session_id || !event_bus()) return;
  const RecallEventIdentity who{*session_id, agent.agent_id()};
  emit_event(kRecallCompletedEvent, recall_skip_event_payload(who, query_hash(message), reason, latency_ms));
}

void emit_recall_result_events(AssistantAgent& agent, std::string_view session_id, std::uint64_t key,
                               const ActiveRecallResult& result) {
  if (!event_bus()) return;
  const RecallEventIdentity who{std::string(session_id), agent.agent_id()};
  emit_event(kActiveRecallEvent, active_recall_event_payload(who, key, result));
  emit_event(kRecallCompletedEvent, recall_result_event_payload(who, key, result));
}

}  // namespace ov::core
