#include "ov/core/chat_engine/turn_kernel.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov/core/chat_engine/execution_scope.hpp"
#include "ov/core/chat_engine/durability_writer.hpp"
#include "ov/core/chat_engine/stream_broadcast.hpp"
#include "ov/core/chat_engine/stream_coordinator.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/session/assistant_commit.hpp"
#include "ov/core/session/stream_journal.hpp"
#include "ov/core/chat_engine/turn_failure_fallback.hpp"
#include "ov/core/chat_engine/turn_model_chain.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/events/event_bus.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/turns.hpp"
#include "ov/testing/temp_dir.hpp"
#include "../session/session_test_support.hpp"

namespace ov::core::chat_engine {
namespace {

using session::ChatTurnStatus;
using session::TurnInterruptReason;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

ProviderConfig kernel_provider(std::string id, ApiType api = ApiType::OpenaiChat) {
  ProviderConfig p;
  p.id = std::move(id);
  p.name = p.id;
  p.api_type = api;
  p.base_url = "http://127.0.0.1:1";
  ModelConfig m;
  m.id = "m";
  m.name = "m";
  p.models.push_back(m);
  return p;
}

// The text of a ChatTurnError thrown by `fn`, with its kind and markers; "accepted" when none.
struct TurnFailure {
  std::string message = "accepted";
  ChatTurnErrorKind kind = ChatTurnErrorKind::Rejected;
  ChatTurnMarkers markers;
};
template <class F>
TurnFailure turn_failure_of(F&& fn) {
  try {
    fn();
  } catch (const ChatTurnError& e) {
    return {e.what(), e.kind(), e.markers()};
  }
  return {};
}

// A data directory with sessions.db, the event bus, and helpers that act as the desktop
// surface: admit the message, register the running turn, hand the proof to admission.
class TurnKernelTest : public ::testing::Test {
 protected:
  TurnKernelTest() {
    init_event_bus();
    events_ = event_bus()->subscribe();
    config_->providers = {kernel_provider("p"), kernel_provider("cx", ApiType::Codex)};
    config_->active_model = ActiveModel{"p", "m"};
  }
  ~TurnKernelTest() override { set_abandoned_stream_recovery(nullptr); }

  ov::testing::TempDataDir dir_;
  std::shared_ptr<session::SessionDB> db_ = session::SessionDB::open(dir_ / "sessions.db");
  EventBus::Subscription events_;
  std::shared_ptr<AppConfig> config_ = std::make_shared<AppConfig>();
  AgentTurnExecutorSlot executors_;
  TurnKernel kernel_{executors_};

  std::string new_session() { return session::create_session(*db_, "ov-main").id; }

  void exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto w = db_->lock_writer();
    SQLite::Statement st(w.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    st.exec();
  }
  std::string text(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto w = db_->lock_writer();
    SQLite::Statement st(w.db(), sql);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    if (!st.executeStep()) return "no row";
    return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
  }
  std::int64_t count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return std::stoll(text(sql, params));
  }

  TurnRequest base_request(const std::string& sid, ChatSource source, std::optional<std::string> turn_id,
                           std::optional<std::string> preference = std::nullopt) {
    ProviderCredentialLease lease;
    lease.snapshot = config_;
    lease.providers = config_->providers;
    lease.config_revision = providers_config_digest(lease.providers);
    ChatSubmission submission;
    submission.session_id = sid;
    submission.agent_id = "ov-main";
    submission.turn_id = std::move(turn_id);
    submission.message = "hello";
    submission.model_selection = ConfiguredModelSelection{std::move(preference), false};
    TurnRequest r = build_turn_request(std::move(submission), std::move(lease), source);
    r.db = db_;
    r.event_sink = [this](const std::string& event) { client_events_.push_back(event); };
    return r;
  }

