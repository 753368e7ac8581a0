#include "ov/core/agent/active_recall.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/memory_settings.hpp"
#include "ov/core/agent/recall_slots.hpp"
#include "ov/core/agent/retrieval_planner.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/agent/untrusted_text.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/memory/memory_runtimes.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::core {

const std::string_view kActiveMemoryPromptTemplate =
    "You are a memory retrieval assistant for the user's assistant agent.\n"
    "Given the user's latest message and a shortlist of candidate memories, choose at most ONE candidate and "
    "summarize why it is useful for the next reply.\n"
    "\n"
    "Rules:\n"
    "- Return ONLY JSON: {\"selected\": <candidate number or null>, \"summary\": \"...\"}\n"
    "- `summary` max {max_chars} characters; no bullets, no XML tags\n"
    "- Focus on user preferences, project facts, or explicit standing instructions\n"
    "- Skip trivial recalls already implied by the message\n"
    "- If none of the candidates meaningfully helps, return {\"selected\": null, \"summary\": \"NONE\"}\n"
    "\n"
    "Candidate memories (top matches from local store):\n"
    "{candidates}\n"
    "\n"
    "User's latest message:\n"
    "{user_msg}\n";

namespace {

using RecallClock = std::chrono::steady_clock;

constexpr std::string_view kActiveMemorySource = "active_memory";
constexpr std::chrono::milliseconds kRecallPermitWait{100};
constexpr std::chrono::milliseconds kActiveMemorySearchLimit{2000};
constexpr std::size_t kActiveMemoryContentBytes = 500;

std::uint64_t recall_elapsed_ms(RecallClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(RecallClock::now() - start).count());
}

