#include "ov/core/chat_engine/turn_kernel.hpp"

#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/assistant/execution_role.hpp"
#include "ov/core/chat_engine/execution_scope.hpp"
#include "ov/core/chat_engine/stream_broadcast.hpp"
#include "ov/core/chat_engine/stream_seq.hpp"
#include "ov/core/chat_engine/turn_failure_fallback.hpp"
#include "ov/core/chat_engine/turn_model_chain.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_kinds.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_runs.hpp"
#include "ov/core/session/turn_queue.hpp"
#include "ov/core/session/turns.hpp"
#include "ov/core/session/user_turn_persistence.hpp"

namespace ov::core::chat_engine {

namespace {

using session::SessionKind;

constexpr std::string_view kAdmitLabel = "ov::core::chat_engine::turn_kernel::TurnKernel::admit";
constexpr std::string_view kAdmitInteractiveLabel = "ov::core::chat_engine::turn_kernel::admit_interactive";

// Runs one database step of admission on the blocking pool; its failure (the runtime's
// shutdown included) becomes a `rejected` error carrying its text.
template <class F>
auto admission_step(std::string_view label, F&& fn) {
  try {
    return ov::run_blocking(label, std::forward<F>(fn));
  } catch (const ChatTurnError&) {
    throw;
  } catch (const std::exception& e) {
    throw rejected_from(e);
  }
}

session::SessionDB& admission_db(const TurnRequest& request) {
  if (!request.db) throw rejected_turn("turn admission has no session database");
  return *request.db;
}

// The session's kind, or nothing when it has no row.
std::optional<SessionKind> turn_kernel_session_kind(session::SessionDB& db, const std::string& session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), "SELECT COALESCE(kind,'regular') FROM sessions WHERE id = ?1");
  st.bind(1, session_id);
  if (!st.executeStep()) return std::nullopt;
  return session::parse_session_kind(st.getColumn(0).getString());
}

template <class P>
bool proof_is(const TurnRequest& request) {
  return request.source_proof && std::holds_alternative<P>(*request.source_proof);
}

// The gate of the sessions that only a proven source may drive. The turns it would send on to
// the personal assistant's own admission (its home context, its proofs) are refused here: that
// admission is not built, and admitting them unchecked would skip what protects those sessions.
void session_kind_gate(const TurnRequest& request, std::optional<SessionKind> kind) {
  const ChatSource source = request.source;
  if (kind == SessionKind::PersonalAssistantResearch) {
    if (!proof_is<ResearchExecutionProof>(request)) {
      throw rejected_turn("Private research requires its sealed source proof", {.mismatch = true});
    }
    return;  // the proof itself is refused below
  }
  if (kind == SessionKind::PersonalAssistantIm) {
    if (!proof_is<ImViewProof>(request)) {
      throw rejected_turn("Restricted IM view requires its paired source proof", {.mismatch = true});
    }
    if (source == ChatSource::AssistantResearch) throw rejected_turn("Research source proof is missing", {.mismatch = true});
    return;
  }
  if (source == ChatSource::AssistantResearch && !proof_is<ResearchExecutionProof>(request)) {
    throw rejected_turn("Research source proof is missing", {.mismatch = true});
  }
  if (kind == SessionKind::PersonalAssistant) {
    if (source == ChatSource::Desktop || source == ChatSource::Http) {
      throw rejected_turn("personal assistant home conversations cannot be admitted by this runtime",
                          {.mismatch = true});
    }
    throw rejected_turn("Private assistant requires an owner conversation", {.mismatch = true});
  }
}

// The newest running sub-agent run of a child session that an assistant item owns, or a lost
// binding. An ordinary sub-agent turn passes.
void check_subagent_binding(session::SessionDB& db, const std::string& session_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement bound(reader.db(),
                          "SELECT b.item_id FROM assistant_owned_sources b JOIN subagent_runs s ON s.run_id=b.source_id"
                          " WHERE b.source_kind='subagent' AND s.child_session_id=?1 AND s.status='running'"
                          " ORDER BY s.started_at DESC LIMIT 1");
  bound.bind(1, session_id);
  if (bound.executeStep()) {
    throw rejected_turn("assistant work in sub-agent sessions cannot be admitted by this runtime", {.mismatch = true});
  }
  SQLite::Statement lost(reader.db(),
                         "SELECT EXISTS(SELECT 1 FROM assistant_execution_receipts WHERE session_id=?1)"
                         " OR EXISTS(SELECT 1 FROM assistant_source_receipts WHERE child_session_id=?1)");
  lost.bind(1, session_id);
  lost.executeStep();
  if (lost.getColumn(0).getInt64() != 0) throw ov::Error("Assistant child resume lacks current execution provenance");
}