  // What the desktop or HTTP surface does before admission.
  struct Surface {
    std::optional<session::DirectTurnAdmission> direct;
    std::optional<session::ActiveTurnGuard> running;
    TurnRequest request;
  };
  Surface submit_interactive(const std::string& sid, const std::string& turn_id,
                             ChatSource source = ChatSource::Desktop) {
    Surface s;
    auto admission = session::admit_turn_user_message(
        *db_, session::test::queued_message("req-" + turn_id, sid, "hello",
                                            source == ChatSource::Http ? session::QueuedMessageSource::Http
                                                                       : session::QueuedMessageSource::Desktop),
        turn_id);
    EXPECT_TRUE(admission.direct.has_value()) << "the session was free";
    s.direct = std::move(admission.direct);
    s.running.emplace(session::claim_active_turn(
        sid, session::ActiveTurnClaim{.source = source, .owner_id = "surface", .turn_id = turn_id}));
    s.request = base_request(sid, source, turn_id);
    s.request.interactive_lease = s.running->claim_id();
    InteractiveAdmission proof;
    proof.session_id = sid;
    proof.turn_id = turn_id;
    proof.source = source;
    proof.message = session::test::message(session::MessageRole::User, "hello");
    proof.session_created = true;
    s.request.interactive_admission = std::move(proof);
    return s;
  }

  // The "chat:stream_end" payloads received so far.
  std::vector<nlohmann::json> stream_ends() {
    std::vector<nlohmann::json> out;
    while (auto e = events_->try_receive()) {
      if (e->topic == "chat:stream_end") out.push_back(*e->payload);
    }
    return out;
  }

