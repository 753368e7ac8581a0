// ov/agent_runtime/engine/model_attempt.hpp: one chain entry of a turn's model chain, tried
// until it answers or there is a reason to give it up — retries after a delay, waits the
// provider demanded, auth-profile rotation, and cancellation with a grace period once content
// has streamed.
//
//   ModelAttemptInput input{.entry = entry, .policy = default_model_retry_policy(),
//                           .cancel = cancel, .session_id = sid, .run_pass = run_one_pass};
//   input.notifiers = {.on_retry = ..., .on_rotation = ..., .retry_gate = ...};
//   ModelAttemptResult r = run_model_attempt(input);
//   if (auto* reply = std::get_if<PassReply>(&r)) { ... } else { ModelAttemptOutcome o = ...; }
//
// Every pass (the first, and each after a retry or a rotation) calls `run_pass` once: the
// caller's pass begins a durable attempt, commits the initial context, announces a pending
// fallback, builds the agent and runs the round loop, throwing the failure it met. The pass
// runs on a thread of its own while the attempt watches the turn's cancellation every
// `timing.cancel_poll`: while the pass still holds its drop permission (no content event has
// passed the turn's sink yet) a Stop ends the attempt at once; after that the pass gets
// `timing.cancel_grace` to finish by itself. A dropped pass is left to end on its own (it
// sees the same cancellation) and everything it uses must be owned by the runner. A pass whose
// round loop reports that it stopped for the cancellation ends the attempt as cancelled.
//
// Errors: none escape; every failure becomes a ModelAttemptOutcome.
// Thread safety: one call per chain entry, on the turn's thread; the notifiers are called on
// that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/agent_runtime/engine/failover_reason.hpp"
#include "ov/agent_runtime/streaming_loop/run_streaming_chat.hpp"
#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/config/provider_config.hpp"

namespace ov::agent_runtime::engine {

// One entry of the model chain with its provider.
struct ChainEntry {
  core::ProviderConfig provider;
  std::string provider_id;
  std::string model_id;
  std::string label;              // "{provider name} / {model id}"
  bool can_switch_model = false;  // a later entry names a configured provider
};

// What one pass is run with.
struct AttemptPass {
  std::uint32_t pass_no = 1;  // 1 for the attempt's first pass
  std::optional<core::AuthProfile> profile;
  // Set when the pass starts; the turn's event sink clears it at the first content event.
  std::shared_ptr<std::atomic<bool>> drop_permission;
};

// A pass that answered.
struct PassReply {
  streaming_loop::StreamingChatResult result;
  std::shared_ptr<core::AssistantAgent> agent;
  std::optional<core::AuthProfile> profile;
  std::uint32_t attempt_no = 0;  // the durable attempt of the pass
};

using AttemptPassRunner = std::function<PassReply(const AttemptPass& pass)>;

// Why an entry ended without a reply.
struct ModelAttemptOutcome {
  enum class Kind : std::uint8_t { Overflow, GiveUp, ManualSwitch, NoAuthProfile, Cancelled };
  Kind kind = Kind::GiveUp;
  FailoverReason reason = FailoverReason::Unknown;  // meaningless for NoAuthProfile and Cancelled
  std::string error;
  std::optional<OverflowEvidence> evidence;  // Overflow only
};

// Built by the chain loop for each entry.
struct ModelAttemptNotifiers {
  // Before a retry wait: its recovery id, delay, retry number (from 1), limit and reason.
  std::function<void(const std::string& recovery_id, std::uint64_t delay_ms, std::uint32_t retry_no,
                     std::uint32_t limit, FailoverReason reason)>
      on_retry;
  // A rotation: the abandoned profile (when one was in use), the new one, the reason.
  std::function<void(const std::optional<core::AuthProfile>& from, const core::AuthProfile& to, FailoverReason reason)>
      on_rotation;
  // Asked before every retry and rotation; false once the turn recorded tool activity.
  std::function<bool()> retry_gate;
};

struct ModelAttemptTiming {
  std::chrono::milliseconds cancel_poll{100};
  std::chrono::milliseconds cancel_grace{6000};
};

struct ModelAttemptInput {
  const ChainEntry& entry;
  core::RetryPolicy policy;  // its stop token is unused: `cancel` is the turn's cancellation
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string session_id;
  AttemptPassRunner run_pass;
  ModelAttemptNotifiers notifiers;
  ModelAttemptTiming timing;
  // The turn skips its pre-final barrier: a cancellation seen after the loop ended wins.
  bool skip_pre_final_barrier = false;
};

using ModelAttemptResult = std::variant<PassReply, ModelAttemptOutcome>;

ModelAttemptResult run_model_attempt(const ModelAttemptInput& input);

}  // namespace ov::agent_runtime::engine
