// ov/core/subagents/steer_mailbox.hpp: how a parent agent's steer messages reach a running
// sub-agent, and how their durable dispatches are acknowledged.
//
// Steer messages wait in one process-wide mailbox keyed by the sub-agent's run id. The child's
// round loop empties its run's list at the start of every round. A message may carry the id of
// a durable dispatch (a `subagent_dispatches` row in state 'accepted'); the child marks it
// 'delivered' only after the message is in its checkpointed conversation, so a crash in
// between delivers it again rather than losing it.
//
//   push_steer_message(run_id, {.text = "focus on the tests", .dispatch_id = "d1"});
//   for (SteerMessage& m : take_steer_messages(run_id)) { ... }
//   acknowledge_steer_dispatches(*db, now_rfc3339(), {"d1"});
//
// Outside sub-agents nobody pushes, and every run's mailbox is empty.
//
// Thread safety: any thread; the mailbox's mutex is held only while a list is moved in or out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {
class AssistantAgent;
namespace session {
class SessionDB;
}  // namespace session
}  // namespace ov::core

namespace ov::core::subagents {

struct SteerMessage {
  std::string text;
  std::optional<std::string> dispatch_id;
  friend bool operator==(const SteerMessage&, const SteerMessage&) = default;
};

// Queues `message` for `run_id`.
void push_steer_message(std::string_view run_id, SteerMessage message);

// Removes and returns the messages queued for `run_id`, oldest first (empty when none).
std::vector<SteerMessage> take_steer_messages(std::string_view run_id);

// Under the store's writer lock marks each listed dispatch 'delivered' at `now` when it is
// still 'accepted', one statement per id in list order; an id in any other state changes
// nothing. The first SQLite error stops the batch and is thrown.
void acknowledge_steer_dispatches(session::SessionDB& db, std::string_view now, const std::vector<std::string>& ids);

// The sub-agent run an agent works for (set when the agent runs a sub-agent's turn).
std::optional<std::string> subagent_run_id(AssistantAgent& agent);
void set_subagent_run_id(AssistantAgent& agent, std::optional<std::string> run_id);

}  // namespace ov::core::subagents
