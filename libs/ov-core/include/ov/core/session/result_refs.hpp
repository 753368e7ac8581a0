// ov/core/session/result_refs.hpp: the references that let a session read a stored tool
// result, the gate that keeps incognito sessions from writing persistent result metadata, and
// the access verdict the tool result store asks for before it shows result metadata.
//
//   ensure_persistent_result_metadata_writable(writer.db(), session_id);   // throws when not
//   insert_session_result_ref(writer.db(), session_id, ref, session_timestamp_now());
//   if (result_metadata_access(reader.db(), session_id).authorized()) { ... }
//
// Thread safety: free functions, any thread; each runs on the connection it is given (the
// caller holds it, inside its transaction when it has one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace ov::core::session {

// How a reference came to be, stored as its name.
enum class ResultRefCreatedFrom {
  Direct,            // "direct": a tool result admitted into a turn
  Fork,              // "fork": copied from the source session of a fork
  Import,            // "import"
  BackgroundAttach,  // "background_attach"
};
std::string_view to_string(ResultRefCreatedFrom value);
std::optional<ResultRefCreatedFrom> parse_result_ref_created_from(std::string_view text);

// One row of session_result_refs.
struct SessionResultRef {
  std::string ref_id;
  std::string session_id;
  std::string result_id;
  std::optional<std::int64_t> message_id;         // the message carrying the result here
  std::optional<std::string> provider_block_key;  // the provider block that carried it
  std::optional<std::int64_t> source_message_id;  // the message it was first attached to
  std::optional<std::string> source_plan_id;      // the request plan that produced it
  std::optional<std::string> projection_item_key; // the projection item standing for it
  ResultRefCreatedFrom created_from = ResultRefCreatedFrom::Direct;
  std::string created_at;                         // RFC 3339
  friend bool operator==(const SessionResultRef&, const SessionResultRef&) = default;
};

// The ten columns read_session_result_ref_row reads, in its order. Prefix a FROM clause.
inline constexpr std::string_view kSessionResultRefColumns =
    "SELECT ref_id, session_id, result_id, message_id, provider_block_key, source_message_id, "
    "source_plan_id, projection_item_key, created_from, created_at";

// Inserts `ref` as a row of `session_id` created at `created_at` (the reference's own
// session_id and created_at are not used); absent fields are NULL. Callers check
// ensure_persistent_result_metadata_writable first. SQLite errors (among them the schema's
// guards: a result object that is not ready, a message of another session) are thrown.
void insert_session_result_ref(SQLite::Database& db, std::string_view session_id, const SessionResultRef& ref,
                               std::string_view created_at);

// Maps the current row of a statement selecting kSessionResultRefColumns. A created_from that
// is not one of the four names throws "expected ResultRefCreatedFrom, found <text>".
SessionResultRef read_session_result_ref_row(SQLite::Statement& row);

// Throws the session-id check's error, "session not found: <id>" or "incognito sessions
// cannot write persistent result metadata"; returns for a stored, non-incognito session.
void ensure_persistent_result_metadata_writable(SQLite::Database& db, std::string_view session_id);

// Why the tool result store refuses to show result metadata to a session.
enum class ResultMetadataDenial {
  SessionNotFound,       // "session_not_found"
  IncognitoSession,      // "incognito_session"
  MissingReference,      // "missing_reference"
  ModelUnreadable,       // "model_unreadable"
  ReadbackDisabled,      // "readback_disabled"
  SourceOnly,            // "source_only"
  MissingObject,         // "missing_object"
  UnverifiedProvenance,  // "unverified_provenance"
  ObjectNotReady,        // "object_not_ready"
  ObjectUnavailable,     // "object_unavailable"
  ObjectCorrupt,         // "object_corrupt"
  InvalidCursor,         // "invalid_cursor"
};
std::string_view to_string(ResultMetadataDenial denial);

// The store's verdict: authorized, or denied with a reason.
struct ModelResultMetadataAccess {
  std::optional<ResultMetadataDenial> denial;  // nothing: authorized
  bool authorized() const { return !denial; }
  friend bool operator==(const ModelResultMetadataAccess&, const ModelResultMetadataAccess&) = default;
};

// The session's side of the verdict: denied "session_not_found" for a session that is not
// stored, "incognito_session" for an incognito one, else authorized. Throws only for an
// invalid session id and on SQLite errors.
ModelResultMetadataAccess result_metadata_access(SQLite::Database& db, std::string_view session_id);

}  // namespace ov::core::session
