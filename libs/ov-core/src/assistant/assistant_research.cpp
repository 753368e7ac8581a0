// The research and messaging checks of the personal assistant.
#include "ov/core/assistant/assistant_research.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "ov/base/ids.hpp"

namespace ov::core::assistant {
namespace {

bool research_flag(SQLite::Database& db, const char* sql, std::string_view id, std::int64_t now) {
  SQLite::Statement st(db, sql);
  st.bind(1, std::string(id));
  st.bind(2, now);
  st.executeStep();
  return st.getColumn(0).getInt() != 0;
}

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

}  // namespace ov::core::assistant
