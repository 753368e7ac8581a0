#include "ov/core/permission/approval_surface.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ov/base/log.hpp"
#include "ov/base/process_role.hpp"
#include "ov/core/session/active_turns.hpp"
#include "ov/core/session/session_lookup.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::permission {
namespace {

// Ancestors read per walk up a sub-agent's parent chain; deeper chains count as having no
// surface beyond the last one read (and a cycle cannot loop).
constexpr int kSurfaceAncestorLimit = 8;

struct UiGuardCounts {
  std::mutex m;
  std::map<std::string, std::size_t, std::less<>> counts;  // guarded by m
};
UiGuardCounts& ui_guard_counts() {
  static UiGuardCounts* counts = new UiGuardCounts();  // never destroyed
  return *counts;
}

std::mutex g_surface_slots_m;
ConnectedClientCounter g_client_counter;      // guarded by g_surface_slots_m
ChannelConversationLookup g_channel_lookup;   // guarded by g_surface_slots_m

using SessionRecord = std::optional<session::SessionMeta>;

SessionRecord surface_read_session(std::string_view session_id) { return session::lookup_session(session_id); }

bool surface_is_cron_run(std::string_view session_id, const SessionRecord& record) {
  if (record && record->is_cron) return true;
  const std::optional<session::ActiveTurnEntry> turn = session::active_turn_of(session_id);
  return turn && turn->source == ChatSource::Cron;
}

bool surface_has_im_conversation(std::string_view session_id, const SessionRecord& record) {
  ChannelConversationLookup lookup;
  {
    std::lock_guard lock(g_surface_slots_m);
    lookup = g_channel_lookup;
  }
  if (lookup) {
    if (const std::optional<bool> attached = lookup(session_id); attached && *attached) return true;
  }
  return record && record->channel_info.has_value();
}

bool surface_ancestor_has_ui_guard(const SessionRecord& record) {
  std::optional<std::string> next = record ? record->parent_session_id : std::nullopt;
  for (int read = 0; next && read < kSurfaceAncestorLimit; ++read) {
    if (session_ui_guard_active(*next)) return true;
    const SessionRecord ancestor = surface_read_session(*next);
    if (!ancestor || surface_is_cron_run(*next, ancestor)) return false;
    next = ancestor->parent_session_id;
  }
  return false;
}

SurfaceVerdict surface_without_session_facts() {
  if (approval_client_available()) return {};
  const std::optional<std::string> role = ov::process_role();
  if (role && *role == "acp") return {UnattendedReason::AcpNoPermissionCapability};
  return {UnattendedReason::HeadlessNoClient};
}

}  // namespace

std::string_view unattended_reason_name(UnattendedReason reason) {
  switch (reason) {
    case UnattendedReason::CronUnattended: return "cron_unattended";
    case UnattendedReason::HeadlessNoClient: return "headless_no_client";
    case UnattendedReason::AcpNoPermissionCapability: return "acp_no_permission_capability";
    case UnattendedReason::SubagentNoParentSurface: return "subagent_no_parent_surface";
  }
  return "headless_no_client";
}

std::string_view unattended_reason_text(UnattendedReason reason) {
  switch (reason) {
    case UnattendedReason::CronUnattended:
      return "this is a scheduled cron run with no one watching to approve it";
    case UnattendedReason::HeadlessNoClient:
      return "this is a headless server turn with no connected client and no IM chat to approve it";
    case UnattendedReason::AcpNoPermissionCapability:
      return "the ACP client did not advertise a permission capability, so approvals cannot be shown";
    case UnattendedReason::SubagentNoParentSurface:
      return "this subagent's parent conversation has no surface that can show an approval";
  }
  return "";
}

SurfaceVerdict classify_approval_surface(std::optional<std::string_view> session_id) {
  if (!session_id) return surface_without_session_facts();
  const SessionRecord record = surface_read_session(*session_id);
  if (surface_is_cron_run(*session_id, record)) return {UnattendedReason::CronUnattended};

  if (record && record->parent_session_id) {
    // A scheduled run anywhere above: nobody watches, whatever surface shows the chain.
    std::optional<std::string> next = record->parent_session_id;
    for (int read = 0; next && read < kSurfaceAncestorLimit; ++read) {
      const SessionRecord ancestor = surface_read_session(*next);
      if (!ancestor) break;
      if (surface_is_cron_run(*next, ancestor)) return {UnattendedReason::CronUnattended};
      next = ancestor->parent_session_id;
    }
    if (session_ui_guard_active(*session_id)) return {};
    if (surface_ancestor_has_ui_guard(record)) return {};
    if (approval_client_available()) return {};
    next = record->parent_session_id;
    for (int read = 0; next && read < kSurfaceAncestorLimit; ++read) {
      const SessionRecord ancestor = surface_read_session(*next);
      if (!ancestor || surface_is_cron_run(*next, ancestor)) return {UnattendedReason::SubagentNoParentSurface};
      if (surface_has_im_conversation(*next, ancestor)) return {};
      next = ancestor->parent_session_id;
    }
    return {UnattendedReason::SubagentNoParentSurface};
  }

  if (surface_has_im_conversation(*session_id, record)) return {};
  if (session_ui_guard_active(*session_id)) return {};
  return surface_without_session_facts();
}

ApprovalTimeoutOutcome approval_timeout_outcome(std::string_view command, std::uint64_t timeout_secs, bool strict,
                                                bool proceed) {
  if (strict) {
    OV_LOG_WARN("permission", "strict_timeout_deny",
                "Approval timed out after {}s; reason is strict \xE2\x80\x94 blocking command despite "
                "approval_timeout_action: {}",
                timeout_secs, command);
    return {approval_timeout_error("exec", timeout_secs)};
  }
  if (proceed) {
    OV_LOG_WARN("tool", "exec", "Approval timed out after {}s; proceeding by config: {}", timeout_secs, command);
    return {};
  }
  OV_LOG_WARN("tool", "exec", "Approval timed out after {}s; blocking command execution: {}", timeout_secs, command);
  return {approval_timeout_error("exec", timeout_secs)};
}

SessionUiGuard::SessionUiGuard(std::string session_id) : session_id_(std::move(session_id)) {
  UiGuardCounts& guards = ui_guard_counts();
  std::lock_guard lock(guards.m);
  ++guards.counts[session_id_];
}

SessionUiGuard::~SessionUiGuard() {
  UiGuardCounts& guards = ui_guard_counts();
  std::lock_guard lock(guards.m);
  const auto found = guards.counts.find(session_id_);
  if (found == guards.counts.end()) return;
  if (--found->second == 0) guards.counts.erase(found);
}

bool session_ui_guard_active(std::string_view session_id) {
  UiGuardCounts& guards = ui_guard_counts();
  std::lock_guard lock(guards.m);
  const auto found = guards.counts.find(session_id);
  return found != guards.counts.end() && found->second > 0;
}

ConnectedClientCounter set_connected_client_counter(ConnectedClientCounter counter) {
  std::lock_guard lock(g_surface_slots_m);
  return std::exchange(g_client_counter, std::move(counter));
}

bool approval_client_available() {
  if (ov::is_desktop()) return true;
  ConnectedClientCounter counter;
  {
    std::lock_guard lock(g_surface_slots_m);
    counter = g_client_counter;
  }
  return counter && counter() > 0;
}

ChannelConversationLookup set_channel_conversation_lookup(ChannelConversationLookup lookup) {
  std::lock_guard lock(g_surface_slots_m);
  return std::exchange(g_channel_lookup, std::move(lookup));
}

}  // namespace ov::core::permission
