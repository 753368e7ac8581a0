// ov/agent_runtime/streaming_loop/request_projection.hpp: the phase of a round that turns the
// turn's conversation into the provider request of the round and proves that it fits the
// model window before anything is sent.
//
// Two paths:
//   - no pending current tool group (path A): the request history goes out unchanged; the
//     provider preflight predicts its tokens and the round fails with PreflightOverflow when
//     the prediction's upper bound exceeds the input budget B;
//   - a pending current tool group (path B, Tier 1 group admission): one rendering per tool
//     result is chosen, from the minimal C0 upwards, so that the whole request fits the
//     capacity C; the choice is patched into both histories and the context is checkpointed.
//     A rich preview that the preflight rejects is replanned once at C0; when even the all-C0
//     request does not fit, capacity recovery (capacity_recovery.hpp) makes room in older
//     history and the group is planned again in the same round.
//
//   RoundCapacity cap = plan_round_capacity(window, reserve);           // or InvalidContextWindow
//   ProjectedRound p = project_round_request(input, {context, request_history});
//   if (p.round_ended) return;              // a cancelled Tier 3 summary: no request this round
//   dispatch(p.request, p.prediction);      // model_dispatch.hpp
//
// Errors are exceptions (ov::Error or the typed ones below) and fail the round; the histories
// then keep the last committed patch.
// Thread safety: runs on the turn's thread; the histories belong to the turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/agent/context_compaction.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/compaction/capacity_certificate.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/request_token_accounting.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/failover/failure_classification.hpp"

namespace ov::http {
class HttpClient;
}  // namespace ov::http

namespace ov::core {
class AssistantAgent;
}  // namespace ov::core

