// ov/core/evaluation/model_call_evaluation.hpp: the record of one model call of a session
// under evaluation, handed to the evaluation context's recorder.
//
// The evaluation runner installs the recorder (it derives the "model.call" event and stores
// it); callers only report. A session that is not under evaluation (no context registered)
// records nothing, and while no recorder is installed reports are dropped (one warning per
// process):
//
//   record_eval_model_call({.kind = "chat", .request_key = "eval:s1:round:2", ...});
//
// A record never holds an error's text: only its length and keyed fingerprint.
//
// Thread safety: any thread; the recorder is called without the slot's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ov::core::evaluation {

struct EvalModelCallRecord {
  std::string kind;         // "chat"
  std::string request_key;  // "eval:<session>:round:<r>"
  std::string operation;    // "chat_round"
  std::optional<std::string> provider_id;
  std::string provider_name;
  std::string model_id;
  std::string session_id;
  std::string agent_id;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> input_tokens;   // known input counts only
  std::optional<std::uint64_t> output_tokens;  // known output counts only
  // "provider_error bytes=<n> fingerprint=<audit fingerprint>" of a failed call.
  std::optional<std::string> error_detail;
};

using EvalModelCallRecorder = std::function<void(const EvalModelCallRecord&)>;

// Installs the recorder (an empty function removes it) and returns the one it replaces.
EvalModelCallRecorder set_eval_model_call_recorder(EvalModelCallRecorder recorder);

// Hands `record` to the recorder when its session is under evaluation; never throws (a
// recorder's exception is logged).
void record_eval_model_call(const EvalModelCallRecord& record);

}  // namespace ov::core::evaluation
