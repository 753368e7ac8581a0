// ov/core/compaction/summarization.hpp: replacing the older part of a conversation with a
// summary written by a model in one one-shot call.
//
// The pieces, in the order a compaction uses them:
//   plan_summary            split into the part to summarise and the protected tail
//   split_previous_summary  take an earlier summary off the head of the conversation
//   render_summary_input    the conversation as plain text for the summariser
//   validate_summary        the nine required sections
//   install_summary         the summary message + the tail (optionally keeping the user's
//                           current request verbatim after it)
// summarize_conversation runs them all around one call of a OneShotAdapter:
//
//   SummaryOutcome out = summarize_conversation(messages, settings, adapter,
//                                               {.trigger = "manual", .injection_budget = 32000});
//
// Failures throw SummaryError (a CodedError) and leave the messages unchanged.
// Thread safety: pure functions over caller-owned values, except that summarize_conversation
// calls the adapter on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/core/compaction/compaction_report.hpp"

namespace ov::core {
struct CompactConfig;
struct ProviderBinding;
struct SideQueryCacheSnapshot;
}

namespace ov::core::compaction {

// The system prompt of every summary call (each line ends with a line feed).
extern const std::string_view kCompactionSystemPrompt;
// The nine headings a summary must contain, in order.
extern const std::vector<std::string_view> kRequiredSummarySections;
// Head of the summary message's content.
inline constexpr std::string_view kSummaryPrefix = "[Previous conversation summary]\n\n";

// Why a summary was refused; the driver branches on code():
//   "summary_empty", "summary_sections_missing", "summary_over_install_limit",
//   "summary_over_injection_budget", "anchor_not_before_protected_group",
//   "anchor_not_genuine_user", "summary_boundary_out_of_range"
class SummaryError : public ov::CodedError {
 public:
  using ov::CodedError::CodedError;
};

struct SummaryPlan {
  nlohmann::json to_summarize = nlohmann::json::array();  // messages [0, boundary)
  nlohmann::json preserved = nlohmann::json::array();     // messages [boundary, end)
  std::vector<std::string> reasons;                       // boundary reason codes
  std::size_t boundary = 0;
};

// Chooses the boundary in summary mode; nullopt when it is 0 (nothing to summarise).
std::optional<SummaryPlan> plan_summary(const nlohmann::json& messages, std::size_t preserve_recent_rounds);

struct SplitSummary {
  nlohmann::json messages = nlohmann::json::array();
  std::optional<std::string> previous_summary;
};
// When the first message's content text begins with kSummaryPrefix, that message is taken off
// and its text after the prefix returned as the previous summary.
SplitSummary split_previous_summary(const nlohmann::json& messages);

// The summariser's input: the previous summary, every message rendered line by line by its
// shape (media and encrypted content named, never included; long texts cut), and the
// identifier and custom instructions of the settings.
std::string render_summary_input(const nlohmann::json& to_summarize, const std::optional<std::string>& previous_summary,
                                 const CompactConfig& settings);

// Model-neutral token count of the whole summary request (system prompt + "\n\n" + input)
// for `messages`, with an earlier summary split off first.
std::uint64_t estimate_summary_input_tokens(const CompactConfig& settings, const nlohmann::json& messages);

// Throws SummaryError "summary was empty" or "summary omitted required sections: <h1>, <h2>".
void validate_summary(std::string_view text);

// Replaces messages [0, boundary) by one summary message (a side snapshot when any replaced
// message was one). Throws SummaryError, changing nothing, when the summary is invalid, longer
// than max_summary_chars (held to 4000..64000) or, with its prefix, than injection_budget.
void install_summary(nlohmann::json& messages, std::string_view summary, std::size_t boundary,
                     std::size_t max_summary_chars, std::size_t injection_budget);

// install_summary, then a verbatim copy of messages[anchor_index] (a genuine user message
// before the boundary) right after the summary.
void install_summary_with_user_anchor(nlohmann::json& messages, std::string_view summary, std::size_t boundary,
                                      std::size_t anchor_index, std::size_t max_summary_chars,
                                      std::size_t injection_budget);

// One auxiliary model call without tools. Implemented by the agent runtime's one-shot
// provider runtime; compaction only calls it.
struct OneShotRequest {
  std::string operation;                         // label for logs and usage, e.g. "context_compaction"
  std::string system_prompt;
  std::string instruction;                       // the user text of the call
  std::uint32_t max_tokens = 0;
  // A conversation prefix to send before the instruction so that the provider can serve it
  // from its prompt cache. The request builder uses it only when it was built for the
  // builder's own shape (its ApiType tag) and sends a bare request otherwise.
  std::shared_ptr<const ov::core::SideQueryCacheSnapshot> prefix;
  // The User-Agent header of the call; empty: the adapter's default.
  std::string user_agent;
  // The user message's content already in the request shape of the call's binding (text and
  // image parts); when set it is sent instead of `instruction`, and `prefix` is not used.
  std::shared_ptr<const nlohmann::json> user_content;
};
// Token counts a provider reported for one call; absent counts were not reported.
struct OneShotUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  friend bool operator==(const OneShotUsage&, const OneShotUsage&) = default;
};
struct OneShotResult {
  std::string text;
  std::optional<OneShotUsage> usage;  // none when the provider reported no usage
};
// Thread safety: implementations say; compaction calls one_shot from one thread at a time.
// Calls made on the agent's behalf (side queries) may run concurrently.
class OneShotAdapter {
 public:
  virtual ~OneShotAdapter() = default;
  // The reply, or throws ov::Error when the call failed.
  virtual OneShotResult one_shot(const OneShotRequest& request) = 0;
  // The call sent with `binding`'s shape, endpoint and credentials (one provider attempt).
  // Adapters tied to one provider may ignore the binding: the default calls one_shot.
  virtual OneShotResult one_shot_on(const ov::core::ProviderBinding& binding, const OneShotRequest& request) {
    (void)binding;
    return one_shot(request);
  }
};

struct SummaryCallOptions {
  std::string trigger;                       // the report's trigger ("manual", "routine", ...)
  std::size_t injection_budget = 0;          // bytes the summary message may take
  std::optional<std::size_t> anchor_index;   // keep this user message verbatim (mid-turn)
};

struct SummaryOutcome {
  CompactionReport report;            // tier 3, with the summarised range and round count
  std::vector<std::string> reasons;   // boundary reason codes
};

// Plans, renders, calls `adapter` once and installs the validated summary into `messages`.
// nullopt (no call made) when there is nothing to summarise. Throws SummaryError for a refused
// summary and the adapter's error (with context) for a failed call; `messages` is then
// unchanged.
std::optional<SummaryOutcome> summarize_conversation(nlohmann::json& messages, const CompactConfig& settings,
                                                     OneShotAdapter& adapter, const SummaryCallOptions& options);

}  // namespace ov::core::compaction