  std::vector<std::string> client_events_;
  std::optional<evaluation::EvaluationContextRegistration> registration_;
};

TEST_F(TurnKernelTest, InteractiveAdmissionPersistsThePromptAndArmsTheGuard) {
  const std::string sid = new_session();
  Surface s = submit_interactive(sid, "turn-1");
  AdmittedTurnParams params = kernel_.admit(std::move(s.request));

  ASSERT_TRUE(params.turn.stream_registration.has_value());
  const TurnStreamRegistration& reg = *params.turn.stream_registration;
  EXPECT_EQ(current_stream_id(sid), reg.stream_id);
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'turn-1'"), "running");
  EXPECT_EQ(text("SELECT stream_id FROM chat_turns WHERE id = 'turn-1'"), reg.stream_id);
  EXPECT_EQ(text("SELECT status FROM chat_stream_runs WHERE run_id = ?1", {reg.run.run_id}), "running");
  EXPECT_EQ(text("SELECT source FROM messages WHERE id = ?1", {std::to_string(*reg.message_id)}), "desktop");
  EXPECT_EQ(count("SELECT count(*) FROM direct_turn_admissions"), 0) << "the direct admission was consumed";
  EXPECT_EQ(session::active_turn_of(sid)->stop_state->load(), 2) << "the fence says persisted";
  ASSERT_TRUE(params.stream_run_guard.has_value());
  EXPECT_TRUE(params.stream_run_guard->armed());
  EXPECT_EQ(params.stream_run_guard->stream_run_id(), reg.run.run_id);
  EXPECT_EQ(params.turn.model_chain, (std::vector<ActiveModel>{{"p", "m"}}));
  EXPECT_THAT(params.turn.removed_tools, ElementsAre("assistant_report"));
  EXPECT_FALSE(params.turn.model_selection || params.turn.interactive_admission || params.turn.source_proof);
  EXPECT_THAT(client_events_,
              ElementsAre(nlohmann::json{{"session_id", sid}, {"type", "session_created"}}.dump(),
                          nlohmann::json{{"session_id", sid},
                                         {"stream_id", reg.stream_id},
                                         {"turn_id", "turn-1"},
                                         {"type", "turn_started"}}
                              .dump()));

  // Dropping admitted parameters without running them hands the run to recovery once.
  const std::string run_id = reg.run.run_id;
  std::vector<std::string> recovered;
  set_abandoned_stream_recovery([&](AbandonedStreamRun run) { recovered.push_back(run.stream_run_id); });
  params = AdmittedTurnParams{};
  EXPECT_THAT(recovered, ElementsAre(run_id));
}

// The agent runtime's part, reduced to what a turn's durable stream needs: the coordinator of
// the admitted run, events through the chat engine's sequencer, the final barrier, the commit
// and the stream end.
// The thread that delivered the turn's events. Shared with the sink: the writer thread may
// still deliver after the test has ended.
struct DeliveringThread {
  std::mutex m;
  std::thread::id id;  // guarded by m
};

AgentTurnOutcome streaming_test_turn(AdmittedTurnParams params, const std::shared_ptr<DeliveringThread>& writer_thread) {
  const TurnRequest& turn = params.turn;
  const TurnStreamRegistration& reg = *turn.stream_registration;
  auto coordinator = StreamCoordinator::from_admission({.session_id = turn.session_id,
                                                        .run_id = reg.run.run_id,
                                                        .stream_id = reg.stream_id,
                                                        .turn_id = turn.turn_id,
                                                        .durable = reg.run.persistent,
                                                        .source = turn.source,
                                                        .session_db = turn.db,
                                                        .event_sink = make_turn_event_sink([writer_thread](std::string_view) {
                                                          std::lock_guard lock(writer_thread->m);
                                                          writer_thread->id = std::this_thread::get_id();
                                                        }),
                                                        .context_revision = reg.run.base_context_revision});
  coordinator->begin_attempt("p", "m", "openai_chat");
  const auto send = [&](const std::string& event) {
    accept_stream_event(nullptr, turn.session_id, turn.source, turn.turn_id, event);
  };
  send(R"({"content":"think","type":"thinking_delta"})");
  send(R"({"arguments":"{}","call_id":"c1","name":"read","type":"tool_call"})");
  send(R"({"call_id":"c1","is_error":false,"name":"read","result":"r","type":"tool_result"})");
  send(R"({"content":"a","type":"text_delta"})");
  send(R"({"model":"m","type":"model_retry"})");
  send(R"({"content":"b","type":"thinking_delta"})");
  coordinator->flush(kFlushBeforeCommit);
  {
    // Queued while the writer can take no cycle, so that the three deltas share one batch.
    auto hold = DurabilityWriter::hold_cycles();
    for (const char* part : {"He", "ll", "o"}) send(std::string(R"({"content":")") + part + R"(","type":"text_delta"})");
  }
  const std::uint64_t durable = coordinator->flush(kFlushBeforeCommit);
  coordinator->reconcile_spool_to_sqlite();
  session::AssistantTurnCommit commit;
  commit.session_id = turn.session_id;
  commit.context_json = R"([{"role":"user","content":"hello"},{"role":"assistant","content":"Hello"}])";
  commit.persistence_run_id = reg.run.run_id;
  commit.attempt_no = coordinator->attempt_no();
  commit.turn_id = turn.turn_id;
  commit.expected_context_revision = reg.run.base_context_revision;
  commit.final_seq = static_cast<std::int64_t>(durable);
  commit.final_assistant_message = session::NewMessage{.role = session::MessageRole::Assistant, .content = "Hello"};
  const session::AssistantCommitReceipt receipt = session::commit_assistant_turn(*turn.db, commit);
  coordinator->mark_committed(receipt.durable_seq);
  finalize_chat_stream(turn.db, StreamEndRequest{.session_id = turn.session_id,
                                                 .stream_id = reg.stream_id,
                                                 .turn_id = turn.turn_id,
                                                 .status = ChatTurnStatus::Completed});
  end_stream(turn.session_id, reg.stream_id);
  session::active_turn_matches(turn.session_id, *turn.turn_id);
  return AgentTurnOutcome{"Hello", std::string("p::m")};
}

TEST_F(TurnKernelTest, AdmittedTurnStreamsDurablyThroughTheRegisteredExecutor) {
  auto delivered_on = std::make_shared<DeliveringThread>();
  ASSERT_TRUE(executors_.set([&](AdmittedTurnParams params) { return streaming_test_turn(std::move(params), delivered_on); }));
  const std::string sid = new_session();
  Surface s = submit_interactive(sid, "turn-1");
  AdmittedTurnParams params = kernel_.admit(std::move(s.request));
  const std::string run_id = params.turn.stream_registration->run.run_id;
  const std::string stream_id = params.turn.stream_registration->stream_id;
  EXPECT_EQ(kernel_.run_admitted(std::move(params)).response, "Hello");

  std::vector<std::uint64_t> delta_seqs;
  std::vector<nlohmann::json> ends;
  while (auto e = events_->try_receive()) {
    if (e->topic == "chat:stream_delta" && (*e->payload)["sessionId"] == sid) {
      EXPECT_EQ((*e->payload)["streamId"], stream_id);
      delta_seqs.push_back((*e->payload)["seq"].get<std::uint64_t>());
    }
    if (e->topic == "chat:stream_end") ends.push_back(*e->payload);
  }
  EXPECT_THAT(delta_seqs, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9)) << "numbered from 1 without a gap";
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["persistenceStatus"], "committed");
  EXPECT_EQ(ends[0]["status"], "completed");
  EXPECT_EQ(ends[0]["finalSeq"], 9);
  EXPECT_EQ(ends[0]["durableSeq"], ends[0]["finalSeq"]);

