// The process-wide steer mailbox of sub-agent runs and the acknowledgement of their dispatches.
#include "ov/core/subagents/steer_mailbox.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/session/session_db.hpp"

namespace ov::core::subagents {

namespace {

struct SteerMailbox {
  std::mutex m;
  std::map<std::string, std::vector<SteerMessage>, std::less<>> runs;  // guarded by m
};

SteerMailbox& steer_mailbox() {
  static SteerMailbox mailbox;
  return mailbox;
}

// Kept as the agent's extension.
struct SubagentRunBinding {
  std::mutex m;
  std::optional<std::string> run_id;  // guarded by m
};

}  // namespace

void push_steer_message(std::string_view run_id, SteerMessage message) {
  SteerMailbox& mailbox = steer_mailbox();
  std::lock_guard lock(mailbox.m);
  auto it = mailbox.runs.find(run_id);
  if (it == mailbox.runs.end()) it = mailbox.runs.emplace(std::string(run_id), std::vector<SteerMessage>{}).first;
  it->second.push_back(std::move(message));
}

std::vector<SteerMessage> take_steer_messages(std::string_view run_id) {
  SteerMailbox& mailbox = steer_mailbox();
  std::lock_guard lock(mailbox.m);
  auto it = mailbox.runs.find(run_id);
  if (it == mailbox.runs.end()) return {};
  std::vector<SteerMessage> taken = std::move(it->second);
  mailbox.runs.erase(it);
  return taken;
}

void acknowledge_steer_dispatches(session::SessionDB& db, std::string_view now, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  session::SessionDB::WriterGuard writer = db.lock_writer();
  SQLite::Statement update(writer.db(),
                           "UPDATE subagent_dispatches SET state = 'delivered', delivered_at = ?1 "
                           "WHERE id = ?2 AND state = 'accepted'");
  for (const std::string& id : ids) {
    update.bind(1, std::string(now));
    update.bind(2, id);
    update.exec();
    update.reset();
  }
}

std::optional<std::string> subagent_run_id(AssistantAgent& agent) {
  auto binding = agent.extension<SubagentRunBinding>();
  std::lock_guard lock(binding->m);
  return binding->run_id;
}

void set_subagent_run_id(AssistantAgent& agent, std::optional<std::string> run_id) {
  auto binding = agent.extension<SubagentRunBinding>();
  std::lock_guard lock(binding->m);
  binding->run_id = std::move(run_id);
}

}  // namespace ov::core::subagents
