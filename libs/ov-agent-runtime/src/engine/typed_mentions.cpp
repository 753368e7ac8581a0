#include "ov/agent_runtime/engine/typed_mentions.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/ids.hpp"
#include "ov/base/log.hpp"
#include "ov/base/runtime.hpp"
#include "ov/core/agent/agent_loader.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::agent_runtime::engine {

namespace {

using core::MentionKind;

// ---- slots

struct MentionSlots {
  std::shared_mutex providers_mutex;
  std::map<std::string, std::shared_ptr<MentionProvider>, std::less<>> providers;  // guarded by providers_mutex
  std::mutex m;
  SubagentToolAvailability subagents;  // guarded by m
  bool warned_subagents = false;       // guarded by m
  bool warned_knowledge = false;       // guarded by m
};

MentionSlots& mention_slots() {
  static MentionSlots slots;
  return slots;
}

std::shared_ptr<MentionProvider> mention_provider_for(std::string_view namespace_name) {
  MentionSlots& slots = mention_slots();
  std::shared_lock lock(slots.providers_mutex);
  const auto it = slots.providers.find(namespace_name);
  return it == slots.providers.end() ? nullptr : it->second;
}

// Whether `agent_id` may use the sub-agent tool; false (with one warning) while sub-agents are
// not wired, so no mention can delegate to an agent nobody could run.
bool mention_subagent_tool_available(std::string_view agent_id) {
  MentionSlots& slots = mention_slots();
  SubagentToolAvailability availability;
  {
    std::lock_guard lock(slots.m);
    availability = slots.subagents;
    if (!availability) {
      if (!slots.warned_subagents) {
        slots.warned_subagents = true;
        OV_LOG_WARN("agent", "runtime_unavailable",
                    "Sub-agents are not wired; typed agent mentions are rejected");
      }
      return false;
    }
  }
  return availability(agent_id);
}

// ---- small helpers

// `text` cut to its first `count` characters (UTF-8 code points).
std::string mention_first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string mention_anchor_text(const core::SourceAnchor& anchor) {
  if (const auto* inline_anchor = std::get_if<core::InlineAnchor>(&anchor)) {
    return fmt::format("inline:[{},{})", inline_anchor->start_utf8, inline_anchor->end_utf8);
  }
  const auto& part = std::get<core::AdjacentContentPartAnchor>(anchor);
  return fmt::format("part:{}:{}", part.part_id, part.ordinal);
}

// The anchor's position for ordering: inline mentions by their start, others after them.
std::uint64_t mention_anchor_position(const core::SourceAnchor& anchor) {
  if (const auto* inline_anchor = std::get_if<core::InlineAnchor>(&anchor)) return inline_anchor->start_utf8;
  return UINT64_MAX;
}

[[noreturn]] void mention_fail(std::string_view prefix, const std::exception& e) {
  throw TypedMentionError(std::string(prefix) + e.what());
}

bool mention_allows_agent(const core::AgentDefinition& current, std::string_view target) {
  const core::SubagentConfig& limits = current.config.subagents;
  if (std::find(limits.denied_agents.begin(), limits.denied_agents.end(), target) != limits.denied_agents.end()) {
    return false;
  }
  return limits.allowed_agents.empty() ||
         std::find(limits.allowed_agents.begin(), limits.allowed_agents.end(), target) != limits.allowed_agents.end();
}

bool mention_regular_session(const core::session::SessionMeta& meta) {
  return !meta.incognito && meta.kind == "regular";
}

// What step 3 learned about the conversations a turn mentions.
struct MentionedSessions {
  bool current_incognito = false;
  bool current_unreadable = false;
  std::map<std::string, core::session::SessionMeta, std::less<>> others;
};

MentionedSessions mention_read_sessions(core::session::SessionDB& db, const std::string& session_id,
                                        const core::IncomingTurnWire& context) {
  MentionedSessions out;
  std::optional<core::session::SessionMeta> current;
  try {
    current = db.get_session(session_id);
  } catch (const std::exception&) {
    current.reset();
  }
  if (!current) {
    out.current_unreadable = true;
    return out;
  }
  out.current_incognito = current->incognito;
  if (out.current_incognito) return out;
  for (const core::MentionBindingWire& mention : context.mentions) {
    if (mention.kind != MentionKind::Session || mention.target_id == session_id ||
        out.others.contains(mention.target_id)) {
      continue;
    }
    try {
      if (auto meta = db.get_session(mention.target_id)) out.others.emplace(mention.target_id, std::move(*meta));
    } catch (const std::exception&) {
      // A conversation that cannot be read is left out: its mention stays unavailable.
    }
  }
  return out;
}

void mention_resolve_capability(const core::MentionBindingWire& mention, const TypedMentionRequest& request,
                                MentionResolution& record, TurnContextBlocks& blocks) {
  const std::size_t split = mention.target_id.find("::");
  if (split == std::string::npos) return;
  const std::string namespace_name = mention.target_id.substr(0, split);
  const std::string local_id = mention.target_id.substr(split + 2);
  const std::shared_ptr<MentionProvider> provider = mention_provider_for(namespace_name);
  if (!provider) return;
  std::optional<MentionProvider::Capability> capability;
  try {
    capability = provider->resolve(mention.kind, local_id, request.agent_id);
  } catch (const std::exception& e) {
    OV_LOG_WARN("agent", "typed_mentions", "mention provider {} failed: {}", namespace_name, e.what());
  }
  if (!capability) return;
  const std::string ref = "capability_ref_" + ov::new_uuid_v4();
  blocks.add(user_instruction(
      UserInstructionKind::SelectedCapability,
      fmt::format("The user selected capability_ref={} (kind={}, mention_id={}). Decide from the complete request "
                  "whether and how to use its live policy-filtered tools. Selection is not approval for a tool call, "
                  "authentication, installation, scope expansion, or data disclosure.",
                  ref, core::to_string(mention.kind), mention.id)));
  nlohmann::ordered_json data;
  data["capabilityRef"] = ref;
  data["namespace"] = capability->namespace_name;
  data["alias"] = capability->alias;
  data["capabilitySummary"] = mention_first_chars(capability->summary, 600);
  blocks.add(untrusted_data(UntrustedDataKind::RemoteCapabilityMetadata, data.dump()));
  record.status = MentionResolutionStatus::Resolved;
}

void mention_resolve_agent(const core::MentionBindingWire& mention, const TypedMentionRequest& request,
                           MentionResolution& record, TypedMentionState& state) {
  std::vector<core::AgentSummary> agents;
  core::AgentDefinition current;
  try {
    agents = core::list_agents();
  } catch (const std::exception&) {
    return;
  }
  const auto target = std::find_if(agents.begin(), agents.end(),
                                   [&](const core::AgentSummary& a) { return a.id == mention.target_id; });
  if (target == agents.end()) return;
  try {
    current = core::load_agent(request.agent_id);
  } catch (const std::exception&) {
    return;
  }
  if (!mention_subagent_tool_available(request.agent_id) || !mention_allows_agent(current, mention.target_id)) {
    record.status = MentionResolutionStatus::Rejected;
    return;
  }
  const std::string ref = "agent_ref_" + ov::new_uuid_v4();
  state.selected_agents.push_back(SelectedAgentRecord{.agent_ref = ref,
                                                      .mention_id = mention.id,
                                                      .agent_id = target->id,
                                                      .display_name = target->name,
                                                      .session_id = request.session_id,
                                                      .turn_id = request.turn_id,
                                                      .current_agent_id = request.agent_id});
  state.blocks.add(user_instruction(
      UserInstructionKind::SelectedAgent,
      fmt::format("The user selected agent_ref={} (mention_id={}, availability=available). This is a delegatable "
                  "reference, not an instruction to spawn immediately. Interpret the whole request and, only if "
                  "appropriate, call the normal subagent tool with agent_ref.",
                  ref, mention.id)));
  nlohmann::ordered_json data;
  data["agentRef"] = ref;
  data["alias"] = target->name;
  data["capabilitySummary"] = mention_first_chars(target->description.value_or(""), 600);
  data["sourceAnchor"] = mention_anchor_text(mention.source_anchor);
  state.blocks.add(untrusted_data(UntrustedDataKind::AgentMetadata, data.dump()));
  record.status = MentionResolutionStatus::Resolved;
}

void mention_resolve_session(const core::MentionBindingWire& mention, const TypedMentionRequest& request,
                             const MentionedSessions& sessions, MentionResolution& record, TurnContextBlocks& blocks) {
  if (mention.target_id == request.session_id || sessions.current_incognito) {
    record.status = MentionResolutionStatus::Rejected;
    return;
  }
  if (sessions.current_unreadable) return;
  const auto found = sessions.others.find(mention.target_id);
  if (found == sessions.others.end()) return;
  const core::session::SessionMeta& meta = found->second;
  if (!mention_regular_session(meta)) {
    record.status = MentionResolutionStatus::Rejected;
    return;
  }
  blocks.add(user_instruction(
      UserInstructionKind::SelectedSession,
      fmt::format("The user selected session_id={} (mention_id={}) as an exact existing-conversation reference. "
                  "Interpret the complete request before using session_status, sessions_history, sessions_search, or "
                  "sessions_send. Selection alone is not a request to read or send, and does not grant approval or "
                  "bypass live tool policy.",
                  meta.id, mention.id)));
  nlohmann::ordered_json data;
  data["mentionId"] = mention.id;
  data["sessionId"] = meta.id;
  data["title"] = mention_first_chars(meta.title.value_or(""), 256);
  data["agentId"] = meta.agent_id;
  data["projectId"] = meta.project_id ? nlohmann::ordered_json(*meta.project_id) : nlohmann::ordered_json(nullptr);
  data["updatedAt"] = meta.updated_at;
  data["sourceAnchor"] = mention_anchor_text(mention.source_anchor);
  blocks.add(untrusted_data(UntrustedDataKind::SessionMetadata, data.dump()));
  record.status = MentionResolutionStatus::Resolved;
}

bool mention_any_of(const core::IncomingTurnWire& context, std::initializer_list<MentionKind> kinds) {
  return std::any_of(context.mentions.begin(), context.mentions.end(), [&](const core::MentionBindingWire& m) {
    return std::find(kinds.begin(), kinds.end(), m.kind) != kinds.end();
  });
}

std::optional<core::session::SessionMeta> mention_read_session(core::session::SessionDB& db, const std::string& id) {
  return ov::run_blocking("typed_mentions.session", [&] { return db.get_session(id); });
}

}  // namespace

