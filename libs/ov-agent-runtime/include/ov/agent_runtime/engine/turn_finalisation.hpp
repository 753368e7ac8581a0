// ov/agent_runtime/engine/turn_finalisation.hpp: the end of a successful turn.
//
// After the model chain returned a reply without tool calls, the turn makes every streamed
// event durable, proves that its main provider request really started to answer, commits the
// reply, the context, the usage row and the stream's terminal state in one transaction, and
// then starts the follow-up work (turn_follow_ups.hpp), none of which can undo the commit.
//
//   SuccessfulTurn turn{.session_id = sid, .agent_id = agent, .db = db, .coordinator = coord,
//                       .provider_id = "p", .model_id = "m", .final_text = reply.text,
//                       .context_json = [&] { return agent.snapshot().dump(); },
//                       .main_plan_id = loop_result.response_started_plan};
//   TurnResult result = finalise_successful_turn(turn);
//
// Thread safety: belongs to the turn's task; blocking steps run on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/agent_runtime/engine/turn_result.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/turn_source.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::agent_runtime::engine {

// The flush reason of the two barriers before a successful commit.
inline constexpr std::uint8_t kFlushFinalBarrier = 8;

// What the successful finalisation reads; everything was fixed earlier in the turn.
struct SuccessfulTurn {
  std::string session_id;
  std::string agent_id;
  core::ChatSource source = core::ChatSource::Desktop;
  std::optional<std::string> turn_id;            // the chat turn row, when the turn has one
  std::optional<std::string> client_request_id;
  std::shared_ptr<core::session::SessionDB> db;  // required
  std::shared_ptr<core::chat_engine::StreamCoordinator> coordinator;  // required

  // The chain entry that answered.
  std::string provider_id;
  std::string provider_name;
  std::string model_id;

  std::shared_ptr<std::atomic<bool>> cancel;  // the turn's cancellation token; may be null
  std::function<bool()> commit_guard;         // may be empty; false: the turn may not commit
  bool skip_pre_final_barrier = false;
  bool pre_final_barrier = false;             // run the pre-final barrier with its cancel check
  bool generate_title = false;
  bool no_hooks = false;

  std::string final_text;                     // the streamed final text
  std::optional<std::string> thinking;
  std::uint64_t duration_ms = 0;
  // The agent's final context as JSON text; throws when it cannot be serialised.
  std::function<std::string()> context_json;
  // The main request plan the loop saw start its response; none: the turn has no proof.
  std::optional<std::string> main_plan_id;
  // The assistant message's metadata object as JSON text (memory recall, used references,
  // retrieval planner), when the turn has any.
  std::optional<std::string> assistant_metadata_json;
  std::uint32_t new_messages = 0;             // messages the turn added to the conversation

  // Sends a live stream event (JSON text) to the session's clients; may be empty.
  std::function<void(const std::string&)> emit_live_event;
  TurnCompletionCallback completion;          // may be empty
};

// Runs the successful finalisation (pre-final barrier, spool import, "usage" event, final
// barrier, spool import, final text, records, context, response-start proof, commit guard,
// the one commit transaction, plan settlement, follow-ups) and returns the executor's result.
// Failures are results, not exceptions: "pre-final durability barrier failed: ", "pre-final
// spool import failed: ", "final durability barrier failed: ", "cannot import emergency stream
// spool: ", "serialize final context failed: ", "successful Provider turn has no active main
// request plan", "successful Provider turn requires response-start proof; found <State>",
// "final assistant transaction failed: " (each + the error), and "chat cancelled by caller"
// (class 2) for a cancelled turn or a refusing commit guard. The coordinator is closed by the
// commit; after a failure before it the coordinator stays open and the caller converges the
// turn (the failed-turn finalisation or the turn kernel's fallback). The request plan settles
// inside the commit transaction, so a plan that is no longer ResponseStarted there fails the
// whole commit instead of leaving a stored reply with an unsettled plan.
TurnResult finalise_successful_turn(const SuccessfulTurn& turn);

// The usage row of the turn: operation and kind "chat", the turn source's name, counters from
// the stream's usage (negative ones as 0; context and fresh input fall back to the input
// count), `duration_ms`, and metadata {"tokenAccounting":{"inputCoverage","observations",
// "outputCoverage"}}.
core::session::TurnUsageRecord build_turn_usage_record(const SuccessfulTurn& turn,
                                                       const core::chat_engine::StreamUsage& usage);

// The display form of a stored request plan state ("context_committed" -> "ContextCommitted").
std::string request_plan_state_display(std::string_view stored_state);

}  // namespace ov::agent_runtime::engine
