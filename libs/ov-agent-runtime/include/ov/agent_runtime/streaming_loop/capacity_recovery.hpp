// ov/agent_runtime/streaming_loop/capacity_recovery.hpp: making room in older history when
// the minimal (all-C0) request of the current tool group does not fit the round.
//
// One stage per replan, cheapest first:
//   stage 0 -> 1  Tier 0 projection: older ephemeral tool results are cleared, request only;
//   stage 1 -> 2  Tier 2 projection: older tool results are shortened (and, where the
//                 settings allow, replaced by the placeholder), request only;
//   stage 2 -> 3  Tier 3 summary of the history before the current tool group, through the
//                 context compaction run of the agent (core::run_context_compaction on the
//                 agent's conversation, which is the context); the current tool group and the
//                 user message that started the tool loop must survive it unchanged.
//   stage 3       nothing is left: the round fails with the overflow proof.
// Results of tools whose compaction policy is "protect" and results that carry image markers
// are never cleared or replaced (image results are not shortened either).
//
//   RecoveryStep step = recover_capacity(proof, state, input);
//   switch (step) { case RecoveryStep::Replan: ...; case RecoveryStep::EndRound: ...; }
//
// Until a compaction run is installed, the Tier 3 stage fails the round closed ("required
// history recovery failed closed"); no compaction runs and nothing stored changes.
// Thread safety: runs on the turn's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/request_projection.hpp"

namespace ov::agent_runtime::streaming_loop {

// ---- one recovery step

// The round's recovery state (reset at the start of each round).
struct RecoveryState {
  std::uint8_t stage = 0;             // 0..3, only grows within a round
  bool old_history_edited = false;    // a Tier 0 / Tier 2 projection edited this request
  std::uint64_t reclaimed_tokens = 0; // saturating sum of (before - after)
  bool summary_applied = false;
  ProjectionLabels labels;
};

// What recover_capacity works on. References are borrowed for the call.
struct RecoveryInput {
  core::StreamingAdapter& adapter;
  const std::atomic<bool>& cancel;
  std::string model;
  const core::ProviderRequest& params;  // the round's request parameters (history ignored)
  RoundCapacity capacity;
  const PendingToolGroup& group;
  std::vector<ResultPosition> located;  // the group in the request history
  bool compaction_enabled = true;
  core::CompactConfig compaction;
  RoundHistories histories;
  const ContextCheckpoint& checkpoint_context;
  // The agent's two summary flags (pending publication, published), saved and restored
  // around a Tier 3 attempt; nullptr when the caller keeps none.
  bool* summary_pending = nullptr;
  bool* summary_published = nullptr;
  // The agent whose conversation the Tier 3 summary runs on; null: no summary can run.
  core::AssistantAgent* agent = nullptr;
};

enum class RecoveryStep : std::uint8_t {
  Replan,    // the histories changed (or the stage advanced): plan the group again
  EndRound,  // a cancelled Tier 3 summary: end the round without an error
};

// One stage of recovery for the overflow `proof` (nullptr is an internal fault: "C0 overflow
// must retain its typed proof"). Throws the proof itself when compaction is off or no stage
// is left, "Tier 1 provider projection has no current result target / tool group / matching
// current tool call", the projection's capacity-pressure errors, "Tier 3 current user anchor
// disappeared", "context compaction is disabled", "required history recovery failed closed"
// (with the summary's error as cause), the "Tier 3 ... protected ..." texts and the
// checkpoint's error; after a failed or cancelled Tier 3 attempt the histories and the
// summary flags are as before it.
RecoveryStep recover_capacity(const CurrentToolGroupEnvelopeOverflowError* proof, RecoveryState& state,
                              RecoveryInput& input);

}  // namespace ov::agent_runtime::streaming_loop
