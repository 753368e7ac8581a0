// ov/core/agent/side_query.hpp: side queries — one short, non-streaming model call that an
// agent makes outside its round loop (memory selection, recall, awareness extraction,
// judges), on the agent's own provider, model, auth profiles and session.
//
//   OneShotResult r = side_query(*agent, "Which of these memories matter? ...", 512);
//   OneShotResult a = side_query_with_operation(*agent, text, 800, "awareness.extraction");
//
// Every side query passes the evaluation admission of its session (a refusal ends it before
// anything is sent or written), reuses the agent's cached conversation prefix when one is
// held (the provider's request builder decides by the prefix's shape whether it can serve
// as this request's prefix), and writes one `model_usage_events` row per provider attempt.
// An agent with a configured provider and a session goes through failover (one retry of a
// transient and one of an unclassified failure, profile rotation); any other agent makes
// exactly one direct attempt.
//
// The calls go through the process's registered one-shot runtime (set_one_shot_runtime).
//
// Errors: the evaluation refusal unchanged; "HTTP client error: <text>" when the call's
// client cannot be set up (an invalid User-Agent text); the direct call's error unchanged;
// on the failover path "side query: <executor's failure>" with that failure nested. A side
// query changes nothing in the agent.
//
// Cancellation: when `cancel` is stopped while the provider call is in flight, the call is
// abandoned: its usage row is written as a failure marked `callerCancelled` and the side
// query throws ov::rt::Cancelled "side query cancelled by caller".
//
// Thread safety: any thread; several side queries of one agent may run at once and beside
// its round loop (the cached prefix is shared by reference).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ov/core/agent/assistant_agent.hpp"
#include "ov/core/agent/attachment_files.hpp"
#include "ov/core/agent/model_usage_record.hpp"
#include "ov/core/compaction/summarization.hpp"

namespace ov::core::session {
struct Attachment;
}  // namespace ov::core::session

namespace ov::core {

// The conversation prefix that an agent keeps for prompt-cache reuse by side queries,
// stored in its `side_query_cache` slot by the main request path.
struct SideQueryCacheSnapshot {
  ApiType api_type = ApiType::OpenaiChat;  // the request shape the prefix was built for
  std::string body;                        // the prefix in that shape, JSON text
  std::size_t message_count = 0;
};

// "cached" (a prefix of the agent's own shape), "format_mismatch_bare" (a prefix of another
// shape: the request goes out bare) or "bare" (no prefix).
std::string_view side_query_cache_mode(const SideQueryCacheSnapshot* snapshot, ApiType agent_api_type);

// The process's one-shot provider runtime; returns the previous one. Without one, every
// model call fails with "one-shot Provider runtime is not registered".
std::shared_ptr<compaction::OneShotAdapter> set_one_shot_runtime(std::shared_ptr<compaction::OneShotAdapter> runtime);
std::shared_ptr<compaction::OneShotAdapter> one_shot_runtime();

// The name of the slot above, as a refused registration reports it.
inline constexpr std::string_view kOneShotRuntimeSlotName = "one-shot Provider runtime";
// The set-once registration that wiring uses: fills the empty slot and returns true; a slot
// that is already filled (or an empty `runtime`) is left as it is and false is returned.
bool try_register_one_shot_runtime(std::shared_ptr<compaction::OneShotAdapter> runtime);

// side_query_with_operation with the operation "agent.side_query".
compaction::OneShotResult side_query(AssistantAgent& agent, std::string_view instruction, std::uint32_t max_tokens,
                                     std::optional<std::stop_token> cancel = std::nullopt);
compaction::OneShotResult side_query_with_operation(AssistantAgent& agent, std::string_view instruction,
                                                    std::uint32_t max_tokens, std::string_view operation,
                                                    std::optional<std::stop_token> cancel = std::nullopt);

// The smart-mode permission judge's model call: `prompt` as the one user message to `model_id`
// of `provider` (its first usable auth profile, else its own key), at most `max_tokens`
// output tokens, with the User-Agent "Orvo Agent/1.0". One direct attempt, after the
// evaluation admission of `session_id` (a refusal throws before anything is sent); its usage
// row has the kind "judge" and the operation "permission_judge". Returns the reply text;
// throws the admission refusal, the agent construction error or the call's error. The
// caller bounds the wait (the judge gives up after its time-out).
std::string run_permission_judge(const ProviderConfig& provider, std::string_view model_id, std::string_view prompt,
                                 std::string_view tool_name, std::uint32_t max_tokens,
                                 std::optional<std::string_view> session_id = std::nullopt);

// One user message with images, sent once and directly on the agent's binding (a Codex
// binding without its token is hydrated for this call only): no cached prefix, no failover,
// no evaluation admission of its own. The images (attachments with inline data or a file
// inside `scope`) become image parts of the binding's request shape. `usage` belongs to the
// caller: it is started here and settled with the outcome; the caller fills its other fields.
// Errors: "HTTP client error: <text>" for an invalid User-Agent text, the Codex token loader's
// error, or the call's error, unchanged.
compaction::OneShotResult independent_multimodal_query(AssistantAgent& agent, std::string_view text,
                                                       const std::vector<session::Attachment>& images,
                                                       std::uint32_t max_tokens, ModelUsageRecord& usage,
                                                       const AttachmentReadScope& scope);

}  // namespace ov::core
