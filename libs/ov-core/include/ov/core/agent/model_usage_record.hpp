// ov/core/agent/model_usage_record.hpp: the model usage ledger (`model_usage_events` of
// sessions.db): one row per provider attempt of an auxiliary model call.
//
//   ModelUsageRecord usage("side_query");
//   usage.set_operation("agent.side_query");
//   usage.set_session_id(sid);
//   usage.start();
//   try { result = call(); usage.settle_success(result.usage); }
//   catch (const std::exception& e) { usage.settle_failure(e.what()); throw; }
//
// A record that was started and is destroyed before it was settled (its caller gave up:
// a time-out, a cancelled turn, an exception that skipped the settle) still writes its row,
// as a failure whose metadata says `callerCancelled` true and `dispatchOutcome` "unknown":
// the provider may have answered and billed the call.
//
// Rows of incognito sessions, and of sessions the store does not know, are never written.
// Writing never fails its caller: a failed insert is logged (category "usage").
//
// Thread safety: a record belongs to one caller; record_model_usage_event may be called from
// any thread (it takes the database's writer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov/core/compaction/summarization.hpp"

namespace ov::core::session {
class SessionDB;
}  // namespace ov::core::session

namespace ov::core {

// The error of a record dropped after start and before settle.
inline constexpr std::string_view kCallerCancelledUsageError =
    "provider request dispatch outcome is unknown: one-shot caller cancelled before usage settlement";

// One row of `model_usage_events` as written.
struct ModelUsageRow {
  std::string kind;
  std::optional<std::string> operation, source, provider_id, provider_name, model_id, session_id, agent_id;
  compaction::OneShotUsage tokens;
  std::optional<std::int64_t> duration_ms;
  bool success = true;
  std::optional<std::string> error;
  std::optional<std::string> metadata;  // JSON object text, keys sorted
};

// Inserts `row` into `db` (skipped for an incognito or unknown session). Never throws.
void record_model_usage_event(session::SessionDB& db, const ModelUsageRow& row);
// The same on the process's session database; nothing when none is published.
void record_model_usage_event(const ModelUsageRow& row);

class ModelUsageRecord {
 public:
  // A record of `kind` with every other field empty, written to `db` (the process's session
  // database when null).
  explicit ModelUsageRecord(std::string kind, std::shared_ptr<session::SessionDB> db = nullptr);
  ~ModelUsageRecord();
  ModelUsageRecord(const ModelUsageRecord&) = delete;
  ModelUsageRecord& operator=(const ModelUsageRecord&) = delete;

  void set_operation(std::string value);
  void set_source(std::string value);
  void set_provider_id(std::optional<std::string> value);
  void set_provider_name(std::optional<std::string> value);
  void set_model_id(std::string value);
  void set_session_id(std::optional<std::string> value);
  void set_agent_id(std::string value);
  // A JSON object; its keys are written sorted.
  void set_metadata(const nlohmann::json& object);

  // Stamps the start instant; the record is now owed a row.
  void start();
  bool started() const { return start_.has_value(); }
  bool settled() const { return settled_; }
  // Writes the row once (later settles do nothing): duration since start, the counts of
  // `usage` (or none) and success; or the error text and failure.
  void settle_success(const std::optional<compaction::OneShotUsage>& usage);
  void settle_failure(std::string_view error);

 private:
  void write(bool success, const std::optional<compaction::OneShotUsage>& usage, std::optional<std::string> error,
             bool caller_cancelled);

  ModelUsageRow row_;
  nlohmann::json metadata_ = nlohmann::json::object();
  std::shared_ptr<session::SessionDB> db_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  bool settled_ = false;
};

}  // namespace ov::core