bool turn_has_work_item(session::SessionDB& db, const std::string& turn_id) {
  auto reader = db.acquire_reader();
  SQLite::Statement st(reader.db(), "SELECT item_id FROM assistant_item_runs WHERE turn_id=?1");
  st.bind(1, turn_id);
  return st.executeStep();
}

// What the persistence step found.
enum class PersistOutcome { Persisted, StoppedWhile, StoppedBefore, Failed };

struct PersistResult {
  PersistOutcome outcome = PersistOutcome::Failed;
  std::optional<session::PersistedUserTurn> persisted;
  std::string error;
};

// The end of an interactive turn that a Stop met while its prompt was being persisted: the
// persisted turn ends interrupted by the user, a queued message that was not written goes back
// to the queue, the client sees the stream end, and the session's registrations are released.
// Never fails.
void settle_interactive_stop(const TurnRequest& request, const InteractiveAdmission& admission,
                             const std::string& stream_id, const std::optional<std::string>& run_id, bool persisted) {
  const std::string& session_id = request.session_id;
  const std::string& turn_id = *request.turn_id;
  try {
    ov::run_blocking(kAdmitInteractiveLabel, [&] {
      if (persisted) {
        session::finish_chat_turn(*request.db, turn_id, session::ChatTurnStatus::Interrupted,
                                  session::TurnInterruptReason::UserStop, std::nullopt);
        if (run_id) {
          try {
            session::interrupt_stream_run(*request.db, *run_id, session::ChatTurnStatus::Interrupted,
                                          std::string(session::to_string(session::TurnInterruptReason::UserStop)),
                                          std::nullopt);
          } catch (const std::exception&) {
            // Already ended by the Stop's own settlement.
          }
        }
      } else if (admission.queued_request_id) {
        session::release_queued_dispatch(*request.db, session_id, *admission.queued_request_id, turn_id);
      }
    });
  } catch (const std::exception& e) {
    OV_LOG_WARN("chat", "pre_turn_cancel_cleanup", "Stop settlement of turn {} in session {} failed: {}", turn_id,
                session_id, e.what());
  }
  try {
    finalize_chat_stream(request.db, StreamEndRequest{.session_id = session_id,
                                                      .stream_id = stream_id,
                                                      .turn_id = turn_id,
                                                      .status = session::ChatTurnStatus::Interrupted,
                                                      .interrupt_reason = session::TurnInterruptReason::UserStop,
                                                      .error = std::nullopt});
    session::active_turn_matches(session_id, turn_id);
  } catch (const std::exception&) {
    // Announcements are best effort.
  }
  end_stream(session_id, stream_id);
}

void send_client_event(const TurnRequest& request, const nlohmann::json& event) {
  if (!request.event_sink) return;
  try {
    request.event_sink(event.dump());
  } catch (const std::exception& e) {
    OV_LOG_WARN("chat", "turn_kernel", "client event sink failed for session {}: {}", request.session_id, e.what());
  }
}

