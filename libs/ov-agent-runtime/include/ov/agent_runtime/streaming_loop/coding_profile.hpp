// ov/agent_runtime/streaming_loop/coding_profile.hpp: the per-turn coding session profile, a
// short Markdown hint that tells the model which workflow, skills, verification policy and
// risk level suit the user's coding task. It is a hint, never a rule.
//
//   CodingProfileSlot slot;                        // one per agent, kept across turns
//   slot.update_for_turn(stored_message, call_message, agent.in_restricted_persona_view());
//   if (auto hint = slot.hint_for_round(agent.in_restricted_persona_view())) sections.push_back(*hint);
//
// The message is sorted by English and Chinese keyword lists (substring tests on an
// ASCII-lower-cased copy) into a task kind; a message that is not about code has no profile.
//
// Thread safety: the free functions are pure. CodingProfileSlot may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::agent_runtime::streaming_loop {

// Kind codes 0..5; the names are the texts of `task_kind`.
enum class CodingTaskKind : std::uint8_t {
  General = 0,         // "general"
  Feature = 1,         // "feature"
  Debug = 2,           // "debug"
  Review = 3,          // "review"
  Verify = 4,          // "verify"
  WorkflowScript = 5,  // "workflow_script"
};
std::string_view to_string(CodingTaskKind kind);

// One classified turn. The texts are views of static strings: a profile may be kept freely.
struct CodingSessionProfile {
  CodingTaskKind task_kind = CodingTaskKind::General;
  std::string_view task_flow;  // "light_coding", "plan_implement", "evidence_debug", ...
  bool requires_plan = false;
  bool requires_script = false;
  bool requires_task_truth = false;
  std::vector<std::string_view> recommended_skills;
  std::array<std::string_view, 3> discipline;
  std::string_view verification_policy;
  std::string_view risk_level;  // "low", "medium" or "high"
  friend bool operator==(const CodingSessionProfile&, const CodingSessionProfile&) = default;
};

// The profile of `message`, or nullopt when the message is blank or not about coding. The
// first rule that holds decides: workflow script; code review; debug; verify (needs a coding
// keyword); feature (needs a coding keyword; complex above 240 characters or with a
// complexity keyword); general coding; otherwise none.
std::optional<CodingSessionProfile> classify_coding_profile(std::string_view message);

// The Markdown block of a profile, starting "## Coding Session Profile\n\n" and ending with
// its discipline lines, each followed by "\n".
std::string render_coding_profile(const CodingSessionProfile& profile);

// classify_coding_profile then render_coding_profile: the turn's hint text, or nullopt.
std::optional<std::string> coding_profile_hint(std::string_view message);

// The text a turn is classified by: the agent's stored message for the turn when it has one,
// else the user message of the call.
std::string_view coding_profile_message(const std::optional<std::string>& stored_message,
                                        std::string_view call_message);

// The agent's per-turn slot for the hint.
class CodingProfileSlot {
 public:
  // Once per turn, before round 1. In the restricted persona view nothing changes (the agent
  // keeps whatever hint it had); otherwise the hint of the turn's message replaces the
  // previous one, none included. Returns the hint now stored.
  std::optional<std::string> update_for_turn(const std::optional<std::string>& stored_message,
                                             std::string_view call_message, bool restricted_view);
  // Per round: the stored hint, or none in the restricted persona view.
  std::optional<std::string> hint_for_round(bool restricted_view) const;

 private:
  mutable std::mutex m_;
  std::optional<std::string> hint_;  // guarded by m_
};

}  // namespace ov::agent_runtime::streaming_loop