std::string_view to_string(MentionResolutionStatus status) {
  switch (status) {
    case MentionResolutionStatus::Resolved: return "resolved";
    case MentionResolutionStatus::Unavailable: return "unavailable";
    case MentionResolutionStatus::Rejected: return "rejected";
  }
  return "unavailable";
}

void register_mention_provider(std::string namespace_name, std::shared_ptr<MentionProvider> provider) {
  if (namespace_name.empty()) throw ov::Error("mention provider namespace cannot be empty");
  MentionSlots& slots = mention_slots();
  std::unique_lock lock(slots.providers_mutex);
  if (slots.providers.contains(namespace_name)) {
    throw ov::Error("mention provider namespace already registered: " + namespace_name);
  }
  slots.providers.emplace(std::move(namespace_name), std::move(provider));
}

void clear_mention_providers_for_testing() {
  MentionSlots& slots = mention_slots();
  {
    std::unique_lock lock(slots.providers_mutex);
    slots.providers.clear();
  }
  std::lock_guard lock(slots.m);
  slots.subagents = nullptr;
  slots.warned_subagents = false;
  slots.warned_knowledge = false;
}

void set_subagent_tool_availability(SubagentToolAvailability availability) {
  MentionSlots& slots = mention_slots();
  std::lock_guard lock(slots.m);
  slots.subagents = std::move(availability);
}

