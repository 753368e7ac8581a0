// Behaviour awareness: process-wide activity and observers, the agent's awareness state and
// the per-turn refresh; see ov/core/agent/awareness.hpp.
#include "ov/core/agent/awareness.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <set>
#include <utility>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/text.hpp"
#include "ov/core/agent/untrusted_text.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/config_store.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::core {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Labels of the blocking steps, as the slow-work warning shows them.
constexpr std::string_view kAwarenessInitLabel =
    "ov_core::agent::<impl ov_core::agent::types::AssistantAgent>::init_awareness_async::{{closure}}::{{closure}}";
constexpr std::string_view kAwarenessRefreshLabel =
    "ov_core::agent::<impl ov_core::agent::types::AssistantAgent>::refresh_awareness_suffix::{{closure}}::{{closure}}";
constexpr std::string_view kAwarenessExtractionLabel =
    "ov_core::agent::<impl ov_core::agent::types::AssistantAgent>::run_extraction_inline::{{closure}}::{{closure}}";

constexpr std::size_t kAwarenessMessageQuoteBytes = 500;
constexpr std::chrono::seconds kAwarenessModelDeadline{5};

struct AwarenessActivityMap {
  std::shared_mutex m;
  std::map<std::string, SystemClock::time_point, std::less<>> last_seen;  // guarded by m
};

// Live awareness states per session (a session stays an observer while any is alive).
struct AwarenessObserverRegistry {
  std::shared_mutex m;
  std::map<std::string, std::size_t, std::less<>> live;  // guarded by m
};

struct AwarenessDirtySet {
  std::shared_mutex m;
  std::set<std::string, std::less<>> sessions;  // guarded by m
};

AwarenessActivityMap& awareness_activity() {
  static AwarenessActivityMap map;
  return map;
}
AwarenessObserverRegistry& awareness_observers() {
  static AwarenessObserverRegistry registry;
  return registry;
}
AwarenessDirtySet& awareness_dirty() {
  static AwarenessDirtySet set;
  return set;
}

struct AwarenessInstructionSlot {
  std::mutex m;
  AwarenessInstructionBuilder builder;  // guarded by m
  bool warned = false;                  // guarded by m
};
AwarenessInstructionSlot& awareness_instruction_slot() {
  static AwarenessInstructionSlot slot;
  return slot;
}

std::optional<std::string> awareness_build_instruction(session::SessionDB& db, const AwarenessState& state) {
  AwarenessInstructionBuilder builder;
  {
    auto& slot = awareness_instruction_slot();
    std::lock_guard lock(slot.m);
    builder = slot.builder;
    if (!builder && !slot.warned) {
      slot.warned = true;
      OV_LOG_WARN("awareness", "awareness_instruction_unavailable",
                  "Awareness extraction input is not wired; model digests are disabled");
    }
  }
  if (!builder) return std::nullopt;
  return builder(db, state);
}

// The session row's override, or nothing (no row, NULL, or a failed read).
std::optional<std::string> awareness_session_override(session::SessionDB& db, std::string_view session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), "SELECT awareness_config_json FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
  return st.getColumn(0).getString();
}

}  // namespace

// ---------------------------------------------------------------------------------------

void note_session_activity(std::string_view session_id) {
  if (session_id.empty()) return;
  const std::uint64_t window = cached_config()->awareness.active_window_secs;
  const std::uint64_t doubled = window > UINT64_MAX / 2 ? UINT64_MAX : window * 2;
  const std::uint64_t keep_secs = std::max<std::uint64_t>(doubled, 600);
  const auto now = SystemClock::now();
  auto& activity = awareness_activity();
  std::unique_lock lock(activity.m);
  activity.last_seen.insert_or_assign(std::string(session_id), now);
  // An age that cannot be represented removes nothing.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (since_epoch < 0 || keep_secs > static_cast<std::uint64_t>(since_epoch)) return;
  const auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(keep_secs));
  std::erase_if(activity.last_seen, [&](const auto& entry) { return entry.second < cutoff; });
}

std::optional<SystemClock::time_point> last_session_activity(std::string_view session_id) {
  auto& activity = awareness_activity();
  std::shared_lock lock(activity.m);
  const auto it = activity.last_seen.find(session_id);
  if (it == activity.last_seen.end()) return std::nullopt;
  return it->second;
}

bool is_awareness_observer(std::string_view session_id) {
  auto& registry = awareness_observers();
  std::shared_lock lock(registry.m);
  return registry.live.contains(session_id);
}

bool is_awareness_dirty(std::string_view session_id) {
  auto& dirty = awareness_dirty();
  std::shared_lock lock(dirty.m);
  return dirty.sessions.contains(session_id);
}

std::size_t mark_other_awareness_observers_dirty(std::string_view own_session_id) {
  std::vector<std::string> others;
  {
    auto& registry = awareness_observers();
    std::shared_lock lock(registry.m);
    for (const auto& [session_id, count] : registry.live) {
      if (session_id != own_session_id) others.push_back(session_id);
    }
  }
  if (others.empty()) return 0;
  auto& dirty = awareness_dirty();
  std::unique_lock lock(dirty.m);
  for (std::string& session_id : others) dirty.sessions.insert(std::move(session_id));
  return others.size();
}