  // Deltas 7 to 9 were journalled as one event; the writer thread delivered them.
  auto reader = db_->acquire_reader();
  const auto blocks = session::load_stream_journal_blocks(reader.db(), run_id);
  ASSERT_FALSE(blocks.empty());
  const auto events = session::decode_journal_payload(blocks.back().payload);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq_start, 7u);
  EXPECT_EQ(events[0].seq, 9u);
  {
    std::lock_guard lock(delivered_on->m);
    EXPECT_NE(delivered_on->id, std::this_thread::get_id());
  }
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'turn-1'"), "completed");
  EXPECT_EQ(text("SELECT status FROM chat_stream_runs WHERE run_id = ?1", {run_id}), "committed");
  EXPECT_FALSE(session::active_turn_of(sid).has_value());
  EXPECT_FALSE(current_stream_id(sid).has_value());
}

TEST_F(TurnKernelTest, HttpTurnsGetNoTurnStartedEvent) {
  const std::string sid = new_session();
  Surface s = submit_interactive(sid, "turn-h", ChatSource::Http);
  s.request.interactive_admission->session_created = false;
  kernel_.admit(std::move(s.request));
  EXPECT_TRUE(client_events_.empty());
}

TEST_F(TurnKernelTest, WithoutExecutorTheTurnEndsFailedAndEverythingIsReleased) {
  const std::string sid = new_session();
  Surface s = submit_interactive(sid, "turn-1");
  AdmittedTurnParams params = kernel_.admit(std::move(s.request));
  const std::string run_id = params.turn.stream_registration->run.run_id;
  const std::string stream_id = params.turn.stream_registration->stream_id;
  stream_ends();
  int recoveries = 0;
  set_abandoned_stream_recovery([&](AbandonedStreamRun) { ++recoveries; });

  const TurnFailure failure = turn_failure_of([&] { kernel_.run_admitted(std::move(params)); });
  EXPECT_EQ(failure.message, "agent turn runtime is not registered");
  EXPECT_EQ(failure.kind, ChatTurnErrorKind::Rejected);
  EXPECT_FALSE(failure.markers.codex_only);

  EXPECT_EQ(text("SELECT status || '/' || interrupt_reason FROM chat_turns WHERE id = 'turn-1'"), "failed/unknown");
  EXPECT_EQ(text("SELECT error FROM chat_turns WHERE id = 'turn-1'"), "agent turn runtime is not registered");
  EXPECT_EQ(text("SELECT status FROM chat_stream_runs WHERE run_id = ?1", {run_id}), "failed");
  // The client sees the end of the stream, and the session is free for its next turn.
  const std::vector<nlohmann::json> ends = stream_ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "failed");
  EXPECT_EQ(ends[0]["interruptReason"], "unknown");
  EXPECT_EQ(ends[0]["streamId"], stream_id);
  EXPECT_FALSE(session::active_turn_of(sid).has_value());
  EXPECT_FALSE(current_stream_id(sid).has_value());
  EXPECT_EQ(recoveries, 0) << "a completed run is not handed to recovery";
}