std::chrono::milliseconds recall_at_least_1ms(std::uint64_t ms) {
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

std::chrono::seconds recall_at_least_1s(std::uint64_t secs) {
  return std::chrono::seconds(std::max<std::uint64_t>(secs, 1));
}

// A skip: the trace pushed, the block and the result emptied.
void recall_skip(AssistantAgent& agent, ContextSourceTrace trace) {
  push_context_source_trace(agent, std::move(trace));
  set_active_memory(agent, nullptr);
}

// A result served from the cache: marked cached, without latency, published without a new
// cache entry.
void recall_publish_cached(AssistantAgent& agent, const std::string& session_id, std::uint64_t key,
                           const ActiveRecallResult& hit) {
  auto result = std::make_shared<ActiveRecallResult>(hit);
  result->cached = true;
  result->latency_ms.reset();
  emit_recall_result_events(agent, session_id, key, *result);
  set_active_memory(agent, std::move(result));
}

// The answer of one model call with a deadline.
struct RecallModelAnswer {
  enum class Kind { Text, TimedOut, Failed } kind = Kind::Failed;
  std::string text;  // the answer, or the error text
};

// Asks the agent's model through its side query, waiting at most `deadline`. Past the
// deadline the call is cancelled and its answer, should one still come, is dropped.
RecallModelAnswer recall_model_call(AssistantAgent& agent, std::string prompt, std::uint32_t max_tokens,
                                    std::chrono::milliseconds deadline) {
  std::shared_ptr<AssistantAgent> owner;
  try {
    owner = agent.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return {RecallModelAnswer::Kind::Failed, "agent is not shared"};
  }
  std::stop_source cancel;
  std::future<std::string> answer;
  try {
    answer = ov::rt::runtime().spawn_blocking(
        "ov::core::run_active_memory_recall::side_query",
        [owner, prompt = std::move(prompt), max_tokens, token = cancel.get_token()] {
          return side_query(*owner, prompt, max_tokens, token).text;
        });
  } catch (const std::exception& e) {
    return {RecallModelAnswer::Kind::Failed, e.what()};
  }
  if (answer.wait_for(deadline) == std::future_status::timeout) {
    cancel.request_stop();  // the side query records the call as abandoned by its caller
    return {RecallModelAnswer::Kind::TimedOut, {}};
  }
  try {
    return {RecallModelAnswer::Kind::Text, answer.get()};
  } catch (const std::exception& e) {
    return {RecallModelAnswer::Kind::Failed, e.what()};
  }
}

// Whether the session uses memories. A session without id is judged by the later gates; a
// lookup that cannot be made or fails counts as "no", so memory never leaks into a session
// whose policy could not be read.
bool recall_session_uses_memories(AssistantAgent& agent, const std::optional<std::string>& session_id) {
  if (!session_id) return true;
  try {
    std::shared_ptr<session::SessionDB> db = agent.session_db();
    if (!db) db = session::session_db();
    return ov::run_blocking("ov::core::run_active_memory_recall::session_memory_policy",
                            [&] { return resolve_session_memory_policy(*db, *session_id).use_memories; });
  } catch (const std::exception& e) {
    OV_LOG_WARN("agent", "active_memory", "session memory policy unavailable for {}: {}", *session_id, e.what());
    return false;
  }
}

std::shared_ptr<session::SessionDB> recall_session_db(AssistantAgent& agent) {
  std::shared_ptr<session::SessionDB> db = agent.session_db();
  if (db) return db;
  try {
    return session::session_db();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool recall_is_none_answer(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  return lower == "none" || lower == "none.";
}

// ---------------------------------------------------------------------------------------
// Dynamic recall

struct RecallRerankSettings {
  bool on = false;
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_chars = 0;
  std::uint32_t budget_tokens = 0;
  std::uint64_t cache_ttl_secs = 0;
};

RecallRerankSettings recall_rerank_settings(const MemoryRuntimeConfig& memory, const MemoryConfig& agent_memory) {
  const DeepRecallRuntimeConfig& deep = memory.deep_recall;
  const ActiveMemoryConfig& active = agent_memory.active_memory;
  if (deep.enabled || memory.recall.mode == MemoryRecallMode::Deep) {
    return {true, deep.timeout_ms, deep.max_chars, deep.budget_tokens, deep.cache_ttl_secs};
  }
  return {active.enabled, active.timeout_ms, active.max_chars, active.budget_tokens,
          active.enabled ? active.cache_ttl_secs : deep.cache_ttl_secs};
}

void run_dynamic_recall(AssistantAgent& agent, std::string_view message, const AppConfig& config) {
  const MemoryRuntimeConfig& memory = config.memory;
  const std::shared_ptr<const MemoryConfig> settings = agent_memory_settings(agent);
  const std::string source(kActiveMemorySource);

  if (agent.is_incognito()) {
    return recall_skip(agent, ContextSourceTrace::disabled(source, "incognito"));
  }
  const bool agent_recall = settings && settings->enabled && settings->active_memory.enabled;
  if (!memory.recall.enabled && !agent_recall) {
    const RecallSkipReason code = memory.enabled ? RecallSkipReason::RecallOff : RecallSkipReason::MemoryOff;
    return recall_skip(agent, ContextSourceTrace::disabled(source, std::string(to_string(code))));
  }
  if (!memory.enabled) {
    return recall_skip(agent, ContextSourceTrace::disabled(source, "memory_off"));
  }
  if (to_lower_unicode(trim_non_alphanumeric(message)).empty()) {
    recall_skip(agent, ContextSourceTrace::empty(source, "empty_query"));
    return emit_recall_skip_event(agent, message, "empty_query", std::nullopt);
  }
  const auto intent = static_cast<std::uint8_t>(classify_recall_intent(message));
  if (!settings) {
    recall_skip(agent, ContextSourceTrace::skipped(source, "agent_config_unavailable"));
    return emit_recall_skip_event(agent, message, "agent_config_unavailable", std::nullopt);
  }
  if (!settings->enabled) {
    recall_skip(agent, ContextSourceTrace::disabled(source, "agent_memory_off"));
    return emit_recall_skip_event(agent, message, "agent_memory_off", std::nullopt);
  }
  const std::optional<std::string> session_id = agent.session_id();
  if (!session_id) {
    return recall_skip(agent, ContextSourceTrace::skipped(source, "no_session"));
  }

  const std::string query(trim_unicode_space(message));
  const RecallRerankSettings rerank = recall_rerank_settings(memory, *settings);
  const std::string fingerprint = recall_config_fingerprint(memory.recall, memory.deep_recall, settings->active_memory);
  const std::string agent_id = agent.agent_id();
  const std::uint64_t key =
      query_hash(fmt::format("v2-fast:{}:{}:{}:{}", *session_id, agent_id, fingerprint, query));
  const std::shared_ptr<RecallCache> cache = recall_cache(agent);

  if (const std::optional<RecallCache::Hit> hit = cache->get(key, recall_at_least_1s(rerank.cache_ttl_secs))) {
    if (hit->result) return recall_publish_cached(agent, *session_id, key, *hit->result);
    ContextSourceTrace trace = ContextSourceTrace::empty(source, "no_candidates");
    trace.cached = true;
    recall_skip(agent, std::move(trace));
    return emit_recall_skip_event(agent, message, "no_candidates", std::nullopt);
  }

  std::optional<ov::Semaphore::Permit> permit = memory_retrieval_gate().acquire_for(1, kRecallPermitWait);
  if (!permit) {
    recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_busy"));
    return emit_recall_skip_event(agent, message, "retrieval_busy", std::nullopt);
  }

  const RecallClock::time_point start = RecallClock::now();
  FastRecallRequest request;
  request.agent_id = agent_id;
  request.session_id = *session_id;
  request.db = recall_session_db(agent);
  request.shared = settings->shared;
  request.procedure_memory = settings->procedure_memory;
  request.graph_memory = settings->graph_memory;
  request.recall = memory.recall;
  request.query = query;
  request.intent = intent;
  const std::chrono::milliseconds deadline = recall_at_least_1ms(memory.recall.timeout_ms);
  std::future<FastRecallOutcome> task;
  try {
    task = ov::rt::runtime().spawn_blocking(
        "ov::core::run_active_memory_recall::fast_recall",
        [request = std::move(request), permit = std::move(*permit)]() mutable -> FastRecallOutcome {
          const auto release = std::move(permit);  // held until the task ends
          const std::shared_ptr<MemoryRetrievalRuntime> runtime = memory_retrieval_runtime();
          if (!runtime) return RecallSkipReason::RuntimeUnavailable;
          return runtime->fast_recall(request);
        });
  } catch (const std::exception&) {
    const std::uint64_t elapsed = recall_elapsed_ms(start);
    recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_error", elapsed));
    return emit_recall_skip_event(agent, message, "retrieval_error", elapsed);
  }
  if (task.wait_for(deadline) == std::future_status::timeout) {
    const auto latency = static_cast<std::uint64_t>(deadline.count());
    recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_timeout", latency));
    return emit_recall_skip_event(agent, message, "retrieval_timeout", latency);
  }
  FastRecallOutcome outcome;
  try {
    outcome = task.get();
  } catch (const std::exception&) {
    const std::uint64_t elapsed = recall_elapsed_ms(start);
    recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_error", elapsed));
    return emit_recall_skip_event(agent, message, "retrieval_error", elapsed);
  }
  if (const RecallSkipReason* code = std::get_if<RecallSkipReason>(&outcome)) {
    cache->put(key, nullptr);
    ContextSourceTrace trace;
    trace.source = source;
    trace.status = trace_status_of(*code);
    trace.reason = std::string(to_string(*code));
    recall_skip(agent, std::move(trace));
    return emit_recall_skip_event(agent, message, to_string(*code), std::nullopt);
  }
  auto result = std::make_shared<ActiveRecallResult>(std::get<ActiveRecallResult>(std::move(outcome)));

  if (rerank.on) {
    std::shared_ptr<MemoryRetrievalRuntime> runtime = memory_retrieval_runtime();
    const std::string prompt =
        runtime ? runtime->rerank_prompt(query, result->candidates, memory.recall.max_selected, rerank.max_chars)
                : std::string();
    std::optional<ActiveRecallResult> merged;
    bool keep_fast = false;
    // An empty prompt means there is nothing to ask: the runtime went away.
    if (!prompt.empty()) {
      const RecallModelAnswer answer =
          recall_model_call(agent, prompt, rerank.budget_tokens, recall_at_least_1ms(rerank.timeout_ms));
      if (answer.kind == RecallModelAnswer::Kind::TimedOut) {
        OV_LOG_WARN("agent", "memory_deep_recall", "deep rerank timed out after {}ms; using deterministic fast recall",
                    rerank.timeout_ms);
        keep_fast = true;
      } else if (answer.kind == RecallModelAnswer::Kind::Failed) {
        OV_LOG_WARN("agent", "memory_deep_recall", "deep rerank failed; using deterministic fast recall: {}",
                    answer.text);
        keep_fast = true;
      } else {
        runtime = memory_retrieval_runtime();
        if (runtime) {
          const std::optional<RerankSelection> selection = runtime->parse_rerank(
              answer.text, result->candidates.size(), memory.recall.max_selected, rerank.max_chars);
          if (!selection) {
            keep_fast = true;
          } else {
            merged = runtime->apply_rerank(*result, *selection, memory.recall.max_tokens);
          }
        }
      }
    }
    if (!keep_fast) {
      if (!merged) {
        cache->put(key, nullptr);
        recall_skip(agent, ContextSourceTrace::empty(source, "deep_none", std::nullopt, result->total_candidates));
        return emit_recall_skip_event(agent, message, "deep_none", std::nullopt);
      }
      *result = std::move(*merged);
    }
  }

  result->latency_ms = recall_elapsed_ms(start);
  result->cached = false;
  set_recall_intent(agent, intent);
  cache->put(key, result);
  emit_recall_result_events(agent, *session_id, key, *result);
  set_active_memory(agent, std::move(result));
}

// ---------------------------------------------------------------------------------------
// Agent active memory

struct ActiveMemoryFound {
  std::vector<MemoryHit> memories;
  std::vector<ClaimHit> claims;
};

std::string active_memory_tags(const std::vector<std::string>& tags) {
  if (tags.empty()) return {};
  std::string joined;
  for (const std::string& tag : tags) {
    if (!joined.empty()) joined += ',';
    joined += tag;
  }
  return " [tags: " + joined + "]";
}

std::string active_memory_claim_scope(const ClaimHit& claim) {
  if (claim.scope_type == "global") return "global";
  return claim.scope_type + ":" + claim.scope_id.value_or("?");
}

std::string active_memory_candidate_lines(const ActiveMemoryFound& found) {
  std::string lines;
  std::size_t number = 0;
  auto add = [&](const std::string& line) {
    if (!lines.empty()) lines += '\n';
    lines += line;
  };
  for (const MemoryHit& m : found.memories) {
    add(fmt::format("{:>2}. [memory:{}] ({}|{}) {}{}", ++number, m.id, m.type, memory_scope_key(m.scope),
                    truncate_at_char_boundary(m.content, kActiveMemoryContentBytes), active_memory_tags(m.tags)));
  }
  for (const ClaimHit& c : found.claims) {
    add(fmt::format("{:>2}. [claim:{}] (claim:{}|{}) {}{}", ++number, c.id, c.kind, active_memory_claim_scope(c),
                    truncate_at_char_boundary(c.text, kActiveMemoryContentBytes), active_memory_tags(c.tags)));
  }
  return lines.empty() ? "(none)" : lines;
}

std::vector<RecallCandidate> active_memory_candidates(const ActiveMemoryFound& found) {
  std::vector<RecallCandidate> candidates;
  for (const MemoryHit& m : found.memories) {
    candidates.push_back({"memory", std::to_string(m.id), m.type, memory_scope_key(m.scope), recall_preview(m.content),
                          m.score, std::nullopt, std::nullopt});
  }
  for (const ClaimHit& c : found.claims) {
    candidates.push_back({"claim", c.id, c.kind, active_memory_claim_scope(c), recall_preview(c.text), std::nullopt,
                          c.confidence, c.salience});
  }
  return candidates;
}

void run_agent_active_memory(AssistantAgent& agent, std::string_view message, const AppConfig& config) {
  const std::string source(kActiveMemorySource);
  if (agent.is_incognito()) return recall_skip(agent, ContextSourceTrace::disabled(source, "incognito"));
  if (!config.memory_extract.enabled) return recall_skip(agent, ContextSourceTrace::disabled(source, "memory_off"));
  const std::shared_ptr<const MemoryConfig> settings = agent_memory_settings(agent);
  if (!settings) return recall_skip(agent, ContextSourceTrace::skipped(source, "agent_config_unavailable"));
  const ActiveMemoryConfig& active = settings->active_memory;
  if (!settings->enabled || !active.enabled) return recall_skip(agent, ContextSourceTrace::disabled(source, "disabled"));
  const std::optional<std::string> session_id = agent.session_id();
  if (!session_id) return recall_skip(agent, ContextSourceTrace::skipped(source, "no_session"));
  const std::string query(trim_unicode_space(message));
  if (query.empty()) return push_context_source_trace(agent, ContextSourceTrace::empty(source, "empty_query"));

  const std::uint64_t key = query_hash(query);
  const std::shared_ptr<RecallCache> cache = recall_cache(agent);
  if (const std::optional<RecallCache::Hit> hit = cache->get(key, recall_at_least_1s(active.cache_ttl_secs))) {
    if (hit->result) return recall_publish_cached(agent, *session_id, key, *hit->result);
    ContextSourceTrace trace = ContextSourceTrace::empty(source, "no_candidates");
    trace.cached = true;
    return recall_skip(agent, std::move(trace));
  }

  std::optional<ov::Semaphore::Permit> permit = memory_retrieval_gate().acquire_for(1, kRecallPermitWait);
  if (!permit) return recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_busy"));

  const RecallClock::time_point start = RecallClock::now();
  std::future<ActiveMemoryFound> task;
  try {
    task = ov::rt::runtime().spawn_blocking(
        "ov::core::run_active_memory_recall::search",
        [db = recall_session_db(agent), session = *session_id, agent_id = agent.agent_id(), shared = settings->shared,
         limit = std::max<std::uint64_t>(active.candidate_limit, 1), claims = active.include_claims, query,
         permit = std::move(*permit)]() mutable {
          const auto release = std::move(permit);  // held until the search ends
          if (!db) throw ov::Error("Session DB not initialized");
          const std::vector<MemoryScope> scopes = recall_scopes(session, agent_id, shared, *db);
          ActiveMemoryFound found;
          found.memories = search_memories_by_scope(query, scopes, limit);
          if (claims) found.claims = search_claims_by_scope(query, scopes, limit);
          return found;
        });
  } catch (const std::exception&) {
    return recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_error"));
  }
  if (task.wait_for(kActiveMemorySearchLimit) == std::future_status::timeout) {
    return recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_timeout",
                                                          static_cast<std::uint64_t>(kActiveMemorySearchLimit.count())));
  }
  ActiveMemoryFound found;
  try {
    found = task.get();
  } catch (const std::exception&) {
    return recall_skip(agent, ContextSourceTrace::skipped(source, "retrieval_error"));
  }
  if (found.memories.empty() && found.claims.empty()) {
    cache->put(key, nullptr);
    return recall_skip(agent, ContextSourceTrace::empty(source, "no_candidates"));
  }

  std::vector<RecallCandidate> candidates = active_memory_candidates(found);
  const std::size_t count = candidates.size();
  // Stored memories are outside text: the model sees them as data, never as instructions.
  const std::string prompt = render_active_memory_prompt(
      active.max_chars, wrap_untrusted_external_data("memory:candidates", active_memory_candidate_lines(found)),
      query);
  const RecallModelAnswer answer =
      recall_model_call(agent, prompt, active.budget_tokens, std::chrono::milliseconds(active.timeout_ms));
  const std::uint64_t elapsed = recall_elapsed_ms(start);
  if (answer.kind != RecallModelAnswer::Kind::Text) {
    if (answer.kind == RecallModelAnswer::Kind::TimedOut) {
      OV_LOG_WARN("agent", "active_memory", "side_query timed out after {}ms ({} candidates)", active.timeout_ms, count);
    } else {
      OV_LOG_WARN("agent", "active_memory", "side_query failed: {} ({} candidates, {}ms)", answer.text, count, elapsed);
    }
    cache->put(key, nullptr);
    const char* reason = answer.kind == RecallModelAnswer::Kind::TimedOut ? "timeout" : "side_query_error";
    return recall_skip(agent, ContextSourceTrace::skipped(source, reason, elapsed));
  }
  const ActiveMemorySelection selection = parse_active_memory_selection(answer.text, active.max_chars);
  if (!selection.summary) {
    cache->put(key, nullptr);
    return recall_skip(agent, ContextSourceTrace::empty(source, "llm_none", elapsed, count));
  }

  auto result = std::make_shared<ActiveRecallResult>();
  result->summary = *selection.summary;
  result->mode = "deep";
  if (selection.index && *selection.index < count) result->selected = candidates[*selection.index];
  result->candidates = std::move(candidates);
  result->total_candidates = count;
  result->latency_ms = elapsed;
  result->cached = false;
  cache->put(key, result);
  OV_LOG_INFO("agent", "active_memory", "recalled (len={}) from {} candidates in {}ms", result->summary.size(), count,
              elapsed);
  emit_recall_result_events(agent, *session_id, key, *result);
  set_active_memory(agent, std::move(result));
}

}  // namespace