bool take_awareness_dirty(std::string_view session_id) {
  auto& dirty = awareness_dirty();
  std::unique_lock lock(dirty.m);
  const auto it = dirty.sessions.find(session_id);
  if (it == dirty.sessions.end()) return false;
  dirty.sessions.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------

AwarenessState::AwarenessState(std::string session_id, std::string agent_id, AwarenessConfig config)
    : session_id_(std::move(session_id)), agent_id_(std::move(agent_id)), config_(std::move(config)) {
  if (session_id_.empty()) return;
  auto& registry = awareness_observers();
  std::unique_lock lock(registry.m);
  ++registry.live[session_id_];
}

AwarenessState::~AwarenessState() {
  if (session_id_.empty()) return;
  {
    auto& registry = awareness_observers();
    std::unique_lock lock(registry.m);
    const auto it = registry.live.find(session_id_);
    if (it != registry.live.end() && --it->second == 0) registry.live.erase(it);
  }
  take_awareness_dirty(session_id_);
}

AwarenessConfig AwarenessState::config() const {
  std::lock_guard lock(config_m_);
  return config_;
}

void AwarenessState::set_config(AwarenessConfig config) {
  std::lock_guard lock(config_m_);
  config_ = std::move(config);
}

std::shared_ptr<const std::string> AwarenessState::digest() const {
  std::lock_guard lock(digest_m_);
  return digest_;
}

std::optional<SteadyClock::time_point> AwarenessState::last_attempt() const {
  std::lock_guard lock(attempt_m_);
  return last_attempt_;
}

bool AwarenessState::extraction_due(SteadyClock::time_point now) const {
  const AwarenessConfig config = this->config();
  if (!config.enabled || config.mode != AwarenessMode::LlmDigest || in_flight_.load()) return false;
  const auto last = last_attempt();
  if (!last) return true;
  const auto interval = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config.llm_extraction.min_interval_secs, INT64_MAX / 2'000'000'000)));
  return now - *last >= interval;
}

bool AwarenessState::try_begin_extraction() {
  bool expected = false;
  return in_flight_.compare_exchange_strong(expected, true);
}

void AwarenessState::record_extraction_success(std::string digest) {
  {
    std::lock_guard lock(digest_m_);
    digest_ = std::make_shared<const std::string>(std::move(digest));
  }
  {
    std::lock_guard lock(attempt_m_);
    last_attempt_ = SteadyClock::now();
  }
  failures_.store(0);
  in_flight_.store(false);
  rebuild_.store(true);
}

void AwarenessState::record_extraction_failure() {
  {
    std::lock_guard lock(attempt_m_);
    last_attempt_ = SteadyClock::now();
  }
  in_flight_.store(false);
  const std::uint32_t before = failures_.fetch_add(1);
  if (before >= 2) {
    {
      std::lock_guard lock(digest_m_);
      digest_.reset();
    }
    rebuild_.store(true);
  }
}

std::shared_ptr<AwarenessState> AwarenessSlots::state() const {
  std::lock_guard lock(state_m_);
  return state_;
}

void AwarenessSlots::set_state(std::shared_ptr<AwarenessState> state) {
  std::shared_ptr<AwarenessState> old;
  std::lock_guard lock(state_m_);
  old = std::exchange(state_, std::move(state));
  // `old` may be the last reference: it is released after the slot's lock (declared first,
  // destroyed last), so its destructor's registry locks are never taken under this one.
}

void request_awareness_refresh(const AwarenessSlots& slots) {
  const std::shared_ptr<AwarenessState> state = slots.state();
  if (state && state->config().refresh_on_compaction) state->request_rebuild();
}

// ---------------------------------------------------------------------------------------

AwarenessConfig resolve_awareness_config(session::SessionDB& db, std::string_view session_id) {
  const AwarenessConfig base = cached_config()->awareness;
  std::optional<std::string> override_text;
  try {
    override_text = awareness_session_override(db, session_id);
  } catch (const std::exception& e) {
    OV_LOG_WARN("awareness", "config::resolve_for_session", "Failed to read session override for {}: {}",
                session_id, e.what());
    return base;
  }
  if (!override_text) return base;
  try {
    ov::json::Value layered = ov::json::Value(ov::json::Ordered(base));
    layered.merge_patch(ov::json::parse(*override_text));
    return layered.get<AwarenessConfig>();
  } catch (const std::exception&) {
    OV_LOG_WARN("awareness", "config::resolve_for_session", "Failed to parse session override for {}", session_id);
    return base;
  }
}

std::string render_awareness_digest_section(std::string_view digest) {
  std::string section = "## AI Digest\n\n";
  section += wrap_untrusted_external_data("awareness:digest", digest);
  return section;
}

std::optional<std::string> prepare_awareness_suffix(session::SessionDB& /*db*/, AwarenessState& state) {
  take_awareness_dirty(state.session_id());
  state.take_rebuild();
  const std::shared_ptr<const std::string> digest = state.digest();
  if (!digest || digest->empty()) return std::nullopt;
  return render_awareness_digest_section(*digest);
}

std::string append_latest_user_message(std::string instruction, std::string_view message) {
  if (message.empty()) return instruction;
  instruction += "\n\nCurrent conversation's latest user message:\n\"";
  instruction += ov::truncate_at_char_boundary(message, kAwarenessMessageQuoteBytes);
  instruction += '"';
  return instruction;
}

std::uint32_t awareness_extraction_token_limit(std::size_t digest_max_chars) {
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(digest_max_chars / 3, 256, 2048));
}

