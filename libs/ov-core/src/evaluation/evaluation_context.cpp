// The registry of sessions under evaluation and the admission of their model calls.
#include "ov/core/evaluation/evaluation_context.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ov::core::evaluation {

struct EvalAdmissionAccess {
  static EvalModelAdmission make(std::string session_id, std::uint64_t registration) {
    return EvalModelAdmission(std::move(session_id), registration);
  }
};

namespace {

struct EvalRegistryEntry {
  EvaluationContext context;
  // Distinguishes this registration from a later one of the same session, so that an
  // admission outliving its registration never touches the next one's counters.
  std::uint64_t registration = 0;
  std::uint64_t admitted = 0;  // admissions granted in total, counted against the budget
  std::uint64_t held = 0;      // admissions not yet released
  bool ended = false;
};

struct EvalRegistry {
  std::mutex m;
  std::uint64_t next_registration = 1;                              // guarded by m
  std::map<std::string, EvalRegistryEntry, std::less<>> sessions;   // guarded by m
};

EvalRegistry& eval_registry() {
  static EvalRegistry instance;
  return instance;
}

enum class EvalAdmissionKind { Call, Automation };

// The refusal of a new admission of `entry`, or nullopt. Caller holds the registry mutex.
std::optional<std::string> eval_refusal_of(const EvalRegistryEntry& entry, EvalAdmissionKind kind) {
  if (!entry.context.trial_id || entry.context.trial_id->empty())
    return std::string("evaluation model admission denied: missing trial");
  if (entry.ended) {
    return std::string(kind == EvalAdmissionKind::Call
                           ? "evaluation model admission denied: Session ended before call retention"
                           : "evaluation model admission denied: Session ended before automation retention");
  }
  if (entry.context.model_call_budget && entry.admitted >= *entry.context.model_call_budget)
    return fmt::format("evaluation budget exhausted: model call budget of {} used",
                       *entry.context.model_call_budget);
  return std::nullopt;
}

// Grants an admission of the session's registered context, or throws its refusal; nullopt
// when the session is not under evaluation.
std::optional<EvalModelAdmission> eval_admit(std::string_view session_id, EvalAdmissionKind kind) {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return std::nullopt;
  EvalRegistryEntry& entry = it->second;
  if (auto refusal = eval_refusal_of(entry, kind)) throw EvalAdmissionRefused(*refusal);
  ++entry.admitted;
  ++entry.held;
  return EvalAdmissionAccess::make(it->first, entry.registration);
}

void eval_release(const std::string& session_id, std::uint64_t registration) noexcept {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end() || it->second.registration != registration) return;
  if (it->second.held > 0) --it->second.held;
}

void eval_unregister(const std::string& session_id, std::uint64_t registration) noexcept {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it != registry.sessions.end() && it->second.registration == registration) registry.sessions.erase(it);
}

}  // namespace

EvalAdmissionRefused::EvalAdmissionRefused(const std::string& message)
    : CodedError("evaluation_admission_refused", message) {}

EvalModelAdmission::EvalModelAdmission(EvalModelAdmission&& other) noexcept
    : session_id_(std::move(other.session_id_)), registration_(std::exchange(other.registration_, 0)) {}

EvalModelAdmission& EvalModelAdmission::operator=(EvalModelAdmission&& other) noexcept {
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    registration_ = std::exchange(other.registration_, 0);
  }
  return *this;
}

EvalModelAdmission::~EvalModelAdmission() { release(); }

void EvalModelAdmission::release() noexcept {
  if (registration_ == 0) return;
  eval_release(session_id_, std::exchange(registration_, 0));
}

EvaluationContextRegistration::EvaluationContextRegistration(EvaluationContextRegistration&& other) noexcept
    : session_id_(std::move(other.session_id_)), registration_(std::exchange(other.registration_, 0)) {}

EvaluationContextRegistration& EvaluationContextRegistration::operator=(
    EvaluationContextRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    session_id_ = std::move(other.session_id_);
    registration_ = std::exchange(other.registration_, 0);
  }
  return *this;
}

EvaluationContextRegistration::~EvaluationContextRegistration() { reset(); }

void EvaluationContextRegistration::reset() noexcept {
  if (registration_ == 0) return;
  eval_unregister(session_id_, std::exchange(registration_, 0));
}

EvaluationContextRegistration register_evaluation_context(EvaluationContext context) {
  if (context.session_id.empty()) throw ov::Error("evaluation context requires a session id");
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  if (registry.sessions.count(context.session_id) != 0)
    throw ov::Error(
        fmt::format("evaluation context is already registered for session '{}'", context.session_id));
  const std::uint64_t registration = registry.next_registration++;
  std::string session_id = context.session_id;
  registry.sessions.emplace(session_id, EvalRegistryEntry{.context = std::move(context), .registration = registration});
  return EvaluationContextRegistration(std::move(session_id), registration);
}

std::uint64_t end_evaluation_session(std::string_view session_id) {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return 0;
  it->second.ended = true;
  return it->second.held;
}

std::optional<EvaluationContext> evaluation_context_of(std::string_view session_id) {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return std::nullopt;
  return it->second.context;
}

std::optional<EvalModelAdmission> admit_eval_model_call(std::optional<std::string_view> session_id) {
  if (!session_id) return std::nullopt;
  return eval_admit(*session_id, EvalAdmissionKind::Call);
}

std::optional<std::string> check_eval_model_admission(std::string_view session_id) {
  EvalRegistry& registry = eval_registry();
  std::lock_guard lock(registry.m);
  const auto it = registry.sessions.find(session_id);
  if (it == registry.sessions.end()) return std::nullopt;
  return eval_refusal_of(it->second, EvalAdmissionKind::Call);
}

EvalModelAdmission admit_eval_model_automation(std::string_view session_id) {
  std::optional<EvalModelAdmission> admission = eval_admit(session_id, EvalAdmissionKind::Automation);
  return admission ? std::move(*admission) : EvalModelAdmission();
}

}  // namespace ov::core::evaluation
