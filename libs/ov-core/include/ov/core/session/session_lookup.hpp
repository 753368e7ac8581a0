// ov/core/session/session_lookup.hpp: best-effort views of a session by id through the
// process's SessionDB, and a session's working directory, worked out from its record and the
// project it belongs to.
//
//   std::optional<SessionMeta> meta = ov::core::session::lookup_session(session_id);
//   std::optional<std::filesystem::path> cwd = ov::core::session::session_working_dir(meta);
//   std::optional<std::filesystem::path> by_id = ov::core::session::session_working_dir("s1");
//
// The lookups answer nothing for every failure; a caller that must tell a missing session from
// a database error reads it with SessionDB::get_session.
// Thread safety: free functions, any thread; the lookups read the process's SessionDB.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::session {

struct SessionMeta;

// What resolve_working_dir needs of a session and its surroundings.
struct WorkingDirQuery {
  std::string session_id;
  std::string kind;                         // the session's kind ("design" asks the design hooks)
  std::optional<std::string> working_dir;   // the session's own directory, may be blank
  std::optional<std::string> project_id;
  // The design hooks' workspace lookup; empty when the design library registered none.
  std::function<std::optional<std::filesystem::path>(std::string_view session_id)> design_workspace;
  // Reads a project's working directory (nullopt: no such project or none set); throws on a
  // read error. Empty when the project store is not open.
  std::function<std::optional<std::string>(std::string_view project_id)> project_working_dir;
};

// The session's working directory: its own non-blank directory unchanged; for a design
// session the design workspace; for a project session the project's non-blank directory,
// else the project's default workspace (created with its parents). A project read error and
// a failed creation are logged as warnings (the latter gives no directory).
std::optional<std::filesystem::path> resolve_working_dir(const WorkingDirQuery& query);

// resolve_working_dir for a stored session, with its project read from the project store
// when that is open.
std::optional<std::filesystem::path> session_working_dir(const SessionMeta& session);

// The session with `session_id`, read through the process's SessionDB. Nothing, without
// touching a database, when there is no id or start-up has not published the SessionDB yet;
// nothing when no session has that id or the read fails (the error is dropped).
std::optional<SessionMeta> lookup_session(std::optional<std::string_view> session_id);

// session_working_dir of lookup_session(session_id); nothing when the lookup finds nothing.
std::optional<std::filesystem::path> session_working_dir(std::optional<std::string_view> session_id);

}  // namespace ov::core::session