TEST_F(TurnKernelTest, ExecutorFailuresAreSettledAndStampedWithTheChain) {
  struct Case {
    const char* name;
    std::optional<std::string> preference;
    AgentTurnExecutor executor;
    std::string message;
    ChatTurnErrorKind kind;
    bool codex_only;
    std::string stored;  // status/reason
  };
  const Case cases[] = {
      {"panic", std::nullopt, [](AdmittedTurnParams) -> AgentTurnOutcome { throw std::runtime_error("boom"); },
       "agent turn runtime panicked during execution", ChatTurnErrorKind::Panicked, false, "failed/unknown"},
      {"provider error on a codex-only chain", std::string("cx::m"),
       [](AdmittedTurnParams) -> AgentTurnOutcome {
         throw ChatTurnError(ChatTurnErrorKind::Provider, "upstream 500");
       },
       "upstream 500", ChatTurnErrorKind::Provider, true, "failed/provider_failed"},
      {"user stop", std::nullopt,
       [](AdmittedTurnParams) -> AgentTurnOutcome { throw ChatTurnError(ChatTurnErrorKind::Stopped, "stopped"); },
       "stopped", ChatTurnErrorKind::Stopped, false, "interrupted/user_stop"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTurnExecutorSlot slot;
    ASSERT_TRUE(slot.set(c.executor));
    TurnKernel kernel(slot);
    const std::string sid = new_session();
    const std::string turn = "turn-" + std::to_string(++n);
    Surface s = submit_interactive(sid, turn);
    s.request.model_selection = ConfiguredModelSelection{c.preference, false};
    const TurnFailure failure = turn_failure_of([&] { kernel.run_sequence(std::move(s.request)); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.markers.codex_only, c.codex_only);
    EXPECT_EQ(text("SELECT status || '/' || interrupt_reason FROM chat_turns WHERE id = ?1", {turn}), c.stored);
    EXPECT_FALSE(session::active_turn_of(sid).has_value());
    EXPECT_FALSE(current_stream_id(sid).has_value());
  }
}

TEST_F(TurnKernelTest, ExecutorRunsInsideTheExecutionScopeAndOwnsTheParameters) {
  const std::string sid = new_session();
  std::optional<ExecutionBudgetScope> seen;
  bool bound = true;
  std::string seen_session;
  ASSERT_TRUE(executors_.set([&](AdmittedTurnParams params) {
    seen = current_execution_budget_scope();
    bound = current_execution_bound();
    seen_session = params.turn.session_id;
    EXPECT_FALSE(params.stream_run_guard.has_value()) << "the kernel keeps the guard";
    return AgentTurnOutcome{"done", std::string("p::m")};
  }));
  EXPECT_FALSE(executors_.set([](AdmittedTurnParams) { return AgentTurnOutcome{}; })) << "set at most once";
  int recoveries = 0;
  set_abandoned_stream_recovery([&](AbandonedStreamRun) { ++recoveries; });

  Surface s = submit_interactive(sid, "turn-1");
  AdmittedTurnParams params = kernel_.admit(std::move(s.request));
  const std::string run_id = params.turn.stream_registration->run.run_id;
  const AgentTurnOutcome outcome = kernel_.run_admitted(std::move(params));
  EXPECT_EQ(outcome.response, "done");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->execution_id, run_id);
  EXPECT_FALSE(bound) << "no assistant receipt exists for the run";
  EXPECT_EQ(seen_session, sid);
  EXPECT_FALSE(current_execution_budget_scope().has_value()) << "the scope ends with the run";
  EXPECT_EQ(recoveries, 0);
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'turn-1'"), "running") << "success is the executor's to commit";

  // A turn without a stream registration runs without a scope.
  const std::string other = new_session();
  seen.reset();
  kernel_.run_admitted(kernel_.admit(base_request(other, ChatSource::Channel, std::nullopt)));
  EXPECT_FALSE(seen.has_value());
}

TEST_F(TurnKernelTest, BusySessionQueuesTheNextMessageAndRefusesASecondStream) {
  const std::string sid = new_session();
  Surface first = submit_interactive(sid, "turn-1");
  kernel_.admit(std::move(first.request));

  // The surface queues a second message while the first turn runs.
  auto second = session::admit_turn_user_message(*db_, session::test::queued_message("req-2", sid), "turn-2");
  EXPECT_FALSE(second.direct.has_value());
  ASSERT_TRUE(second.queued.has_value());
  EXPECT_EQ(second.busy, session::SessionBusyReason::TurnRunning);

  // A session whose stream another turn holds is refused at the claim, with nothing written.
  const std::string held = new_session();
  const BeginStreamResult holder = begin_stream(held, ChatSource::Cron);
  Surface late = submit_interactive(held, "turn-3");
  const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(late.request)); });
  EXPECT_EQ(failure.message, "active_stream: session " + held + " already has active stream " + holder.stream_id +
                                 " from cron");
  EXPECT_TRUE(failure.markers.busy);
  EXPECT_EQ(count("SELECT count(*) FROM chat_turns WHERE session_id = ?1", {held}), 0);
  EXPECT_EQ(current_stream_id(held), holder.stream_id) << "the holder is untouched";
  EXPECT_EQ(session::active_turn_of(held)->stop_state->load(), 0);
}

