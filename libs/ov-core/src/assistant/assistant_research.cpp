// The research and messaging checks of the personal assistant.
#include "ov/core/assistant/assistant_research.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "ov/base/ids.hpp"
#include "ov/base/json.hpp"
#include "ov/base/sqlite.hpp"

namespace ov::core::assistant {
namespace {

bool research_flag(SQLite::Database& db, const char* sql, std::string_view id, std::int64_t now) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(id));
  st.bind(2, now);
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

constexpr std::array<std::string_view, 5> kImConnectionStateNames = {
    "unpaired", "awaiting_code", "awaiting_confirmation", "awaiting_activation", "active"};

// The link's identity when it is active, else Unavailable.
ImLinkIdentity active_im_link(SQLite::Database& db) {
  std::optional<ImLinkIdentity> link = load_im_link_identity(db);
  if (!link || link->state != ImConnectionState::Active) throw AssistantImError(ImErrorKind::Unavailable);
  return *link;
}

// A stored generation beyond SQLite's range matches no row.
bool im_generation_bindable(std::uint64_t generation) { return generation <= ov::sqlite::kMaxInteger; }

}  // namespace

const std::string& research_instance_id() {
  static const std::string id = ov::new_uuid_v4();
  return id;
}

bool research_inputs_current(SQLite::Database& db, std::string_view run_id, std::int64_t now) {
  return research_flag(
      db,
      "SELECT NOT EXISTS(SELECT 1 FROM assistant_research_inputs i"
      " LEFT JOIN assistant_sources s ON s.id = i.source_id"
      " WHERE i.run_id = ?1 AND (i.body IS NULL OR s.id IS NULL OR s.state <> 'active'"
      " OR s.expires_at <= ?2 OR s.revision <> i.revision OR s.version IS NOT i.version))",
      run_id, now);
}

bool research_query_still_current(SQLite::Database& db, std::string_view query_id, std::int64_t now) {
  return research_flag(
      db,
      "SELECT EXISTS(SELECT 1 FROM assistant_research_queries q"
      " WHERE q.id = ?1 AND q.state IN ('pending','running')"
      " AND q.global_stop_epoch = (SELECT epoch FROM runtime_control_epochs WHERE key = 'global_stop')"
      " AND q.home_stop_epoch = (SELECT COUNT(*) FROM session_autonomy_pauses p"
      "                          WHERE p.session_id = q.home_session_id)"
      " AND NOT EXISTS(SELECT 1 FROM session_autonomy_pauses p"
      "                WHERE p.session_id = q.home_session_id AND p.resumed_at IS NULL)"
      " AND (q.im_reply_id IS NULL OR EXISTS(SELECT 1 FROM assistant_attention_inbounds r"
      "                                      WHERE r.id = q.im_reply_id AND r.expires_at > ?2)))",
      query_id, now);
}

std::string_view to_string(ImConnectionState state) {
  switch (state) {
    case ImConnectionState::Unpaired: return "unpaired";
    case ImConnectionState::AwaitingCode: return "awaiting_code";
    case ImConnectionState::AwaitingConfirmation: return "awaiting_confirmation";
    case ImConnectionState::AwaitingActivation: return "awaiting_activation";
    case ImConnectionState::Active: return "active";
  }
  return "unpaired";
}

std::optional<ImConnectionState> parse_im_connection_state(std::string_view text) {
  for (std::size_t i = 0; i < kImConnectionStateNames.size(); ++i) {
    if (kImConnectionStateNames[i] == text) return static_cast<ImConnectionState>(i);
  }
  return std::nullopt;
}

std::string_view im_error_text(ImErrorKind kind) noexcept {
  switch (kind) {
    case ImErrorKind::IdentityInUse: return "assistant_im_identity_in_use";
    case ImErrorKind::Unavailable: return "assistant_im_unavailable";
    case ImErrorKind::StaleGeneration: return "assistant_im_stale_generation";
    case ImErrorKind::PermissionDenied: return "assistant_im_permission_denied";
    case ImErrorKind::InvalidInput: return "assistant_im_invalid_input";
  }
  return "assistant_im_unavailable";
}

AssistantImError::AssistantImError(ImErrorKind kind)
    : CodedError(std::string(im_error_text(kind)), std::string(im_error_text(kind))), kind_(kind) {}