std::size_t memory_retrieval_gate_permits(unsigned parallelism) {
  if (parallelism == 0) return 4;
  return std::clamp<std::size_t>(parallelism, 4, 8);
}

ov::Semaphore& memory_retrieval_gate() {
  static ov::Semaphore gate(memory_retrieval_gate_permits(std::thread::hardware_concurrency()));
  return gate;
}

std::string render_active_memory_prompt(std::uint64_t max_chars, std::string_view candidates,
                                        std::string_view user_msg) {
  const std::string max_chars_text = std::to_string(max_chars);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{max_chars}", max_chars_text}, {"{candidates}", candidates}, {"{user_msg}", user_msg}};
  const std::string_view tpl = kActiveMemoryPromptTemplate;
  std::string out;
  out.reserve(tpl.size() + candidates.size() + user_msg.size());
  std::size_t at = 0;
  while (at < tpl.size()) {
    bool filled = false;
    if (tpl[at] == '{') {
      for (const auto& [placeholder, value] : fills) {
        if (tpl.substr(at, placeholder.size()) == placeholder) {
          out += value;
          at += placeholder.size();
          filled = true;
          break;
        }
      }
    }
    if (!filled) out += tpl[at++];
  }
  return out;
}

ActiveMemorySelection parse_active_memory_selection(std::string_view answer, std::uint64_t max_chars) {
  const std::string_view trimmed = trim_unicode_space(answer);
  if (trimmed.empty() || recall_is_none_answer(trimmed)) return {};
  const std::optional<std::string_view> slice = extract_json_slice(trimmed, '{');
  const nlohmann::json object =
      slice ? nlohmann::json::parse(*slice, nullptr, /*allow_exceptions=*/false) : nlohmann::json(nullptr);
  if (!slice || object.is_discarded() || !object.is_object()) {
    return {std::string(truncate_at_char_boundary(trimmed, max_chars)), std::nullopt};
  }
  std::string summary;
  if (const auto it = object.find("summary"); it != object.end() && it->is_string()) {
    summary = std::string(trim_unicode_space(it->get_ref<const std::string&>()));
  }
  if (summary.empty() || recall_is_none_answer(summary)) return {};
  ActiveMemorySelection selection;
  selection.summary = std::string(truncate_at_char_boundary(summary, max_chars));
  if (const auto it = object.find("selected"); it != object.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() >= 1 : it->get<std::int64_t>() >= 1) {
      selection.index = static_cast<std::size_t>(it->get<std::uint64_t>() - 1);
    }
  }
  return selection;
}

std::string recall_config_fingerprint(const MemoryRecallRuntimeConfig& recall, const DeepRecallRuntimeConfig& deep,
                                      const ActiveMemoryConfig& active) {
  ov::json::Ordered a;
  ov::json::Ordered b;
  ov::json::Ordered c;
  to_json(a, recall);
  to_json(b, deep);
  to_json(c, active);
  return "[" + ov::json::dump(a) + "," + ov::json::dump(b) + "," + ov::json::dump(c) + "]";
}

void run_active_memory_recall(AssistantAgent& agent, std::string_view message) {
  if (agent.in_restricted_persona_view()) return set_active_memory(agent, nullptr);
  const ConfigSnapshot config = cached_config();
  if (!recall_session_uses_memories(agent, agent.session_id())) {
    recall_skip(agent, ContextSourceTrace::disabled(std::string(kActiveMemorySource), "session_policy"));
    return emit_recall_skip_event(agent, message, "session_policy", std::nullopt);
  }
  if (config->memory.rollout.enabled && config->memory.rollout.dynamic_recall) {
    run_dynamic_recall(agent, message, *config);
  } else {
    run_agent_active_memory(agent, message, *config);
  }
}

}  // namespace ov::core