TEST_F(TurnKernelTest, StopRacesWithPromptPersistence) {
  // Stop closed the fence before the write: nothing is written, the stream ends interrupted.
  {
    const std::string sid = new_session();
    Surface s = submit_interactive(sid, "turn-1");
    ASSERT_EQ(session::cancel_active_turn(sid, std::nullopt).status, session::CancelActiveTurnStatus::Cancelled);
    stream_ends();
    const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(s.request)); });
    EXPECT_EQ(failure.message, "chat stopped before prompt persistence completed");
    EXPECT_EQ(failure.kind, ChatTurnErrorKind::Stopped);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE session_id = ?1", {sid}), 0);
    EXPECT_EQ(count("SELECT count(*) FROM chat_turns WHERE session_id = ?1", {sid}), 0);
    EXPECT_FALSE(current_stream_id(sid).has_value());
    const auto ends = stream_ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["interruptReason"], "user_stop");
    EXPECT_FALSE(session::active_turn_of(sid).has_value());
  }
  // Stop arrived while the write ran (its cancel flag is set once the fence is taken): the
  // prompt stays, the turn ends interrupted by the user.
  {
    const std::string sid = new_session();
    Surface s = submit_interactive(sid, "turn-2");
    session::active_turn_of(sid)->cancel_requested->store(true);
    const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(s.request)); });
    EXPECT_EQ(failure.message, "chat stopped while prompt persistence completed");
    EXPECT_EQ(failure.kind, ChatTurnErrorKind::Stopped);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE session_id = ?1 AND role = 'user'", {sid}), 1);
    EXPECT_EQ(text("SELECT status || '/' || interrupt_reason FROM chat_turns WHERE id = 'turn-2'"),
              "interrupted/user_stop");
    EXPECT_EQ(text("SELECT status FROM chat_stream_runs WHERE turn_id = 'turn-2'"), "interrupted");
    EXPECT_FALSE(current_stream_id(sid).has_value());
    EXPECT_FALSE(session::active_turn_of(sid).has_value());
  }
  // The running-turn entry is gone (a Stop released it): refused before anything is claimed.
  {
    const std::string sid = new_session();
    Surface s = submit_interactive(sid, "turn-3");
    s.running.reset();
    const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(s.request)); });
    EXPECT_EQ(failure.message, "interactive active-turn lease is no longer current");
    EXPECT_FALSE(current_stream_id(sid).has_value());
  }
}

TEST_F(TurnKernelTest, InteractiveProofMustMatchTheRequest) {
  struct Case {
    const char* name;
    std::function<void(TurnRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"no turn id", [](TurnRequest& r) { r.turn_id.reset(); }, "interactive turn is missing a visible turn id"},
      {"http request, desktop proof", [](TurnRequest& r) { r.source = ChatSource::Http; },
       "interactive turn proof does not match the submitted request"},
      {"other turn id", [](TurnRequest& r) { r.interactive_admission->turn_id = "other"; },
       "interactive turn proof does not match the submitted request"},
      {"another lease", [](TurnRequest& r) { r.interactive_lease = "another-claim"; },
       "interactive turn proof does not match the submitted request"},
      {"no message", [](TurnRequest& r) { r.interactive_admission->no_message = true; },
       "interactive admission requires a user message"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = new_session();
    Surface s = submit_interactive(sid, "turn-" + std::to_string(++n));
    c.change(s.request);
    const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(s.request)); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.kind, ChatTurnErrorKind::Rejected);
    EXPECT_FALSE(current_stream_id(sid).has_value()) << "nothing was claimed";
    EXPECT_EQ(count("SELECT count(*) FROM chat_turns WHERE session_id = ?1", {sid}), 0);
  }
}