std::optional<ImLinkIdentity> load_im_link_identity(SQLite::Database& db) {
  std::string text;
  {
    SQLite::Statement st(db, "SELECT state_json FROM assistant_im_connection WHERE singleton = 1");
    if (!st.executeStep()) return std::nullopt;
    text = st.getColumn(0).getString();
  }
  return ov::with_context("read assistant IM state", [&] {
    const ov::json::Value doc = ov::json::parse(text);
    const ov::json::Value* view = doc.is_object() && doc.contains("view") ? &doc.at("view") : nullptr;
    if (view == nullptr || !view->is_object()) throw ov::Error("missing field `view`");
    const ov::json::Value& id = view->value("connectionId", ov::json::Value());
    const ov::json::Value& generation = view->value("generation", ov::json::Value());
    const ov::json::Value& state = view->value("state", ov::json::Value());
    if (!id.is_string()) throw ov::Error("field `connectionId` must be a string");
    if (!generation.is_number_unsigned() && !(generation.is_number_integer() && generation.get<std::int64_t>() >= 0))
      throw ov::Error("field `generation` must be an unsigned integer");
    const std::optional<ImConnectionState> parsed =
        state.is_string() ? parse_im_connection_state(state.get<std::string>()) : std::nullopt;
    if (!parsed) throw ov::Error("field `state` must be a connection state");
    return ImLinkIdentity{id.get<std::string>(), generation.get<std::uint64_t>(), *parsed};
  });
}

void check_im_command_turn(SQLite::Database& db, std::string_view session_id, std::string_view turn_id) {
  const ImLinkIdentity link = active_im_link(db);
  if (!im_generation_bindable(link.generation)) throw AssistantImError(ImErrorKind::PermissionDenied);
  SQLite::Statement st(db,
                       "SELECT EXISTS(SELECT 1 FROM assistant_im_command_views cv"
                       " JOIN assistant_im_views v ON v.session_id = cv.view_session_id"
                       " JOIN assistant_im_commands c ON c.request_id = cv.request_id"
                       " WHERE cv.request_id = ?1 AND cv.view_session_id = ?2"
                       " AND v.connection_id = ?3 AND v.generation = ?4"
                       " AND c.connection_id = ?3 AND c.generation = ?4)");
  st.bind(1, std::string(turn_id));
  st.bind(2, std::string(session_id));
  st.bind(3, link.connection_id);
  st.bind(4, static_cast<std::int64_t>(link.generation));
  st.executeStep();
  if (st.getColumn(0).getInt() == 0) throw AssistantImError(ImErrorKind::PermissionDenied);
}

void check_im_request_source(SQLite::Database& db, std::string_view source_turn_id, std::string_view session_id,
                             std::int64_t now) {
  const ImLinkIdentity link = active_im_link(db);
  if (!im_generation_bindable(link.generation)) throw AssistantImError(ImErrorKind::PermissionDenied);
  std::string grant_revisions;
  {
    SQLite::Statement st(db,
                         "SELECT grant_revisions FROM assistant_im_commands"
                         " WHERE request_id = ?1 AND connection_id = ?2 AND generation = ?3");
    st.bind(1, std::string(source_turn_id));
    st.bind(2, link.connection_id);
    st.bind(3, static_cast<std::int64_t>(link.generation));
    if (!st.executeStep()) throw AssistantImError(ImErrorKind::PermissionDenied);
    grant_revisions = st.getColumn(0).getString();
  }
  std::optional<std::int64_t> recorded;
  try {
    const ov::json::Value revisions = ov::json::parse(grant_revisions);
    const std::string key(session_id);
    if (revisions.is_object() && revisions.contains(key) && revisions.at(key).is_number_integer())
      recorded = revisions.at(key).get<std::int64_t>();
  } catch (const ov::json::JsonError&) {
    // A command whose recorded scope cannot be read grants nothing.
  }
  if (!recorded) throw AssistantImError(ImErrorKind::PermissionDenied);

  std::string grant_text;
  {
    SQLite::Statement st(db, "SELECT grant_json FROM assistant_im_grants WHERE connection_id = ?1 AND session_id = ?2");
    st.bind(1, link.connection_id);
    st.bind(2, std::string(session_id));
    if (!st.executeStep()) throw AssistantImError(ImErrorKind::PermissionDenied);
    grant_text = st.getColumn(0).getString();
  }
  struct Grant {
    std::int64_t revision = 0;
    bool delegate = false;
    std::int64_t expires_at = 0;
  };
  const Grant grant = ov::with_context("read assistant IM grant", [&] {
    const ov::json::Value doc = ov::json::parse(grant_text);
    if (!doc.is_object()) throw ov::Error("a grant must be an object");
    const ov::json::Value& revision = doc.value("revision", ov::json::Value());
    const ov::json::Value& delegate = doc.value("delegate", ov::json::Value());
    const ov::json::Value& expires_at = doc.value("expiresAt", ov::json::Value());
    if (!revision.is_number_integer() || !delegate.is_boolean() || !expires_at.is_number_integer())
      throw ov::Error("a grant needs an integer `revision`, a boolean `delegate` and an integer `expiresAt`");
    return Grant{revision.get<std::int64_t>(), delegate.get<bool>(), expires_at.get<std::int64_t>()};
  });
  if (grant.revision != *recorded || !grant.delegate || now >= grant.expires_at)
    throw AssistantImError(ImErrorKind::PermissionDenied);
}

}  // namespace ov::core::assistant