// Admission of a desktop or HTTP submission: checks the proof against the request and the live
// running-turn entry, claims the session's stream, and persists the user message, the chat
// turn and the stream run under the entry's persistence fence.
void admit_interactive(TurnRequest& request, InteractiveAdmission admission) {
  if (!request.turn_id) throw rejected_turn("interactive turn is missing a visible turn id");
  const bool surface_source = request.source == ChatSource::Desktop || request.source == ChatSource::Http;
  if (!surface_source || admission.source != request.source || admission.session_id != request.session_id ||
      admission.turn_id != *request.turn_id) {
    throw rejected_turn("interactive turn proof does not match the submitted request");
  }
  const std::optional<session::ActiveTurnEntry> entry = session::active_turn_of(request.session_id);
  if (!entry) throw rejected_turn("interactive active-turn lease is no longer current");
  if (request.interactive_lease.empty() || entry->claim_id != request.interactive_lease) {
    throw rejected_turn("interactive turn proof does not match the submitted request");
  }
  if (admission.no_message) throw rejected_turn("interactive admission requires a user message");
  if (admission.edit) throw rejected_turn("editing the latest user turn is not supported by this runtime");
  const std::string source_text(chat_source_name(request.source));
  admission.message.source = source_text;

  const BeginStreamResult claim = begin_stream(request.session_id, request.source);
  if (!claim.created) {
    throw rejected_turn(fmt::format("active_stream: session {} already has active stream {} from {}",
                                    request.session_id, claim.stream_id, chat_source_name(claim.source)),
                        {.busy = true});
  }
  const std::string stream_id = claim.stream_id;
  session::set_active_turn_stream_id(request.session_id, *request.turn_id, stream_id);
  const std::string run_id = ov::new_uuid_v4();
  const std::optional<UiChatDispatch> dispatch =
      request.ui_chat_dispatch ? request.ui_chat_dispatch : admission.ui_chat_dispatch;

  session::PersistUserTurnRequest persist;
  persist.turn_id = *request.turn_id;
  persist.session_id = request.session_id;
  persist.source = source_text;
  persist.stream_id = stream_id;
  persist.message = admission.message;
  if (dispatch) {
    persist.ui_surface = dispatch->surface;
    persist.client_request_id = dispatch->client_request_id;
    persist.request_fingerprint = dispatch->request_fingerprint;
  }
  persist.stream_run = session::StreamRunRequest{.run_id = run_id,
                                                 .session_id = request.session_id,
                                                 .source = request.source,
                                                 .stream_id = stream_id,
                                                 .turn_id = *request.turn_id,
                                                 .provider_shape = ""};

  PersistResult result;
  try {
    result = ov::run_blocking(kAdmitInteractiveLabel, [&] {
      PersistResult out;
      // The entry must still be this turn's and its state word must move from 0 to 1; a Stop
      // that moved it to 3 first means nothing is written.
      if (!session::begin_prompt_persistence(request.session_id, *request.turn_id)) {
        out.outcome = PersistOutcome::StoppedBefore;
        return out;
      }
      try {
        session::PersistedUserTurn persisted = session::persist_user_turn(*request.db, persist);
        if (!persisted.stream_run) throw ov::Error("interactive admission always creates a stream registration");
        out.persisted = std::move(persisted);
        session::finish_prompt_persistence(request.session_id, *request.turn_id, true);
        const std::optional<session::ActiveTurnEntry> current = session::active_turn_of(request.session_id);
        const bool cancelled = current && current->turn_id == *request.turn_id && current->cancel_requested->load();
        out.outcome = cancelled ? PersistOutcome::StoppedWhile : PersistOutcome::Persisted;
      } catch (const std::exception& e) {
        session::finish_prompt_persistence(request.session_id, *request.turn_id, false);
        out.outcome = PersistOutcome::Failed;
        out.error = e.what();
      }
      return out;
    });
  } catch (const std::exception& e) {
    result.outcome = PersistOutcome::Failed;
    result.error = e.what();
  }

  switch (result.outcome) {
    case PersistOutcome::Persisted:
      break;
    case PersistOutcome::StoppedWhile:
      settle_interactive_stop(request, admission, stream_id, run_id, true);
      throw ChatTurnError(ChatTurnErrorKind::Stopped, "chat stopped while prompt persistence completed");
    case PersistOutcome::StoppedBefore:
      settle_interactive_stop(request, admission, stream_id, std::nullopt, false);
      throw ChatTurnError(ChatTurnErrorKind::Stopped, "chat stopped before prompt persistence completed");
    case PersistOutcome::Failed:
      end_stream(request.session_id, stream_id);
      if (admission.queued_request_id) {
        try {
          ov::run_blocking(kAdmitInteractiveLabel, [&] {
            session::release_queued_dispatch(*request.db, request.session_id, *admission.queued_request_id, *request.turn_id);
          });
        } catch (const std::exception&) {
          // The persistence error is the turn's; the row is reconciled by the queue's own repair.
        }
      }
      throw rejected_turn(result.error);
  }

  if (admission.session_created) {
    send_client_event(request, {{"session_id", request.session_id}, {"type", "session_created"}});
  }
  if (request.source == ChatSource::Desktop) {
    send_client_event(request, {{"session_id", request.session_id},
                                {"stream_id", stream_id},
                                {"turn_id", *request.turn_id},
                                {"type", "turn_started"}});
  }
  request.stream_registration = TurnStreamRegistration{.stream_id = stream_id,
                                                   .run = std::move(*result.persisted->stream_run),
                                                   .message_id = result.persisted->user_message_id};
  request.ui_chat_dispatch = dispatch;
  request.interactive_further = std::move(admission.further);
}

// The work-item instruction a main execution of an assistant item runs under.
constexpr std::string_view kWorkItemInstruction =
    "\nThis is an admitted Orvo work item. Stay within the original request and current permissions. Before ending, "
    "use assistant_report: done only after reading back/checking the requested result; continue with a specific "
    "bounded next_instruction for partial work; waiting for an external dependency; failed for an unverified "
    "outcome. For a human decision use assistant_report outcome=waiting with question/options, then end this turn: "
    "the durable answer resumes a NEW execution. Do not use the blocking ask_user_question or send_notification for "
    "this item. Spawned jobs/subagents retain the same item and cumulative budget; do not report done while their "
    "results remain unverified. Never repeat an external write with unknown outcome; report waiting and explain "
    "verification needed. Internal child completions use their standard continuation; do not schedule another "
    "duplicate consumer.";

