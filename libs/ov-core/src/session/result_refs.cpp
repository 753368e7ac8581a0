#include "ov/core/session/result_refs.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <string>
#include <utility>

#include "ov/base/error.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/session/record_checks.hpp"

namespace ov::core::session {
namespace {

constexpr std::array<std::pair<ResultRefCreatedFrom, std::string_view>, 4> kCreatedFromNames{{
    {ResultRefCreatedFrom::Direct, "direct"},
    {ResultRefCreatedFrom::Fork, "fork"},
    {ResultRefCreatedFrom::Import, "import"},
    {ResultRefCreatedFrom::BackgroundAttach, "background_attach"},
}};

constexpr std::array<std::string_view, 12> kDenialNames{
    "session_not_found", "incognito_session", "missing_reference", "model_unreadable",
    "readback_disabled", "source_only",       "missing_object",    "unverified_provenance",
    "object_not_ready",  "object_unavailable", "object_corrupt",   "invalid_cursor",
};

enum class ResultRefSessionState { Missing, Incognito, Writable };

ResultRefSessionState result_ref_session_state(SQLite::Database& db, std::string_view session_id) {
  check_bounded_text("session_id", session_id, kMaxIdentifierBytes);
  SQLite::Statement st(db, "SELECT incognito FROM sessions WHERE id = ?1");
  st.bind(1, std::string(session_id));
  if (!st.executeStep()) return ResultRefSessionState::Missing;
  return st.getColumn(0).getInt64() != 0 ? ResultRefSessionState::Incognito : ResultRefSessionState::Writable;
}

std::optional<std::string> result_ref_optional_text(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<std::int64_t> result_ref_optional_integer(SQLite::Statement& row, int index) {
  SQLite::Column column = row.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

}  // namespace

std::string_view to_string(ResultRefCreatedFrom value) {
  for (const auto& [v, name] : kCreatedFromNames) {
    if (v == value) return name;
  }
  return "direct";
}

std::optional<ResultRefCreatedFrom> parse_result_ref_created_from(std::string_view text) {
  for (const auto& [v, name] : kCreatedFromNames) {
    if (name == text) return v;
  }
  return std::nullopt;
}

std::string_view to_string(ResultMetadataDenial denial) { return kDenialNames[static_cast<std::size_t>(denial)]; }

void insert_session_result_ref(SQLite::Database& db, std::string_view session_id, const SessionResultRef& ref,
                               std::string_view created_at) {
  SQLite::Statement st(db,
                       "INSERT INTO session_result_refs (ref_id, session_id, result_id, message_id, "
                       "provider_block_key, source_message_id, source_plan_id, projection_item_key, created_from, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  st.bind(1, ref.ref_id);
  st.bind(2, std::string(session_id));
  st.bind(3, ref.result_id);
  ov::sqlite::bind_optional(st, 4, ref.message_id);
  ov::sqlite::bind_optional(st, 5, ref.provider_block_key);
  ov::sqlite::bind_optional(st, 6, ref.source_message_id);
  ov::sqlite::bind_optional(st, 7, ref.source_plan_id);
  ov::sqlite::bind_optional(st, 8, ref.projection_item_key);
  st.bind(9, std::string(to_string(ref.created_from)));
  st.bind(10, std::string(created_at));
  st.exec();
}

SessionResultRef read_session_result_ref_row(SQLite::Statement& row) {
  SessionResultRef ref;
  ref.ref_id = row.getColumn(0).getString();
  ref.session_id = row.getColumn(1).getString();
  ref.result_id = row.getColumn(2).getString();
  ref.message_id = result_ref_optional_integer(row, 3);
  ref.provider_block_key = result_ref_optional_text(row, 4);
  ref.source_message_id = result_ref_optional_integer(row, 5);
  ref.source_plan_id = result_ref_optional_text(row, 6);
  ref.projection_item_key = result_ref_optional_text(row, 7);
  const std::string created_from = row.getColumn(8).getString();
  const std::optional<ResultRefCreatedFrom> parsed = parse_result_ref_created_from(created_from);
  if (!parsed) throw ov::Error("expected ResultRefCreatedFrom, found " + created_from);
  ref.created_from = *parsed;
  ref.created_at = row.getColumn(9).getString();
  return ref;
}

void ensure_persistent_result_metadata_writable(SQLite::Database& db, std::string_view session_id) {
  switch (result_ref_session_state(db, session_id)) {
    case ResultRefSessionState::Missing:
      throw ov::Error("session not found: " + std::string(session_id));
    case ResultRefSessionState::Incognito:
      throw ov::Error("incognito sessions cannot write persistent result metadata");
    case ResultRefSessionState::Writable:
      return;
  }
}

ModelResultMetadataAccess result_metadata_access(SQLite::Database& db, std::string_view session_id) {
  switch (result_ref_session_state(db, session_id)) {
    case ResultRefSessionState::Missing: return {ResultMetadataDenial::SessionNotFound};
    case ResultRefSessionState::Incognito: return {ResultMetadataDenial::IncognitoSession};
    case ResultRefSessionState::Writable: return {};
  }
  return {};
}

}  // namespace ov::core::session
