// ov/core/evaluation/evaluation_context.hpp: the process-wide registry of sessions under
// evaluation and the admission of their auxiliary model calls.
//
// A session is under evaluation while an `EvaluationContext` is registered for it. The
// evaluation runner registers one when a trial starts and keeps the returned registration
// alive for the trial; everything else only asks. Outside evaluation (no context registered,
// which is the state of every session unless something registers one) every question answers
// "not under evaluation" and every admission is granted at once with nothing to hold:
//
//   // a side query, a title job, a summary request ...
//   std::optional<EvalModelAdmission> admission = admit_eval_model_call(session_id);
//   ...                         // the model call; `admission` is held for its duration
//   // dropped here: the call's retention is released
//
//   if (evaluation_context_of(session_id)) { ... }   // e.g. refuse work that needs provenance
//
// Refusals throw `EvalAdmissionRefused`, whose what() is the refusal text:
//   "evaluation model admission denied: missing trial"
//   "evaluation model admission denied: Session ended before call retention"
//   "evaluation model admission denied: Session ended before automation retention"
//   "evaluation budget exhausted: model call budget of N used"
//
// Thread safety: every function may be called from any thread; the registry is guarded by
// one mutex, held only for the lookup or update itself (never during a model call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ov/base/error.hpp"

namespace ov::core::evaluation {

// What the registry knows of one session under evaluation.
struct EvaluationContext {
  // The session being evaluated (the registry's key).
  std::string session_id;
  // The trial the session belongs to; without one every model call of the session is refused.
  std::optional<std::string> trial_id;
  // The number of model admissions (calls and automation) the trial allows in total; no cap
  // when absent.
  std::optional<std::uint64_t> model_call_budget;

  friend bool operator==(const EvaluationContext&, const EvaluationContext&) = default;
};

// A refused model admission; code() is "evaluation_admission_refused".
class EvalAdmissionRefused : public ov::CodedError {
 public:
  explicit EvalAdmissionRefused(const std::string& message);
};

// A granted admission of a session under evaluation, held for the duration of the model work
// it admits and released when destroyed or moved from. A default-constructed admission holds
// nothing (the grant outside evaluation). Move-only.
class EvalModelAdmission {
 public:
  EvalModelAdmission() = default;
  EvalModelAdmission(EvalModelAdmission&& other) noexcept;
  EvalModelAdmission& operator=(EvalModelAdmission&& other) noexcept;
  EvalModelAdmission(const EvalModelAdmission&) = delete;
  EvalModelAdmission& operator=(const EvalModelAdmission&) = delete;
  ~EvalModelAdmission();

  // Whether this admission holds a retention of a registered context.
  bool holds() const noexcept { return registration_ != 0; }
  // Releases the retention now (idempotent).
  void release() noexcept;

 private:
  friend struct EvalAdmissionAccess;
  EvalModelAdmission(std::string session_id, std::uint64_t registration)
      : session_id_(std::move(session_id)), registration_(registration) {}
  std::string session_id_;
  std::uint64_t registration_ = 0;  // 0: holds nothing
};

// Keeps a context registered; unregisters it when destroyed. Admissions still held then are
// released harmlessly. Move-only.
class EvaluationContextRegistration {
 public:
  EvaluationContextRegistration() = default;
  EvaluationContextRegistration(EvaluationContextRegistration&& other) noexcept;
  EvaluationContextRegistration& operator=(EvaluationContextRegistration&& other) noexcept;
  EvaluationContextRegistration(const EvaluationContextRegistration&) = delete;
  EvaluationContextRegistration& operator=(const EvaluationContextRegistration&) = delete;
  ~EvaluationContextRegistration();

  // Removes the context now (idempotent).
  void reset() noexcept;

 private:
  friend EvaluationContextRegistration register_evaluation_context(EvaluationContext context);
  EvaluationContextRegistration(std::string session_id, std::uint64_t registration)
      : session_id_(std::move(session_id)), registration_(registration) {}
  std::string session_id_;
  std::uint64_t registration_ = 0;
};

// Registers `context` for its session. Throws ov::Error "evaluation context is already
// registered for session '<id>'" when one is, and "evaluation context requires a session id"
// for an empty id.
EvaluationContextRegistration register_evaluation_context(EvaluationContext context);

// Marks the session's evaluation as ended: later admissions are refused with the "Session
// ended before ... retention" texts while admissions already held stay valid until released.
// Returns the number of admissions still held; 0 (and nothing changes) when no context is
// registered.
std::uint64_t end_evaluation_session(std::string_view session_id);

// A copy of the context registered for the session, or nullopt when it is not under evaluation.
std::optional<EvaluationContext> evaluation_context_of(std::string_view session_id);

// Admits one auxiliary model call. nullopt (nothing to hold) without a session or for a session
// not under evaluation; an admission to hold for the call's duration otherwise. Throws
// EvalAdmissionRefused.
std::optional<EvalModelAdmission> admit_eval_model_call(std::optional<std::string_view> session_id);

// The refusal text a new model call of the session would get now, or nullopt. Admits nothing.
std::optional<std::string> check_eval_model_admission(std::string_view session_id);

// Admits model-driven automation of the session (work that may make several calls). Outside
// evaluation the returned admission holds nothing; under evaluation it holds a retention until
// the automation ends. Throws EvalAdmissionRefused.
EvalModelAdmission admit_eval_model_automation(std::string_view session_id);

}  // namespace ov::core::evaluation