TEST_F(TurnKernelTest, AdmissionRefusesWhatItCannotProve) {
  struct Case {
    const char* name;
    std::function<TurnRequest(const std::string& sid)> setup;
    std::string message;
    ChatTurnErrorKind kind;
    bool mismatch;
  };
  std::optional<std::string> home;
  const auto home_session = [&] {
    if (!home) {
      home = new_session();
      exec("UPDATE sessions SET kind = 'personal_assistant' WHERE id = ?1", {*home});
    }
    return *home;
  };
  const Case cases[] = {
      {"imported conversation",
       [&](const std::string& sid) {
         exec("INSERT INTO session_import_sources (provider, source_id, session_id, content_hash, imported_at)"
              " VALUES ('x', ?1, ?1, 'h', 't')",
              {sid});
         return base_request(sid, ChatSource::Eval, std::nullopt);
       },
       "Imported Codex conversations are read-only", ChatTurnErrorKind::Blocked, false},
      {"research session without proof",
       [&](const std::string& sid) {
         exec("UPDATE sessions SET kind = 'personal_assistant_research' WHERE id = ?1", {sid});
         return base_request(sid, ChatSource::Cron, std::nullopt);
       },
       "Private research requires its sealed source proof", ChatTurnErrorKind::Rejected, true},
      {"home conversation from a desktop",
       [&](const std::string&) { return base_request(home_session(), ChatSource::Desktop, std::nullopt); },
       "personal assistant home conversations cannot be admitted by this runtime", ChatTurnErrorKind::Rejected, true},
      {"home conversation from a channel",
       [&](const std::string&) { return base_request(home_session(), ChatSource::Channel, std::nullopt); },
       "Private assistant requires an owner conversation", ChatTurnErrorKind::Rejected, true},
      {"a source proof",
       [&](const std::string& sid) {
         TurnRequest r = base_request(sid, ChatSource::Channel, std::nullopt);
         r.source_proof = ChannelLineageProof{"c", "a", "chat"};
         return r;
       },
       "restricted turn source proofs cannot be admitted by this runtime", ChatTurnErrorKind::Rejected, true},
      {"assistant work item run",
       [&](const std::string& sid) {
         exec("PRAGMA foreign_keys = OFF");
         exec("INSERT INTO assistant_item_runs (turn_id, item_id, request_id, continuation_owner, started_at)"
              " VALUES ('tool-turn', 'item-1', 'req-1', 'worker', 0)");
         exec("PRAGMA foreign_keys = ON");
         return base_request(sid, ChatSource::SessionTool, std::string("tool-turn"));
       },
       "assistant work-item runs cannot be admitted by this runtime", ChatTurnErrorKind::Rejected, false},
      {"evaluation session without pin",
       [&](const std::string& sid) {
         registration_.emplace(evaluation::register_evaluation_context({.session_id = sid}));
         return base_request(sid, ChatSource::Cron, std::nullopt);
       },
       "registered evaluation Session has no model pin", ChatTurnErrorKind::Rejected, true},
      {"selection already taken",
       [&](const std::string& sid) {
         TurnRequest r = base_request(sid, ChatSource::Cron, std::nullopt);
         r.model_selection.reset();
         return r;
       },
       "turn submission has no model-selection capability", ChatTurnErrorKind::Rejected, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registration_.reset();
    const std::string sid = new_session();
    TurnRequest request = c.setup(sid);
    const TurnFailure failure = turn_failure_of([&] { kernel_.admit(std::move(request)); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.markers.mismatch, c.mismatch);
  }
  registration_.reset();
}

TEST_F(TurnKernelTest, EvaluationPinCutsTheChainToThePinnedModel) {
  const std::string sid = new_session();
  exec("UPDATE sessions SET provider_id = 'p', model_id = 'm' WHERE id = ?1", {sid});
  config_->fallback_models = {ActiveModel{"cx", "m"}};
  registration_.emplace(evaluation::register_evaluation_context({.session_id = sid}));
  AdmittedTurnParams params = kernel_.admit(base_request(sid, ChatSource::Cron, std::nullopt));
  EXPECT_EQ(params.turn.model_chain, (std::vector<ActiveModel>{{"p", "m"}}));
  // An evaluation turn never gets the pin: it brings its own chain.
  TurnRequest eval = base_request(sid, ChatSource::Eval, std::nullopt);
  eval.model_selection = IsolatedModelChain{{ActiveModel{"cx", "m"}, ActiveModel{"p", "m"}}};
  EXPECT_EQ(kernel_.admit(std::move(eval)).turn.model_chain.size(), 2u);
  registration_.reset();
}

TEST_F(TurnKernelTest, IdentityAttachRulesOfTheRunSequence) {
  const std::string sid = new_session();
  const TurnFailure channel = turn_failure_of([&] { kernel_.run_sequence(base_request(sid, ChatSource::Channel, "t1")); });
  EXPECT_EQ(channel.message, "channel turn cannot attach a persisted chat-turn identity");
  TurnRequest im = base_request(sid, ChatSource::Cron, "t1");
  im.source_proof = ImViewProof{"t1"};
  EXPECT_EQ(turn_failure_of([&] { check_turn_identity_attach(im); }).message,
            "Restricted IM source identity does not match");
  EXPECT_EQ(check_turn_identity_attach(base_request(sid, ChatSource::Cron, "t1")), TurnSettlementMode::FromRequest);
  EXPECT_EQ(check_turn_identity_attach(base_request(sid, ChatSource::Desktop, "t1")),
            TurnSettlementMode::FromAdmittedOnly);
}

TEST_F(TurnKernelTest, FailedAdmissionOfAPersistedScheduledTurnIsConverged) {
  // A scheduled turn persisted before admission, refused by admission: the run sequence
  // settles it from the request, and only once.
  const std::string sid = new_session();
  session::insert_chat_turn(*db_, "cron-turn", sid, "cron", std::nullopt);
  TurnRequest request = base_request(sid, ChatSource::Cron, "cron-turn");
  request.model_selection = IsolatedModelChain{{ActiveModel{"p", "m"}}};
  stream_ends();
  const TurnFailure failure = turn_failure_of([&] { kernel_.run_sequence(std::move(request)); });
  EXPECT_EQ(failure.message, "isolated evaluation model chains are forbidden for production turns");
  EXPECT_EQ(text("SELECT status || '/' || interrupt_reason FROM chat_turns WHERE id = 'cron-turn'"), "failed/unknown");
  EXPECT_EQ(stream_ends().size(), 1u) << "a cron turn's stream end is announced";

  // A second convergence finds the turn settled and announces nothing.
  TurnFailureFallback again;
  again.session_id = sid;
  again.turn_id = "cron-turn";
  again.db = db_;
  again.source = ChatSource::Cron;
  std::move(again).converge(ChatTurnError(ChatTurnErrorKind::Stopped, "late"));
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'cron-turn'"), "failed");
  EXPECT_TRUE(stream_ends().empty());
}

TEST_F(TurnKernelTest, RoleFailureAfterPersistenceSettlesTheTurn) {
  const std::string sid = new_session();
  Surface s = submit_interactive(sid, "turn-1");
  // The run admission creates is a work item's main execution whose follow-ups cannot be read.
  exec("CREATE TEMP TRIGGER kernel_test_receipt AFTER INSERT ON main.chat_stream_runs BEGIN"
       " INSERT INTO assistant_execution_receipts (execution_id, session_id, root_turn_id, item_id,"
       " item_revision, is_subtask) VALUES (NEW.run_id, NEW.session_id, 'root', 'item', 1, 0); END");
  exec("ALTER TABLE assistant_followups DROP COLUMN instruction");
  const TurnFailure failure = turn_failure_of([&] { kernel_.run_sequence(std::move(s.request)); });
  EXPECT_THAT(failure.message, HasSubstr("instruction"));
  EXPECT_EQ(text("SELECT status FROM chat_turns WHERE id = 'turn-1'"), "failed");
  EXPECT_FALSE(current_stream_id(sid).has_value());
  EXPECT_FALSE(session::active_turn_of(sid).has_value());
}

TEST(TurnTerminalOutcome, MapsEveryKindAndSubKind) {
  struct Case {
    ChatTurnErrorKind kind;
    std::uint8_t sub_kind;
    TurnTerminalOutcome expected;
  };
  const Case cases[] = {
      {ChatTurnErrorKind::Stopped, 3, {ChatTurnStatus::Interrupted, TurnInterruptReason::UserStop}},
      {ChatTurnErrorKind::Provider, 0, {ChatTurnStatus::Failed, TurnInterruptReason::ProviderFailed}},
      {ChatTurnErrorKind::Blocked, 0, {ChatTurnStatus::Failed, TurnInterruptReason::ProviderBlocked}},
      {ChatTurnErrorKind::Blocked, 1, {ChatTurnStatus::Failed, TurnInterruptReason::RequestContract}},
      {ChatTurnErrorKind::Blocked, 2, {ChatTurnStatus::Failed, TurnInterruptReason::RetryDeferred}},
      {ChatTurnErrorKind::Blocked, 11, {ChatTurnStatus::Failed, TurnInterruptReason::CurrentToolGroupOverflow}},
      {ChatTurnErrorKind::Blocked, 12, {ChatTurnStatus::Failed, TurnInterruptReason::DispatchUnknown}},
      {ChatTurnErrorKind::Blocked, kChatTurnNoSubKind, {ChatTurnStatus::Failed, TurnInterruptReason::Unknown}},
      {ChatTurnErrorKind::Rejected, 0, {ChatTurnStatus::Failed, TurnInterruptReason::Unknown}},
      {ChatTurnErrorKind::Panicked, 0, {ChatTurnStatus::Failed, TurnInterruptReason::Unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.kind)) + "/" + std::to_string(c.sub_kind));
    EXPECT_EQ(terminal_outcome_of(ChatTurnError(c.kind, "x", {}, c.sub_kind)), c.expected);
  }
}

}  // namespace
}  // namespace ov::core::chat_engine