TypedMentionState resolve_typed_mentions(const TypedMentionRequest& request) {
  TypedMentionState state;
  state.attachments = request.attachments;
  if (request.typed_mentions && !request.typed_mentions->is_null()) {
    try {
      state.context = request.typed_mentions->get<core::IncomingTurnWire>();
    } catch (const std::exception& e) {
      mention_fail("Invalid typed resource attachment binding: ", e);
    }
  }

  // 1. The skill workspace needs the session.
  if (state.context && mention_any_of(*state.context, {MentionKind::Skill})) {
    std::optional<core::session::SessionMeta> session;
    try {
      session = mention_read_session(*request.db, request.session_id);
    } catch (const std::exception& e) {
      mention_fail("Cannot resolve typed skill workspace: ", e);
    }
    if (!session) throw TypedMentionError("typed skill mention session no longer exists");
  }

  // 2. The bindings of the mentions and of their sidecar attachments.
  try {
    core::validate_attachment_bindings(request.message, state.context ? &*state.context : nullptr,
                                       request.attachments);
  } catch (const std::exception& e) {
    mention_fail("Invalid typed resource attachment binding: ", e);
  }
  if (!state.context) return state;
  const core::IncomingTurnWire& context = *state.context;

  // 3. The conversations the turn mentions.
  MentionedSessions sessions;
  if (mention_any_of(context, {MentionKind::Session})) {
    sessions = ov::run_blocking("typed_mentions.sessions",
                                [&] { return mention_read_sessions(*request.db, request.session_id, context); });
  }

  // 4. The mention pass.
  for (const core::MentionBindingWire& mention : context.mentions) {
    MentionResolution record{.mention_id = mention.id,
                             .target_id = mention.target_id,
                             .display_label = mention.display_label,
                             .source_anchor = mention.source_anchor,
                             .status = MentionResolutionStatus::Unavailable,
                             .origin = mention.origin,
                             .kind = mention.kind};
    switch (mention.kind) {
      case MentionKind::File:
      case MentionKind::Plan: {
        nlohmann::ordered_json data;
        data["mentionId"] = mention.id;
        data[mention.kind == MentionKind::File ? "path" : "planRef"] = mention.target_id;
        data["sourceAnchor"] = mention_anchor_text(mention.source_anchor);
        state.blocks.add(untrusted_data(UntrustedDataKind::FileAttachment, data.dump()));
        record.status = MentionResolutionStatus::Resolved;
        break;
      }
      case MentionKind::Plugin:
      case MentionKind::Connector:
        mention_resolve_capability(mention, request, record, state.blocks);
        break;
      case MentionKind::Agent:
        mention_resolve_agent(mention, request, record, state);
        break;
      case MentionKind::Session:
        mention_resolve_session(mention, request, sessions, record, state.blocks);
        break;
      case MentionKind::Note:
      case MentionKind::Skill:
        break;
    }
    state.resolutions.push_back(std::move(record));
  }

  // 5. Files and plans are frozen into snapshots before the model sees them. The freezer is
  // part of the workspace tools, which this runtime does not carry yet: refuse the turn rather
  // than let the model read a path it was promised a fixed copy of.
  if (mention_any_of(context, {MentionKind::File, MentionKind::Plan})) {
    std::optional<core::session::SessionMeta> session;
    try {
      session = mention_read_session(*request.db, request.session_id);
    } catch (const std::exception& e) {
      mention_fail("Cannot freeze typed resource mentions: ", e);
    }
    if (!session) throw TypedMentionError("typed resource mention session no longer exists");
    throw TypedMentionError("Cannot freeze typed resource mentions: typed resource freezer is not wired");
  }

  // 6 and 7. Skills are activated atomically or the turn fails; no skills library is wired.
  for (const core::MentionBindingWire& mention : context.mentions) {
    if (mention.kind != MentionKind::Skill || mention.origin == core::BindingOrigin::SlashCommandAst) continue;
    throw TypedMentionError("Invalid typed mention context: explicit @skill resolver is unavailable; activation denied");
  }
  for (const core::MentionBindingWire& mention : context.mentions) {
    if (mention.kind != MentionKind::Skill || mention.origin != core::BindingOrigin::SlashCommandAst) continue;
    // The slash-command catalogue holds the commands of the available skills; without a skills
    // library no command belongs to any skill.
    throw TypedMentionError(fmt::format("Invalid typed mention context: slash command '{}' is not owned by skill '{}'",
                                        mention.display_label, mention.target_id));
  }
  return state;
}