// The tools and instructions of the turn's role in the personal assistant's executions.
void apply_assistant_role(TurnRequest& request) {
  if (!request.stream_registration) {
    request.removed_tools.emplace_back("assistant_report");
    return;
  }
  const std::string run_id = request.stream_registration->run.run_id;
  session::SessionDB& db = admission_db(request);
  const assistant::ExecutionRole role = admission_step(kAdmitLabel, [&] {
    auto reader = db.acquire_reader();
    return assistant::load_execution_role(reader.db(), run_id);
  });
  if (role != assistant::ExecutionRole::Main) {
    request.removed_tools.emplace_back("assistant_report");
    return;
  }
  request.removed_tools.emplace_back("ask_user_question");
  if (!request.run_instructions) request.run_instructions.emplace();
  request.run_instructions->append_text(kWorkItemInstruction);
  const nlohmann::json followups = admission_step(kAdmitLabel, [&] {
    auto reader = db.acquire_reader();
    SQLite::Statement st(reader.db(),
                         "SELECT instruction FROM assistant_followups"
                         " WHERE consumer_execution_id=?1 AND state='claimed'"
                         " AND (id LIKE 'owner-followup:%' OR id LIKE 'answer:%') ORDER BY due_at,id LIMIT 8");
    st.bind(1, run_id);
    nlohmann::json list = nlohmann::json::array();
    while (st.executeStep()) list.push_back(st.getColumn(0).getString());
    return list;
  });
  request.run_instructions->add_section(nlohmann::json{{"ownerFollowupData", followups}}.dump());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The executor slot

bool AgentTurnExecutorSlot::set(AgentTurnExecutor executor) {
  if (!executor) return false;
  std::lock_guard lock(m_);
  if (executor_) return false;
  executor_ = std::move(executor);
  return true;
}

AgentTurnExecutor AgentTurnExecutorSlot::get() const {
  std::lock_guard lock(m_);
  return executor_;
}

AgentTurnExecutorSlot& agent_turn_executor() {
  static AgentTurnExecutorSlot* slot = new AgentTurnExecutorSlot();
  return *slot;
}

void register_agent_turn_executor(AgentTurnExecutor executor) {
  if (!agent_turn_executor().set(std::move(executor))) ov::fatal("ov-agent-runtime executor must be registered exactly once");
}

// ---------------------------------------------------------------------------------------
// Admission

AdmittedTurnParams TurnKernel::admit(TurnRequest request) {
  session::SessionDB& db = admission_db(request);

  // A1: only a proven source may drive the personal assistant's restricted sessions.
  const std::optional<SessionKind> kind =
      admission_step(kAdmitLabel, [&] { return turn_kernel_session_kind(db, request.session_id); });
  session_kind_gate(request, kind);

  // A2: imported conversations are read-only, whatever the source.
  if (admission_step(kAdmitLabel, [&] { return session::session_has_import_source(db, request.session_id); })) {
    throw ChatTurnError(ChatTurnErrorKind::Blocked, "Imported Codex conversations are read-only");
  }

  // A3: a session registered for evaluation runs on its pinned model.
  std::optional<std::string> pin;
  if (request.source != ChatSource::Eval && evaluation::evaluation_context_of(request.session_id)) {
    const auto stored =
        admission_step(kAdmitLabel, [&] { return session::session_provider_model(db, request.session_id); });
    if (!stored) throw rejected_turn("registered evaluation Session has no model pin", {.mismatch = true});
    pin = stored->first + "::" + stored->second;
  }

  // A4: the model chain, from the snapshots taken at submission.
  TurnModelSelection selection = apply_eval_model_pin(take_model_selection(request), pin);
  fix_turn_model_chain(request, selection);
  if (pin) request.model_chain.resize(1);
  check_credential_lease(request);

  // A5: a sub-agent child that assistant work owns needs that work's own admission.
  if (request.source == ChatSource::Subagent) {
    admission_step(kAdmitLabel, [&] { check_subagent_binding(db, request.session_id); });
  }

  // A6: a session tool turn that runs an assistant work item.
  if (request.source == ChatSource::SessionTool && request.turn_id && !request.stream_registration &&
      admission_step(kAdmitLabel, [&] { return turn_has_work_item(db, *request.turn_id); })) {
    throw rejected_turn("assistant work-item runs cannot be admitted by this runtime");
  }

  // A7: restricted sources prove their origin; that admission is not built.
  if (request.source_proof) {
    request.source_proof.reset();
    throw rejected_turn("restricted turn source proofs cannot be admitted by this runtime", {.mismatch = true});
  }

  // A8: the interactive admission persists the prompt with its chat turn and stream run.
  if (request.interactive_admission) {
    InteractiveAdmission admission = std::move(*request.interactive_admission);
    request.interactive_admission.reset();
    admit_interactive(request, std::move(admission));
  }

  // A9: the turn's role in the personal assistant's executions. A failure here comes after the
  // prompt may have been persisted and the stream claimed; a desktop or HTTP runner builds no
  // fallback before admission, so the turn is settled here rather than left running for good.
  try {
    apply_assistant_role(request);
  } catch (const ChatTurnError& e) {
    if (request.stream_registration) TurnFailureFallback::from_request(request).converge(e);
    throw;
  }

  AdmittedTurnParams params;
  if (request.stream_registration) {
    params.stream_run_guard.emplace(request.session_id, request.stream_registration->run.run_id, request.turn_id,
                                    request.db, request.source);
  }
  params.turn = std::move(request);
  return params;
}

// ---------------------------------------------------------------------------------------
// Running

AgentTurnOutcome TurnKernel::run_admitted(AdmittedTurnParams params) {
  TurnFailureFallback fallback = TurnFailureFallback::from_admitted(params);
  const bool codex_only = chain_is_codex_only(params.turn);
  std::optional<StreamRunGuard> guard = std::move(params.stream_run_guard);
  params.stream_run_guard.reset();
  const std::shared_ptr<session::SessionDB> db = params.turn.db;
  std::optional<std::string> stream_run_id;
  if (params.turn.stream_registration) stream_run_id = params.turn.stream_registration->run.run_id;

  std::optional<AgentTurnOutcome> outcome;
  std::optional<ChatTurnError> failure;
  const auto run = [&] {
    AgentTurnExecutor executor = executors_->get();
    if (!executor) {
      failure = rejected_turn(std::string(kAgentTurnRuntimeMissing));
      return;
    }
    try {
      outcome = executor(std::move(params));
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being torn down: the guard hands the run to recovery
    } catch (const ChatTurnError& e) {
      failure = e;
    } catch (...) {
      failure = ChatTurnError(ChatTurnErrorKind::Panicked, std::string(kAgentTurnRuntimePanicked));
    }
  };
  try {
    if (stream_run_id && db) {
      execution_scope(db, stream_run_id, run);
    } else {
      run();
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception&) {
    // The scope settles its own role lookup; anything else escaping it is the runtime's fault.
    if (!outcome && !failure) failure = ChatTurnError(ChatTurnErrorKind::Panicked, std::string(kAgentTurnRuntimePanicked));
  }
  if (guard) guard->disarm();

  if (failure) {
    failure->set_codex_only(codex_only);
    std::move(fallback).converge(*failure);
    throw *failure;
  }
  return std::move(*outcome);
}

AgentTurnOutcome TurnKernel::run_sequence(TurnRequest request) {
  const TurnSettlementMode mode = check_turn_identity_attach(request);
  std::optional<TurnFailureFallback> fallback;
  if (mode == TurnSettlementMode::FromRequest) fallback = TurnFailureFallback::from_request(request);

  // What a failed admission must give back: a queued message already moved to this turn.
  std::optional<std::string> queued_request_id;
  if (request.interactive_admission && request.turn_id) queued_request_id = request.interactive_admission->queued_request_id;
  const std::string session_id = request.session_id;
  const std::optional<std::string> turn_id = request.turn_id;
  const std::shared_ptr<session::SessionDB> db = request.db;

  AdmittedTurnParams params;
  try {
    params = admit(std::move(request));
  } catch (const ChatTurnError& e) {
    if (e.kind() != ChatTurnErrorKind::Stopped && queued_request_id && db) {
      try {
        ov::run_blocking("ov::core::chat_engine::turn_kernel::run_sequence",
                         [&] { session::release_queued_dispatch(*db, session_id, *queued_request_id, *turn_id); });
      } catch (const std::exception& cleanup_error) {
        OV_LOG_WARN("chat", "pre_turn_cancel_cleanup", "Failed to release queued dispatch for stopped chat {}: {}",
                    session_id, cleanup_error.what());
      }
    }
    if (fallback) std::move(*fallback).converge(e);
    throw;
  }
  fallback.reset();
  return run_admitted(std::move(params));
}

}  // namespace ov::core::chat_engine
