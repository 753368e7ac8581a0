// ov/agent_runtime/streaming_loop/steering.hpp: steer messages from a parent agent, taken into a
// sub-agent's conversation at the start of every round, with exactly-once acknowledgement of
// their durable dispatches.
//
// The order is fixed: append each message to both histories, tag the ones with a dispatch id,
// checkpoint the conversation, and only then mark their dispatches delivered. A message whose
// dispatch id is already tagged somewhere in the conversation was taken in before (a crash or
// a retry came between checkpoint and acknowledgement): it is acknowledged, not appended again.
//
//   SteeringOutcome s = apply_parent_steering(run_id, canonical, request_history,
//       [&](const auto& h) { checkpoint_turn_context(agent, h); }, agent_db);
//
// Thread safety: the histories belong to the calling turn; the mailbox and the store are
// shared and guard themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::streaming_loop {

// The prefix of a steer message in the conversation.
inline constexpr std::string_view kSteerPrefix = "[Steer from parent agent]: ";

// Adds `dispatch_id` to the "_ov_subagent_dispatch_ids" array of the history's last item
// (creating it; an id already there is not added twice). Throws ov::Error "steer message was
// not appended to conversation history" for an empty history or a last item that is not an
// object, and "invalid durable steer dispatch metadata" when the key holds something else than
// an array.
void tag_steer_dispatch(std::vector<nlohmann::json>& history, std::string_view dispatch_id);

// Whether any item of `history` carries `dispatch_id` in its "_ov_subagent_dispatch_ids".
bool history_has_steer_dispatch(const std::vector<nlohmann::json>& history, std::string_view dispatch_id);

struct SteeringOutcome {
  std::size_t appended = 0;                // messages appended to the conversation
  std::vector<std::string> acknowledged;   // dispatch ids marked delivered, in message order
};

// Persists the canonical history (the agent's context checkpoint); throws on failure.
using SteeringCheckpoint = std::function<void(const std::vector<nlohmann::json>& canonical)>;

// The steering step of a round. Without `run_id`, or with an empty mailbox, does nothing (no
// checkpoint, no store access). Otherwise appends, tags, checkpoints and acknowledges as above
// (the acknowledgement on the blocking pool with `db`, else the process's published store) and
// logs "checkpointed N steer dispatch(es) for run R" (info, category "subagent", source
// "dispatch"). Throws the tagging, checkpoint or acknowledgement error, and "session database
// unavailable while acknowledging steer dispatches" when there are ids to acknowledge and no
// store; messages already taken are not put back (their dispatches stay 'accepted' and come
// again).
SteeringOutcome apply_parent_steering(const std::optional<std::string>& run_id,
                                      std::vector<nlohmann::json>& canonical_history,
                                      std::vector<nlohmann::json>& request_history,
                                      const SteeringCheckpoint& checkpoint,
                                      std::shared_ptr<core::session::SessionDB> db);

}  // namespace ov::agent_runtime::streaming_loop