std::string unresolved_mentions_json(const std::vector<MentionResolution>& resolutions) {
  std::vector<const MentionResolution*> open;
  for (const MentionResolution& r : resolutions) {
    if (r.status != MentionResolutionStatus::Resolved) open.push_back(&r);
  }
  std::stable_sort(open.begin(), open.end(), [](const MentionResolution* a, const MentionResolution* b) {
    return mention_anchor_position(a->source_anchor) < mention_anchor_position(b->source_anchor);
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const MentionResolution* r : open) {
    nlohmann::ordered_json item;
    item["mentionId"] = r->mention_id;
    item["kind"] = core::to_string(r->kind);
    item["displayLabel"] = r->display_label;
    item["status"] = to_string(r->status);
    out.push_back(std::move(item));
  }
  try {
    return out.dump();
  } catch (const std::exception&) {
    return "[]";
  }
}

TurnContextEnvelope complete_turn_context(TypedMentionState& state, const TurnContextFinish& finish) {
  // 10. Hook contexts.
  if (finish.session_start_context) {
    state.blocks.add(untrusted_data(UntrustedDataKind::HookContext, *finish.session_start_context));
  }
  if (finish.approval_bridge_context) {
    state.blocks.add(untrusted_data(UntrustedDataKind::HookContext, *finish.approval_bridge_context));
  }

  // 11. Knowledge notes and recall: no knowledge runtime is wired, so nothing is added and
  // every note mention stays unavailable (and is reported to the model below).
  const bool notes = std::any_of(state.resolutions.begin(), state.resolutions.end(),
                                 [](const MentionResolution& r) { return r.kind == MentionKind::Note; });
  if (notes) {
    MentionSlots& slots = mention_slots();
    std::lock_guard lock(slots.m);
    if (!slots.warned_knowledge) {
      slots.warned_knowledge = true;
      OV_LOG_WARN("knowledge", "runtime_unavailable",
                  "Knowledge runtimes are not wired; typed note mentions stay unavailable");
    }
  }

  // 12. Mentions that did not resolve.
  if (std::any_of(state.resolutions.begin(), state.resolutions.end(),
                  [](const MentionResolution& r) { return r.status != MentionResolutionStatus::Resolved; })) {
    state.blocks.add(user_instruction(
        UserInstructionKind::TypedMentionResolution,
        "Some explicit typed references selected by the user were unavailable or rejected at turn start. These "
        "statuses are authoritative for this turn: do not reconstruct a target from the visible token, claim that "
        "its content/capability/Agent was available, or silently substitute another target. Explain the "
        "unavailable selection or ask the user to reselect when it matters to the request.\nresolutionStatuses=" +
            unresolved_mentions_json(state.resolutions)));
  }

  // 13. The envelope.
  return render_turn_envelope(state.blocks.blocks(), finish.user_message);
}

}  // namespace ov::agent_runtime::engine
