// ov/core/permission/approval_surface.hpp: whether anybody can see an approval prompt for a
// session now, and what an approval that nobody answered in time becomes.
//
//   SurfaceVerdict v = classify_approval_surface("s1");
//   if (!v.available()) deny(unattended_reason_text(*v.unattended));
//
//   ApprovalTimeoutOutcome o = approval_timeout_outcome("rm -rf build", 300, /*strict=*/true,
//                                                      /*proceed=*/true);
//   // o.denial: "Tool 'exec' execution denied: approval timed out after 300s"
//
// A session can be approved when a messaging-channel chat is attached to it, a surface holds
// a UI guard for it (or, for a sub-agent, for one of its ancestors), or a client is
// connected (the desktop application counts). Scheduled runs never can.
//
// Thread safety: any thread. The session store, the turn registry and the UI-guard map are
// each read under their own lock, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ov/core/permission/approval_error.hpp"

namespace ov::core::permission {

// Why no human can approve a call.
enum class UnattendedReason : std::uint8_t {
  CronUnattended,
  HeadlessNoClient,
  AcpNoPermissionCapability,
  SubagentNoParentSurface,
};

// "cron_unattended", "headless_no_client", "acp_no_permission_capability",
// "subagent_no_parent_surface".
std::string_view unattended_reason_name(UnattendedReason reason);
// The explanation, e.g. "this is a scheduled cron run with no one watching to approve it".
std::string_view unattended_reason_text(UnattendedReason reason);

// A surface is available (no reason), or the reason why none is.
struct SurfaceVerdict {
  std::optional<UnattendedReason> unattended;
  bool available() const { return !unattended.has_value(); }
  friend bool operator==(const SurfaceVerdict&, const SurfaceVerdict&) = default;
};

// The verdict for a session (or for a call without one). Never fails: an unreadable session
// counts as one without a record. Sub-agent sessions walk at most 8 ancestors.
SurfaceVerdict classify_approval_surface(std::optional<std::string_view> session_id);

// What an approval of a command that timed out becomes: proceed, or the denial
// (ApprovalTimeout for the tool "exec"). A strict reason is denied whatever `proceed` says.
struct ApprovalTimeoutOutcome {
  std::optional<ToolApprovalError> denial;  // absent: proceed
  bool proceeds() const { return !denial.has_value(); }
};
// Logs the outcome: strict "Approval timed out after {n}s; reason is strict — blocking command
// despite approval_timeout_action: {command}" (warn, "permission", "strict_timeout_deny");
// else "Approval timed out after {n}s; proceeding by config: {command}" or "...; blocking
// command execution: {command}" (warn, "tool", "exec").
ApprovalTimeoutOutcome approval_timeout_outcome(std::string_view command, std::uint64_t timeout_secs, bool strict,
                                                bool proceed);

// ---- what the classification reads beside the session store

// Holds one UI guard of a session for its lifetime: a surface shows the session's run.
// Thread safety: guards may be taken and dropped from any thread.
class SessionUiGuard {
 public:
  explicit SessionUiGuard(std::string session_id);
  ~SessionUiGuard();
  SessionUiGuard(const SessionUiGuard&) = delete;
  SessionUiGuard& operator=(const SessionUiGuard&) = delete;

 private:
  std::string session_id_;
};
// Whether at least one UI guard is held for the session.
bool session_ui_guard_active(std::string_view session_id);

// The number of connected clients that can show approvals (the server's client registry
// installs it). While none is installed, no client counts as connected.
using ConnectedClientCounter = std::function<std::size_t()>;
ConnectedClientCounter set_connected_client_counter(ConnectedClientCounter counter);
// The desktop application, or at least one connected client.
bool approval_client_available();

// Whether a messaging-channel conversation is attached to the session: true, false, or
// nullopt when the lookup failed. The channel store installs it once it is open; until
// then the session record's channel info decides.
using ChannelConversationLookup = std::function<std::optional<bool>(std::string_view session_id)>;
ChannelConversationLookup set_channel_conversation_lookup(ChannelConversationLookup lookup);

}  // namespace ov::core::permission