namespace ov::agent_runtime::streaming_loop {

// ---- projection labels

// How the round's request was projected and why a Tier 3 summary ran: the compaction
// module's labels ("keep_prefix", ..., "high_watermark", ...).
using core::RequestProjectionMode;
using core::Tier3Trigger;

struct ProjectionLabels {
  RequestProjectionMode mode = RequestProjectionMode::KeepPrefix;
  std::optional<Tier3Trigger> trigger;  // none while no summary ran in the turn
  friend bool operator==(const ProjectionLabels&, const ProjectionLabels&) = default;
};

// ---- round capacity

// A context window of 0; what(): "invalid zero context window", code() "invalid_context_window".
class InvalidContextWindow : public ov::CodedError {
 public:
  InvalidContextWindow();
};

// The token figures of one round (unsigned, saturating).
struct RoundCapacity {
  std::uint64_t window = 0;           // W
  std::uint64_t output_reserve = 0;   // R
  std::uint64_t input_budget = 0;     // B = max(W - R, 1)
  std::uint64_t safety_headroom = 0;  // H = min(max(W / 100, 512), W / 10, 2000)
  std::uint64_t capacity = 0;         // C = max(W - R - H, 1)
  friend bool operator==(const RoundCapacity&, const RoundCapacity&) = default;
};

// The capacity of a round for window W and output reserve R. Throws InvalidContextWindow for
// W = 0. Example: W 200,000, R 16,384 gives B 183,616, H 2,000, C 181,616.
RoundCapacity plan_round_capacity(std::uint32_t window, std::uint32_t output_reserve);

// ---- token prediction

// The predicted size of a request, as the provider preflight made it.
struct TokenPrediction {
  core::compaction::CountSource source = core::compaction::CountSource::Heuristic;
  std::uint64_t lower = 0;
  std::uint64_t estimate = 0;
  std::uint64_t upper = 0;
  core::compaction::CounterProfile tokenizer = core::compaction::CounterProfile::None;
  std::uint32_t tokenizer_registry_version = core::compaction::kTokenizerRegistryVersion;
  std::uint64_t unknown_parts = 0;  // parts counted without a tokenizer
  bool has_media = false;
  core::compaction::TokenComponents components;        // the local count's components
  std::uint64_t raw_estimate = 0;                      // saturating sum of the components
  // The capacity proof: made by predict_request_tokens (none for media or unknown content);
  // the projection phase makes it only for a refused request, where the error carries it.
  std::optional<core::compaction::PreflightCapacityProof> proof;
  core::compaction::ProviderKind provider = core::compaction::ProviderKind::Unknown;
  core::compaction::RequestShape request_shape = core::compaction::RequestShape::Json;
};

// "ProviderPreflight", "LocalTokenizer", "CalibratedTokenizer", "CalibratedHeuristic", "Heuristic".
std::string_view count_source_variant_name(core::compaction::CountSource source);
// "None", "Some(O200kBase)", "Some(Cl100kBase)".
std::string tokenizer_display(core::compaction::CounterProfile tokenizer);

// The request shape and provider family of an adapter kind.
core::compaction::RequestShape request_shape_of(core::ApiType api_type);
core::compaction::ProviderKind provider_family_of(core::ApiType api_type);

// The local prediction of `request` as `adapter` would send it to `model`: its system part
// (the stable prompt, the extra system blocks and the round context), its converted history
// and its tool definitions, counted by the request token accounting with the process's
// calibration. `max_input_tokens` goes into the capacity proof.
TokenPrediction predict_request_tokens(core::StreamingAdapter& adapter, std::string_view model,
                                       const core::ProviderRequest& request, std::uint64_t max_input_tokens);

// The local prediction, then, when `allow_provider_count` and the adapter's count is useful
// (the budget is not below the lower bound, and the prediction has unknown parts or the
// budget does not exceed its upper bound), the adapter's count limited to 800 ms: a count N
// gives lower N × 98 / 100, estimate N, upper N + ceil(N / 50), source ProviderPreflight.
// `client` may be nullptr (no provider count). Never throws for a missing count; logs it at
// debug under "token_accounting".
TokenPrediction provider_preflight(core::StreamingAdapter& adapter, const http::HttpClient* client,
                                   std::string_view model, const core::ProviderRequest& request,
                                   std::uint64_t budget, bool allow_provider_count, std::uint32_t round,
                                   const std::atomic<bool>& cancel);

// ---- typed capacity errors

// A request without a current tool group does not fit the input budget. what():
// "maximum context length would be exceeded before provider request: input upper bound
// {upper} > max input {B} (source={source})"; the failure classifier reads it as a context
// overflow with local preflight evidence.
using PreflightOverflow = core::failover::PreflightOverflow;

// Even the all-C0 request of the current tool group does not fit. what(): "current tool
// group C0 request does not fit: total_upper={input upper + R}, safety={H}, window={W}".
using CurrentToolGroupEnvelopeOverflowError = core::failover::CurrentToolGroupEnvelopeOverflowError;

// ---- the pending current tool group

// One rendering of a tool result.
struct ToolResultCandidate {
  std::string stable_id;           // "full_exact" for the exact rendering of the whole source
  std::uint8_t tier = 0;           // 0 for C0, higher for richer renderings
  std::string text;                // the rendering
  std::uint64_t source_bytes = 0;  // bytes of the whole result it was made from
};

// One expected tool result of the group, in model call order.
struct ExpectedToolResult {
  std::string result_key;
  std::string call_id;
  std::string tool_name;
  std::uint64_t call_ordinal = 0;  // must equal the result's position
  std::uint64_t source_bytes = 0;
  std::uint8_t kind = 4;           // result family (0 error ... 4 other): upgrade weight
  std::vector<ToolResultCandidate> candidates;  // C0 first
};

// The tool results of the previous round that the model has not seen yet.
struct PendingToolGroup {
  std::vector<ExpectedToolResult> expected;
  std::size_t group_start = 0;          // index of the group's first item in the context
  std::size_t owning_user_index = 0;    // index of the user message that started the tool loop
};

// Where one result of the group lives in a history.
struct ResultPosition {
  std::size_t message_index = 0;
  core::compaction::ResultShape shape = core::compaction::ResultShape::ChatToolMessage;
  std::size_t block_index = 0;
  friend bool operator==(const ResultPosition&, const ResultPosition&) = default;
};

// The positions, in call order, of the last run of consecutive tool-result items whose call
// ids equal the expected ones. Throws "Tier 1 could not locate the latest complete
// tool-result group".
std::vector<ResultPosition> locate_current_tool_result_group(const std::vector<nlohmann::json>& history,
                                                             const std::vector<ExpectedToolResult>& expected);

// Writes the selected candidate of each result (one index per result) over its text. Throws
// "Tier 1 patch table cardinality mismatch", "Tier 1 selected candidate missing", "Tier 1
// target message missing" or "Tier 1 provider result target changed before commit"; checks
// everything before changing anything.
void apply_tier1_patch(std::vector<nlohmann::json>& history, const std::vector<ResultPosition>& positions,
                       const std::vector<ExpectedToolResult>& expected, const std::vector<std::size_t>& selection);

// ---- the phase

// Persists the conversation context (the agent's context checkpoint); throws on failure.
using ContextCheckpoint = std::function<void(const std::vector<nlohmann::json>& context)>;

// What the phase reads. References are borrowed for the call.
struct RoundProjectionInput {
  core::StreamingAdapter& adapter;
  const http::HttpClient* client = nullptr;  // for the provider count; nullptr: local only
  const std::atomic<bool>& cancel;
  std::string model;
  // The round's request parameters; `history` is replaced by the projected request history.
  core::ProviderRequest params;
  std::uint32_t window = 0;          // the agent's context window
  std::uint32_t output_reserve = 1;  // R, fixed by the round preparation
  std::uint32_t round = 0;
  bool provider_counting_allowed = true;  // false in the private research view
  std::optional<PendingToolGroup> pending;  // taken: consumed once
  ProjectionLabels labels;
  bool compaction_enabled = true;           // the agent's compaction switch
  core::CompactConfig compaction;           // the agent's compaction settings
  ContextCheckpoint checkpoint_context;     // required with a pending group
  // Whether images of the history go through the vision bridge (not used until the bridge
  // runs on a rebuilt history).
  bool route_images_through_bridge = false;
  // Optional: the agent whose side-query prefix is replaced after projection.
  core::AssistantAgent* agent = nullptr;
  // Optional: the agent's two summary flags (pending publication, published), restored when
  // a Tier 3 attempt of the capacity recovery is rolled back.
  bool* summary_pending = nullptr;
  bool* summary_published = nullptr;
};

// The histories of the turn: the persisted conversation context and the round's request
// history (both receive every Tier 1 patch; only the request history gets request-only edits).
struct RoundHistories {
  std::vector<nlohmann::json>& context;
  std::vector<nlohmann::json>& request_history;
};

// What the phase produces.
struct ProjectedRound {
  core::ProviderRequest request;  // the parameters with the committed, stripped request history
  TokenPrediction prediction;
  RoundCapacity capacity;
  ProjectionLabels labels;
  bool round_ended = false;           // a cancelled Tier 3 summary: no request this round
  std::size_t admitted_results = 0;   // path B: current results admitted
  bool downgraded_to_c0 = false;
  std::uint8_t recovery_stage = 0;    // 0..3
  bool old_history_edited = false;    // a Tier 0 / Tier 2 projection edited this request
  std::uint64_t reclaimed_tokens = 0; // tokens those projections saved
  bool summary_applied = false;       // a Tier 3 summary changed the context this round
  std::size_t projection_action_count = 0;  // request-only projection actions of the round
};

// Runs the phase (see the file comment). Throws InvalidContextWindow, PreflightOverflow,
// CurrentToolGroupEnvelopeOverflowError, "Tier 1 ..." texts, the capacity recovery's errors
// and the checkpoint's error.
ProjectedRound project_round_request(RoundProjectionInput& input, RoundHistories histories);

}  // namespace ov::agent_runtime::streaming_loop
