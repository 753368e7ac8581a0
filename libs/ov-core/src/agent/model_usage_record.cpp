#include "ov/core/agent/model_usage_record.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core {
namespace {

void usage_bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

void usage_bind_count(SQLite::Statement& st, int index, const std::optional<std::uint64_t>& value) {
  // Counts beyond SQLite's integer range are not believable usage figures: store none.
  if (value && *value <= static_cast<std::uint64_t>(INT64_MAX)) {
    st.bind(index, static_cast<std::int64_t>(*value));
  } else {
    st.bind(index);
  }
}

}  // namespace

void record_model_usage_event(session::SessionDB& db, const ModelUsageRow& row) {
  try {
    auto writer = db.lock_writer();
    if (row.session_id) {
      SQLite::Statement probe(writer.db(), "SELECT incognito FROM sessions WHERE id = ?1");
      probe.bind(1, *row.session_id);
      // Nothing is kept for an incognito session, nor for one the store does not know.
      if (!probe.executeStep() || probe.getColumn(0).getInt() != 0) return;
    }
    SQLite::Statement st(writer.db(), R"SQL(
INSERT INTO model_usage_events (
  timestamp, kind, operation, source, provider_id, provider_name, model_id, session_id, agent_id,
  input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens, duration_ms,
  success, error, metadata)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17))SQL");
    st.bind(1, session::session_timestamp_now());
    st.bind(2, row.kind);
    usage_bind_text(st, 3, row.operation);
    usage_bind_text(st, 4, row.source);
    usage_bind_text(st, 5, row.provider_id);
    usage_bind_text(st, 6, row.provider_name);
    usage_bind_text(st, 7, row.model_id);
    usage_bind_text(st, 8, row.session_id);
    usage_bind_text(st, 9, row.agent_id);
    usage_bind_count(st, 10, row.tokens.input_tokens);
    usage_bind_count(st, 11, row.tokens.output_tokens);
    usage_bind_count(st, 12, row.tokens.cache_creation_input_tokens);
    usage_bind_count(st, 13, row.tokens.cache_read_input_tokens);
    if (row.duration_ms) {
      st.bind(14, *row.duration_ms);
    } else {
      st.bind(14);
    }
    st.bind(15, row.success ? 1 : 0);
    usage_bind_text(st, 16, row.error);
    usage_bind_text(st, 17, row.metadata);
    st.exec();
  } catch (const std::exception& e) {
    OV_LOG_WARN("usage", "record_model_usage_event", "failed to record {} usage: {}", row.kind, e.what());
  }
}

void record_model_usage_event(const ModelUsageRow& row) {
  std::shared_ptr<session::SessionDB> db;
  try {
    db = session::session_db();
  } catch (const ov::Error&) {
    return;  // no session database in this process
  }
  record_model_usage_event(*db, row);
}

ModelUsageRecord::ModelUsageRecord(std::string kind, std::shared_ptr<session::SessionDB> db) : db_(std::move(db)) {
  row_.kind = std::move(kind);
}

ModelUsageRecord::~ModelUsageRecord() {
  if (start_ && !settled_) {
    write(false, std::nullopt, std::string(kCallerCancelledUsageError), true);
  }
}

void ModelUsageRecord::set_operation(std::string value) { row_.operation = std::move(value); }
void ModelUsageRecord::set_source(std::string value) { row_.source = std::move(value); }
void ModelUsageRecord::set_provider_id(std::optional<std::string> value) { row_.provider_id = std::move(value); }
void ModelUsageRecord::set_provider_name(std::optional<std::string> value) { row_.provider_name = std::move(value); }
void ModelUsageRecord::set_model_id(std::string value) { row_.model_id = std::move(value); }
void ModelUsageRecord::set_session_id(std::optional<std::string> value) { row_.session_id = std::move(value); }
void ModelUsageRecord::set_agent_id(std::string value) { row_.agent_id = std::move(value); }
void ModelUsageRecord::set_metadata(const nlohmann::json& object) { metadata_ = object; }

void ModelUsageRecord::start() { start_ = std::chrono::steady_clock::now(); }

void ModelUsageRecord::settle_success(const std::optional<compaction::OneShotUsage>& usage) {
  if (settled_) return;
  write(true, usage, std::nullopt, false);
}

void ModelUsageRecord::settle_failure(std::string_view error) {
  if (settled_) return;
  write(false, std::nullopt, std::string(error), false);
}

void ModelUsageRecord::write(bool success, const std::optional<compaction::OneShotUsage>& usage,
                             std::optional<std::string> error, bool caller_cancelled) {
  settled_ = true;
  ModelUsageRow row = row_;
  if (start_) {
    row.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *start_)
                          .count();
  }
  if (usage) row.tokens = *usage;
  row.success = success;
  row.error = std::move(error);
  nlohmann::json metadata = metadata_.is_object() ? metadata_ : nlohmann::json::object();
  if (caller_cancelled) {
    metadata["callerCancelled"] = true;
    metadata["dispatchOutcome"] = "unknown";
  }
  // nlohmann::json keeps object keys sorted, which is the ledger's order for free-form values.
  row.metadata = metadata.dump();
  try {
    if (db_) {
      record_model_usage_event(*db_, row);
    } else {
      record_model_usage_event(row);
    }
  } catch (...) {
    // Both writers log their own failures; a destructor must not throw.
  }
}

}  // namespace ov::core