std::chrono::seconds awareness_extraction_deadline(const AwarenessConfig& config) {
  const auto& chain = config.llm_extraction.model_override;
  if (!chain) return kAwarenessModelDeadline;
  return kAwarenessModelDeadline * static_cast<std::int64_t>(1 + chain->fallbacks.size());
}

void set_awareness_instruction_builder(AwarenessInstructionBuilder builder) {
  auto& slot = awareness_instruction_slot();
  std::lock_guard lock(slot.m);
  slot.builder = std::move(builder);
}

// ---------------------------------------------------------------------------------------

void run_awareness_extraction_inline(const AwarenessRefresh& agent, AwarenessState& state, std::string_view message) {
  const AwarenessConfig config = state.config();
  const std::shared_ptr<session::SessionDB>& db = agent.process_db;
  if (!db) {
    state.record_extraction_failure();
    return;
  }
  std::optional<std::string> instruction;
  try {
    instruction = ov::run_blocking(kAwarenessExtractionLabel, [&] { return awareness_build_instruction(*db, state); });
  } catch (const std::exception& e) {
    OV_LOG_WARN("awareness", "refresh_awareness_suffix", "{}", e.what());
    state.record_extraction_failure();
    return;
  }
  if (!instruction || !agent.extraction) {
    state.record_extraction_failure();
    return;
  }
  const std::string request = append_latest_user_message(std::move(*instruction), message);
  const std::uint32_t max_tokens = awareness_extraction_token_limit(config.llm_extraction.digest_max_chars);
  const std::chrono::seconds deadline = awareness_extraction_deadline(config);

  // The call runs on the blocking pool; past the deadline it is abandoned (it runs to its end
  // and its answer is discarded).
  auto call = ov::rt::runtime().spawn_blocking(
      std::string(kAwarenessExtractionLabel),
      [extraction = agent.extraction, request, max_tokens, config] { return extraction(request, max_tokens, config); });
  std::string error;
  std::string answer;
  if (call.wait_for(deadline) != std::future_status::ready) {
    error = fmt::format("extraction timed out after {}s", deadline.count());
  } else {
    try {
      answer = call.get();
    } catch (const std::exception& e) {
      error = fmt::format("extraction side_query failed: {}", e.what());
    }
  }
  if (!error.empty()) {
    OV_LOG_WARN(ov::logging::LogExtras{.session_id = agent.session_id, .agent_id = agent.agent_id}, "awareness",
                "refresh_awareness_suffix", "{}", error);
    state.record_extraction_failure();
    return;
  }
  const std::string_view trimmed = ov::trim_ascii_space(answer);
  if (trimmed.empty()) {
    state.record_extraction_failure();
    return;
  }
  state.record_extraction_success(
      std::string(ov::truncate_at_char_boundary(trimmed, config.llm_extraction.digest_max_chars)));
}

void refresh_awareness_suffix(const AwarenessRefresh& agent, std::string_view message) {
  OV_ASSERT(agent.slots != nullptr && agent.suffix != nullptr, "refresh_awareness_suffix needs the agent's slots");
  AwarenessSlots& slots = *agent.slots;
  if (agent.incognito || agent.restricted_persona_view) {
    agent.suffix->clear();
    return;
  }
  if (!agent.session_id) return;
  const std::string& session_id = *agent.session_id;
  note_session_activity(session_id);
  mark_other_awareness_observers_dirty(session_id);

  std::shared_ptr<AwarenessState> state = slots.state();
  if (!state) {
    std::shared_ptr<session::SessionDB> db = agent.session_db ? agent.session_db : agent.process_db;
    if (db) {
      AwarenessConfig config =
          ov::run_blocking(kAwarenessInitLabel, [&] { return resolve_awareness_config(*db, session_id); });
      if (agent.incognito) {
        slots.set_state(nullptr);
      } else {
        state = std::make_shared<AwarenessState>(session_id, agent.agent_id, std::move(config));
        slots.set_state(state);
      }
    }
  }
  if (!state) return;

  if (state->extraction_due(SteadyClock::now()) && state->try_begin_extraction()) {
    run_awareness_extraction_inline(agent, *state, message);
  }
  if (agent.stop.stop_requested()) return;

  const std::shared_ptr<session::SessionDB>& process_db = agent.process_db;
  if (!process_db) return;
  std::optional<std::string> suffix =
      ov::run_blocking(kAwarenessRefreshLabel, [&] { return prepare_awareness_suffix(*process_db, *state); });
  if (agent.stop.stop_requested()) return;
  agent.suffix->set(suffix ? std::make_shared<const std::string>(std::move(*suffix)) : nullptr);
}

}  // namespace ov::core
