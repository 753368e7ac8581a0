// The turn engine's test bench: a data directory with a real sessions.db, the event bus, a
// configuration snapshot whose provider is a loopback server, and the desktop surface's part of
// a turn (user message admitted, running-turn slot claimed, proof handed to admission) before
// the turn kernel runs the admitted turn through the engine.
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/engine/turn_engine.hpp"
#include "ov/agent_runtime/turn_executor.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"
#include "ov/core/chat_engine/turn_model_chain.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/user_turn_persistence.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::agent_runtime::engine::testing {

using json = nlohmann::json;

// A Chat Completions provider at `base_url` with model `model_id`.
inline core::ProviderConfig loopback_provider(std::string id, std::string base_url, std::string model_id,
                                              std::string api_key = "test-key") {
  core::ProviderConfig p;
  p.id = std::move(id);
  p.name = "Loopback " + p.id;
  p.api_type = core::ApiType::OpenaiChat;
  p.base_url = std::move(base_url);
  p.api_key = std::move(api_key);
  p.thinking_style = core::ThinkingStyle::None;
  p.allow_private_network = true;
  core::ModelConfig m;
  m.id = std::move(model_id);
  m.name = m.id;
  p.models.push_back(std::move(m));
  return p;
}

// How a turn ended for its caller.
struct TurnEnd {
  std::optional<core::chat_engine::AgentTurnOutcome> outcome;
  std::optional<std::string> error;
  core::chat_engine::ChatTurnErrorKind kind = core::chat_engine::ChatTurnErrorKind::Rejected;
};

class EngineBench {
 public:
  EngineBench() {
    core::init_event_bus();
    executors_.set(core::chat_engine::AgentTurnExecutor(
        make_agent_turn_executor([this](core::chat_engine::AdmittedTurnParams p) {
          return execute_turn(std::move(p), options);
        })));
  }

  // The providers of the turns to come, the first model of the first one active.
  void set_providers(std::vector<core::ProviderConfig> providers) {
    config_ = std::make_shared<core::AppConfig>();
    config_->providers = std::move(providers);
    config_->active_model = core::ActiveModel{config_->providers.front().id, config_->providers.front().models.front().id};
  }

  std::string new_session() { return core::session::create_session(*db_, "ov-main").id; }

  // The desktop surface's admission of `message` as turn `turn_id`, then the kernel's.
  core::chat_engine::AdmittedTurnParams admit(const std::string& sid, const std::string& turn_id,
                                              const std::string& message,
                                              std::optional<std::vector<core::ActiveModel>> chain = std::nullopt) {
    core::session::NewQueuedTurnUserMessage queued;
    queued.request_id = "req-" + turn_id;
    queued.session_id = sid;
    queued.message = message;
    queued.source = core::session::QueuedMessageSource::Desktop;
    auto admission = core::session::admit_turn_user_message(*db_, queued, turn_id);
    EXPECT_TRUE(admission.direct.has_value()) << "the session was free";
    directs_.push_back(std::move(admission.direct));
    running_.emplace_back(core::session::claim_active_turn(
        sid, core::session::ActiveTurnClaim{.source = core::ChatSource::Desktop, .owner_id = "surface", .turn_id = turn_id}));

    core::chat_engine::ProviderCredentialLease lease;
    lease.snapshot = config_;
    lease.providers = config_->providers;
    lease.config_revision = core::providers_config_digest(lease.providers);
    core::chat_engine::ChatSubmission submission;
    submission.session_id = sid;
    submission.agent_id = "ov-main";
    submission.turn_id = turn_id;
    submission.message = message;
    submission.model_selection = core::chat_engine::ConfiguredModelSelection{};
    core::chat_engine::TurnRequest request =
        core::chat_engine::build_turn_request(std::move(submission), std::move(lease), core::ChatSource::Desktop);
    request.db = db_;
    request.event_sink = [this](const std::string& event) {
      std::lock_guard lock(events_m_);
      client_events_.push_back(json::parse(event, nullptr, false));
    };
    request.interactive_lease = running_.back().claim_id();
    core::chat_engine::InteractiveAdmission proof;
    proof.session_id = sid;
    proof.turn_id = turn_id;
    proof.source = core::ChatSource::Desktop;
    proof.message.role = core::session::MessageRole::User;
    proof.message.content = message;
    request.interactive_admission = std::move(proof);
    core::chat_engine::AdmittedTurnParams params = kernel_.admit(std::move(request));
    if (chain) params.turn.model_chain = *chain;
    return params;
  }

  // A turn of a source that admits no user message and opens no stream at admission (a
  // scheduled job's), without a chat turn row.
  core::chat_engine::AdmittedTurnParams admit_unattended(const std::string& sid, const std::string& message,
                                                         core::ChatSource source = core::ChatSource::Cron) {
    core::chat_engine::ProviderCredentialLease lease;
    lease.snapshot = config_;
    lease.providers = config_->providers;
    lease.config_revision = core::providers_config_digest(lease.providers);
    core::chat_engine::ChatSubmission submission;
    submission.session_id = sid;
    submission.agent_id = "ov-main";
    submission.message = message;
    submission.model_selection = core::chat_engine::ConfiguredModelSelection{};
    core::chat_engine::TurnRequest request =
        core::chat_engine::build_turn_request(std::move(submission), std::move(lease), source);
    request.db = db_;
    return kernel_.admit(std::move(request));
  }

  TurnEnd run(core::chat_engine::AdmittedTurnParams params) {
    TurnEnd end;
    try {
      end.outcome = kernel_.run_admitted(std::move(params));
    } catch (const core::chat_engine::ChatTurnError& e) {
      end.error = e.what();
      end.kind = e.kind();
    }
    return end;
  }

  TurnEnd run_turn(const std::string& sid, const std::string& turn_id, const std::string& message) {
    return run(admit(sid, turn_id, message));
  }

  // The first column of each row of `sql` as text ("NULL" for a null).
  std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto reader = db_->acquire_reader();
    SQLite::Statement st(reader.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString());
    return out;
  }
  std::string one(const std::string& sql, const std::vector<std::string>& params = {}) {
    const std::vector<std::string> rows = column(sql, params);
    return rows.empty() ? "no row" : rows.front();
  }

  // The client events received so far, of one type or (empty) all, in the order they came.
  std::vector<json> client_events(const std::string& type = "") {
    std::lock_guard lock(events_m_);
    std::vector<json> out;
    for (const json& e : client_events_) {
      if (e.is_object() && (type.empty() || e.value("type", "") == type)) out.push_back(e);
    }
    return out;
  }

  const std::shared_ptr<core::session::SessionDB>& db() const { return db_; }
  const ov::testing::TempDataDir& data() const { return data_; }

  TurnEngineOptions options;

 private:
  ov::testing::TempDataDir data_;
  std::shared_ptr<core::session::SessionDB> db_ = core::session::SessionDB::open(data_.path() / "sessions.db");
  std::shared_ptr<core::AppConfig> config_ = std::make_shared<core::AppConfig>();
  core::chat_engine::AgentTurnExecutorSlot executors_;
  core::chat_engine::TurnKernel kernel_{executors_};
  std::vector<std::optional<core::session::DirectTurnAdmission>> directs_;
  std::vector<core::session::ActiveTurnGuard> running_;
  std::mutex events_m_;
  std::vector<json> client_events_;  // guarded by events_m_
};

}  // namespace ov::agent_runtime::engine::testing
