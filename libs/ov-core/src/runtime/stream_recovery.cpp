#include "ov/core/runtime/stream_recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/session/interrupted_commit.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"
#include "ov/core/session/stream_spool.hpp"
#include "ov/core/session/turn_source.hpp"
#include "session/uuid_text.hpp"

namespace ov::core {
namespace {

namespace fs = std::filesystem;
using session::DecodedStreamEvent;
using session::SessionDB;
using session::StreamAttemptRecord;
using session::StreamJournalBlock;
using session::StreamRunRecord;

constexpr std::string_view kOwnerPrefix = "context-snapshot-run_";
constexpr std::string_view kInterruptedToolText = "Tool execution was interrupted";
constexpr std::int64_t kDrainBatchRows = 4096;

constexpr std::string_view kGc = "context_materialization_gc";
constexpr std::string_view kStream = "stream_recovery";
constexpr std::string_view kMaterialization = "context_materialization_recovery";

// The lines of one recovery pass go to one sink.
class Log {
 public:
  explicit Log(const RecoveryLog& sink) : sink_(sink) {}
  template <class... Args>
  void warn(std::string_view source, fmt::format_string<Args...> format, Args&&... args) const {
    sink_({"warn", std::string(source), fmt::format(format, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void info(std::string_view source, fmt::format_string<Args...> format, Args&&... args) const {
    sink_({"info", std::string(source), fmt::format(format, std::forward<Args>(args)...)});
  }

 private:
  const RecoveryLog& sink_;
};

std::string describe(const std::exception& e) { return ov::error_text(e); }

// Whether `name` is valid UTF-8 text (the JSON writer refuses anything else).
bool is_text(const std::string& name) {
  try {
    (void)nlohmann::json(name).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// A name that is exactly one normal path component.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Closes a descriptor at scope end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `name` below `dir` as a directory without following a link.
int open_dir_at(int dir, const std::string& name) {
  if (name.find('\0') != std::string::npos) throw ov::Error("path component contains NUL");
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_last_os_error();
  return fd;
}

// ----- step 1: pending typed-resource snapshot cleanups -----

struct PendingSnapshot {
  std::int64_t rowid = 0;
  std::string run_id;
  std::string session_id;
  std::string snapshot_name;
};

// Removes the snapshot file a pending cleanup row names, after proving the row owns it. A
// file that is already gone counts as removed.
void remove_pending_snapshot(const PendingSnapshot& row) {
  const std::string prefix = parse_typed_resource_owner(row.run_id);
  const fs::path name_path(row.snapshot_name);
  if (name_path.is_absolute() || !is_one_component(row.snapshot_name) || !row.snapshot_name.starts_with(prefix) ||
      typed_snapshot_owner_run(row.snapshot_name) != row.run_id) {
    throw ov::Error("typed-resource cleanup row is not owned by its run");
  }
  if (!is_one_component(row.session_id)) {
    throw ov::Error("typed-resource cleanup session id is not one path component");
  }
  const fs::path root = ov::with_context("canonicalize typed-resource cleanup data root",
                                         [] { return fs::canonical(ov::data_root_dir()); });
  const fs::path relative = fs::path("attachments") / row.session_id / row.snapshot_name;
  try {
    remove_beneath(root, relative);
  } catch (const ov::OsError& e) {
    if (e.errno_value() == ENOENT) return;
    ov::rethrow_with_context(fmt::format("remove expired typed-resource snapshot {}", relative.string()));
  } catch (const std::exception&) {
    ov::rethrow_with_context(fmt::format("remove expired typed-resource snapshot {}", relative.string()));
  }
}

void drain_pending_typed_snapshots(SessionDB& db, const Log& log) {
  try {
    std::optional<std::int64_t> high_water;
    {
      // The two reads every start-up makes go through the writer: its schema is loaded
      // already, while a reader's first statement parses the whole schema, which is most of
      // what this pass would cost when there is nothing to recover.
      auto writer = db.lock_writer();
      SQLite::Statement query(writer.db(),
                              "SELECT MAX(rowid) FROM chat_stream_typed_snapshots WHERE cleanup_pending = 1");
      if (query.executeStep() && !query.getColumn(0).isNull()) high_water = query.getColumn(0).getInt64();
    }
    if (!high_water) return;
    std::int64_t cursor = 0;
    std::size_t removed_expired = 0;
    while (true) {
      std::vector<PendingSnapshot> batch;
      {
        auto reader = db.acquire_reader();
        SQLite::Statement query(reader.db(),
                                "SELECT rowid, run_id, session_id, snapshot_name FROM chat_stream_typed_snapshots "
                                "WHERE cleanup_pending = 1 AND rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT ?3");
        query.bind(1, cursor);
        query.bind(2, *high_water);
        query.bind(3, kDrainBatchRows);
        while (query.executeStep()) {
          batch.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(),
                           query.getColumn(2).getString(), query.getColumn(3).getString()});
        }
      }
      if (batch.empty()) break;
      cursor = batch.back().rowid;
      for (const PendingSnapshot& row : batch) {
        try {
          remove_pending_snapshot(row);
        } catch (const std::exception& e) {
          log.warn(kGc, "left pending typed-resource snapshot for run {} in place: {}", row.run_id, describe(e));
          continue;
        }
        auto writer = db.lock_writer();
        SQLite::Statement del(writer.db(),
                              "DELETE FROM chat_stream_typed_snapshots WHERE run_id = ?1 AND session_id = ?2 "
                              "AND snapshot_name = ?3 AND cleanup_pending = 1");
        del.bind(1, row.run_id);
        del.bind(2, row.session_id);
        del.bind(3, row.snapshot_name);
        if (del.exec() > 0) ++removed_expired;
      }
    }
    if (removed_expired > 0) {
      log.info(kGc, "removed {} expired typed-resource snapshot(s) during startup", removed_expired);
    }
  } catch (const std::exception& e) {
    log.warn(kGc, "cannot drain pending typed-resource snapshots during startup: {}", describe(e));
  }
}

// ----- step 2: emergency spool import -----

using DamagedSpools = std::map<std::string, std::string>;

void import_emergency_spool(SessionDB& db, DamagedSpools& damaged, const Log& log) {
  std::vector<std::string> runs;
  try {
    runs = session::list_spooled_stream_runs();
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot enumerate emergency stream spool: {}", describe(e));
    return;
  }
  for (const std::string& run_id : runs) {
    session::StreamSpoolRead read;
    try {
      read = session::read_stream_spool(run_id);
    } catch (const std::exception& e) {
      log.warn(kStream, "cannot read emergency spool for run {}: {}", run_id, describe(e));
      continue;
    }
    if (read.damage) {
      log.warn(kStream, "emergency spool for run {} has a damaged tail: {}", run_id, *read.damage);
      damaged[run_id] = *read.damage;
    }
    if (read.batches.empty()) continue;
    try {
      session::append_journal_batches(db, read.batches);
    } catch (const std::exception& group_error) {
      log.warn(kStream, "group spool import failed for run {}, scanning prefix: {}", run_id, describe(group_error));
      for (const session::JournalBatch& batch : read.batches) {
        try {
          session::append_journal_batch(db, batch);
        } catch (const std::exception& e) {
          log.warn(kStream, "spool import stopped for run {} at seq {}..{}: {}", run_id, batch.seq_start, batch.seq_end,
                   describe(e));
          // The batches from here on are in no journal: the file is kept for inspection (as
          // a damaged one is) rather than deleted with them, and the turn counts as truncated.
          damaged.emplace(run_id, fmt::format("spool import stopped at seq {}..{}: {}", batch.seq_start, batch.seq_end,
                                              describe(e)));
          break;
        }
      }
    }
  }
}

// ----- step 3: convergence of unfinished runs -----

std::vector<StreamRunRecord> list_unfinished_runs(SessionDB& db) {
  auto writer = db.lock_writer();  // on the writer, as the drain's first read
  SQLite::Statement query(writer.db(),
                          "SELECT run_id, session_id, source, stream_id, turn_id, status, accepted_seq, durable_seq, "
                          "checkpoint_seq, committed_seq, provider_shape, started_at, ended_at, error "
                          "FROM chat_stream_runs WHERE status = 'running' AND source <> 'assistant_research' "
                          "ORDER BY started_at ASC");
  auto optional_text = [&](int column) -> std::optional<std::string> {
    if (query.getColumn(column).isNull()) return std::nullopt;
    return query.getColumn(column).getString();
  };
  std::vector<StreamRunRecord> runs;
  while (query.executeStep()) {
    StreamRunRecord run;
    run.run_id = query.getColumn(0).getString();
    run.session_id = query.getColumn(1).getString();
    run.source = query.getColumn(2).getString();
    run.stream_id = optional_text(3);
    run.turn_id = optional_text(4);
    run.status = query.getColumn(5).getString();
    run.accepted_seq = query.getColumn(6).getInt64();
    run.durable_seq = query.getColumn(7).getInt64();
    run.checkpoint_seq = query.getColumn(8).getInt64();
    run.committed_seq = query.getColumn(9).getInt64();
    run.provider_shape = optional_text(10);
    run.started_at = query.getColumn(11).getString();
    run.ended_at = optional_text(12);
    run.error = optional_text(13);
    runs.push_back(std::move(run));
  }
  return runs;
}

// Moves a converged or ended run's spool file out of the way: kept for inspection when its
// tail was damaged, deleted otherwise.
void settle_spool(const std::string& run_id, const DamagedSpools& damaged) {
  if (damaged.contains(run_id)) {
    session::quarantine_stream_spool(run_id);
  } else {
    session::remove_stream_spool(run_id);
  }
}

void converge_run(SessionDB& db, const StreamRunRecord& listed, bool crashed, const DamagedSpools& damaged,
                  const Log& log) {
  const std::string& run_id = listed.run_id;
  std::optional<session::StreamRunSnapshot> loaded;
  std::vector<StreamJournalBlock> blocks;
  try {
    loaded = session::load_stream_run_with_attempts(db, run_id);
    if (loaded) blocks = session::load_stream_journal_blocks(db, run_id);
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot load stream run {}: {}", run_id, describe(e));
    return;
  }
  if (!loaded) return;
  const StreamRunRecord& run = loaded->run;
  if (run.run_id != listed.run_id || run.session_id != listed.session_id) {
    log.warn(kMaterialization, "stream snapshot identity mismatch for run {}; leaving materializations in place",
             run_id);
    return;
  }

  try {
    const std::size_t removed = reconcile_run_typed_snapshots(run, loaded->attempts, blocks);
    if (removed > 0) {
      log.info(kMaterialization, "removed {} uncommitted typed-resource snapshot(s) for run {}", removed, run_id);
    }
  } catch (const std::exception& e) {
    log.warn(kMaterialization, "left typed-resource snapshots for run {} in place because reconciliation failed: {}",
             run_id, describe(e));
  }

  const session::DecodedJournal journal = session::decode_journal_events(run_id, blocks);

  std::optional<std::string> shape_text = run.provider_shape;
  for (const StreamAttemptRecord& attempt : loaded->attempts) {
    if (attempt.attempt_no == static_cast<std::int64_t>(journal.attempt_no) && attempt.provider_shape) {
      shape_text = attempt.provider_shape;
    }
  }
  const std::optional<ApiType> shape = shape_text ? parse_provider_shape(*shape_text) : std::nullopt;

  std::optional<std::string> truncation = journal.truncation_note;
  if (!truncation) {
    if (const auto it = damaged.find(run_id); it != damaged.end()) truncation = it->second;
  }

  session::ResumeContext resume;
  try {
    resume = session::load_run_session_context(db, run_id, journal.attempt_no, journal.durable_seq);
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot load trusted context checkpoint for run {}: {}", run_id, describe(e));
    return;
  }
  nlohmann::json context = nlohmann::json::array();
  if (resume.context_json) {
    // A stored context that does not read as a list of messages is not replaced by an empty
    // one: that would erase the conversation the model sees. The run stays running, with its
    // spool, until the checkpoint is repaired.
    nlohmann::json stored;
    try {
      stored = nlohmann::json::parse(*resume.context_json);
    } catch (const std::exception& e) {
      log.warn(kStream, "cannot parse trusted context checkpoint for run {}; leaving it for repair: {}", run_id,
               describe(e));
      return;
    }
    if (stored.is_array() && std::all_of(stored.begin(), stored.end(), [](const auto& m) { return m.is_object(); })) {
      context = std::move(stored);
    } else if (!stored.is_null()) {
      log.warn(kStream,
               "cannot parse trusted context checkpoint for run {}; leaving it for repair: not a list of messages",
               run_id);
      return;
    }
  }

  try {
    rebuild_turn_messages_from_stream(context, journal.events, resume.through_seq, shape);
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot rebuild provider-native journal suffix for run {}: {}", run_id, describe(e));
    return;
  }

  std::string context_text;
  try {
    context.push_back({{"role", "assistant"}, {"content", std::string(recovery_history_note(crashed))}});
    context_text = context.dump();
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot serialize recovered context for run {}: {}", run_id, describe(e));
    return;
  }

  const std::string source_label(chat_source_name(parse_chat_turn_source(run.source)));
  session::InterruptedCommit commit;
  commit.session_id = run.session_id;
  commit.run_id = run.run_id;
  commit.turn_id = run.turn_id;
  commit.context_json = std::move(context_text);
  commit.expected_revision = resume.context_revision;
  commit.through_seq = journal.durable_seq;
  commit.attempt_no = journal.attempt_no;
  if (journal_has_assistant_output(journal.events)) {
    commit.assistant_message = build_assistant_text_message(journal_assistant_text(journal.events));
    commit.assistant_message->source = source_label;
  }
  commit.terminal_message = build_turn_notice_message(std::string(recovery_user_notice(crashed)), crashed);
  commit.terminal_message->source = source_label;
  commit.status = session::ChatTurnStatus::Interrupted;
  commit.interrupt_reason = std::string(recovery_interrupt_reason(crashed));
  commit.error = truncation;
  // Nobody is left to finish the run's requests: every open plan of the run is converged.
  commit.request_plans.value = session::MainRequestPlanSettlement::CrashRecovered{};
  try {
    session::commit_interrupted_stream_run(db, commit);
  } catch (const std::exception& e) {
    log.warn(kStream, "failed to converge durable stream run {}: {}", run_id, describe(e));
    return;
  }

  try {
    settle_spool(run_id, damaged);
  } catch (const std::exception& e) {
    log.warn(kStream, "recovered run {} but could not archive/remove spool: {}", run_id, describe(e));
  }
  log.info(kStream, "recovered durable stream run {} through seq {} bytes={}{}", run_id, journal.durable_seq,
           journal.payload_bytes, truncation ? " (truncated at corruption/gap)" : "");
}

// ----- step 4: snapshots of runs that have already ended -----

std::set<std::pair<std::string, std::string>> list_snapshot_owners() {
  std::set<std::pair<std::string, std::string>> owners;
  const fs::path root = ov::data_root_dir() / "attachments";
  std::error_code ec;
  if (fs::symlink_status(root, ec).type() == fs::file_type::not_found) return owners;
  fs::directory_iterator sessions(root, ec);
  if (ec) throw ov::Error(fmt::format("enumerate attachment sessions {}: {}", root.string(), ec.message()));
  for (; sessions != fs::directory_iterator(); sessions.increment(ec)) {
    if (ec) throw ov::Error(fmt::format("read attachment session entry in {}: {}", root.string(), ec.message()));
    const fs::path dir = sessions->path();
    std::error_code stat_ec;
    const fs::file_status status = sessions->symlink_status(stat_ec);
    if (stat_ec) throw ov::Error(fmt::format("stat attachment session {}: {}", dir.string(), stat_ec.message()));
    if (status.type() != fs::file_type::directory) continue;
    const std::string session_id = dir.filename().string();
    if (!is_text(session_id)) continue;
    fs::directory_iterator files(dir, ec);
    if (ec) throw ov::Error(fmt::format("enumerate session attachment snapshots {}: {}", dir.string(), ec.message()));
    for (; files != fs::directory_iterator(); files.increment(ec)) {
      if (ec) throw ov::Error(fmt::format("read session attachment snapshot in {}: {}", dir.string(), ec.message()));
      const std::string name = files->path().filename().string();
      if (!is_text(name)) continue;
      if (std::optional<std::string> run_id = typed_snapshot_owner_run(name)) owners.emplace(session_id, *run_id);
    }
    if (ec) throw ov::Error(fmt::format("read session attachment snapshot in {}: {}", dir.string(), ec.message()));
  }
  if (ec) throw ov::Error(fmt::format("read attachment session entry in {}: {}", root.string(), ec.message()));
  return owners;
}

void reconcile_ended_run_snapshots(SessionDB& db, const Log& log) {
  std::set<std::pair<std::string, std::string>> owners;
  try {
    owners = list_snapshot_owners();
  } catch (const std::exception& e) {
    log.warn(kMaterialization, "cannot enumerate run-owned typed-resource snapshots: {}", describe(e));
    return;
  }
  for (const auto& [session_id, run_id] : owners) {
    std::optional<std::string> status;
    try {
      status = session::stream_run_status(db, run_id);
    } catch (const std::exception& e) {
      log.warn(kMaterialization, "cannot inspect typed-resource owner run {}: {}", run_id, describe(e));
      continue;
    }
    if (!status || *status == "running") continue;
    std::optional<session::StreamRunSnapshot> loaded;
    std::vector<StreamJournalBlock> blocks;
    try {
      loaded = session::load_stream_run_with_attempts(db, run_id);
      if (loaded) blocks = session::load_stream_journal_blocks(db, run_id);
    } catch (const std::exception& e) {
      log.warn(kMaterialization, "cannot load terminal typed-resource owner run {}: {}", run_id, describe(e));
      continue;
    }
    if (!loaded) continue;
    if (loaded->run.run_id != run_id || loaded->run.session_id != session_id) {
      log.warn(kMaterialization, "terminal typed-resource owner identity mismatch for run {}; leaving files in place",
               run_id);
      continue;
    }
    try {
      const std::size_t removed = reconcile_run_typed_snapshots(loaded->run, loaded->attempts, blocks);
      if (removed > 0) {
        log.info(kMaterialization, "removed {} terminal-run uncommitted typed-resource snapshot(s) for run {}", removed,
                 run_id);
      }
    } catch (const std::exception& e) {
      log.warn(kMaterialization,
               "left terminal-run typed-resource snapshots for run {} in place because reconciliation failed: {}",
               run_id, describe(e));
    }
  }
}

// ----- step 5: leftover spool files -----

void clean_leftover_spools(SessionDB& db, const DamagedSpools& damaged, const Log& log) {
  std::vector<std::string> runs;
  try {
    runs = session::list_spooled_stream_runs();
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& run_id : runs) {
    std::optional<std::string> status;
    try {
      status = session::stream_run_status(db, run_id);
    } catch (const std::exception& e) {
      log.warn(kStream, "cannot inspect leftover spool run {}: {}", run_id, describe(e));
      continue;
    }
    if (!status) {
      try {
        session::quarantine_stream_spool(run_id);
      } catch (const std::exception& e) {
        log.warn(kStream, "cannot quarantine orphan stream spool {}: {}", run_id, describe(e));
      }
      continue;
    }
    if (*status == "running") continue;
    try {
      settle_spool(run_id, damaged);
    } catch (const std::exception& e) {
      log.warn(kStream, "cannot clean terminal leftover spool for run {}: {}", run_id, describe(e));
    }
  }
}

// ----- typed-resource journal reading -----

struct SnapshotEventFacts {
  std::set<std::string> committed;
};

// Collects the snapshot names an "initial_context_committed" event of attempt `attempt_no`
// commits.
void read_committed_snapshots(const std::string& event_text, std::int64_t attempt_no,
                              std::set<std::string>& committed) {
  const nlohmann::json event =
      ov::with_context("parse typed-resource journal event", [&] { return nlohmann::json::parse(event_text); });
  if (!event.is_object()) return;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string() || type->get<std::string>() != "initial_context_committed") return;
  const auto version = event.find("resourceSnapshotVersion");
  if (version == event.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) return;
  if (const auto attempt = event.find("attemptNo"); attempt != event.end() && attempt->is_number()) {
    if (!attempt->is_number_integer() || attempt->get<std::int64_t>() != attempt_no) {
      throw ov::Error("typed-resource journal attempt identity mismatch");
    }
  }
  const auto snapshots = event.find("fileSnapshots");
  if (snapshots == event.end() || !snapshots->is_array()) {
    throw ov::Error("typed-resource Initial Context has no snapshot array");
  }
  for (const nlohmann::json& snapshot : *snapshots) {
    if (!snapshot.is_object()) continue;
    const auto name = snapshot.find("snapshotName");
    if (name == snapshot.end() || name->is_null()) continue;
    if (!name->is_string()) throw ov::Error("typed-resource snapshot name is not a string");
    committed.insert(name->get<std::string>());
  }
}

// Whether the events fill [first, last] exactly, one after the other.
bool events_fit(const std::vector<session::JournalEvent>& events, std::uint64_t first, std::uint64_t last) {
  if (events.empty() || events.front().effective_start() != first || events.back().seq != last) return false;
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t start = events[i].effective_start();
    if (start < 1 || start > events[i].seq) return false;
    if (i > 0 && start != previous + 1) return false;
    previous = events[i].seq;
  }
  return true;
}

// ----- provider-shaped messages -----

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

std::string text_field(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct ToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool result_seen = false;
};
struct ToolResult {
  std::string call_id;
  std::string result;
  bool is_error = false;
};

void append_assistant_messages(nlohmann::json& out, const std::string& answer_text, const std::string& thinking_text,
                               const std::vector<ToolCall>& calls, ApiType shape) {
  const std::string answer = trimmed(answer_text);
  const std::string thinking = trimmed(thinking_text);
  switch (shape) {
    case ApiType::OpenaiChat: {
      if (calls.empty() && answer.empty() && thinking.empty()) return;
      nlohmann::json message = {{"role", "assistant"}};
      if (!answer.empty()) message["content"] = answer;
      if (!thinking.empty()) message["reasoning_content"] = thinking;
      if (!calls.empty()) {
        nlohmann::json tool_calls = nlohmann::json::array();
        for (const ToolCall& call : calls) {
          tool_calls.push_back({{"id", call.call_id},
                                {"type", "function"},
                                {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
        }
        message["tool_calls"] = std::move(tool_calls);
      }
      out.push_back(std::move(message));
      return;
    }
    case ApiType::OpenaiResponses:
    case ApiType::Codex: {
      std::string combined = thinking.empty() ? answer : answer.empty() ? thinking : thinking + "\n\n" + answer;
      if (!combined.empty()) {
        out.push_back({{"type", "message"},
                       {"role", "assistant"},
                       {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", combined}}})},
                       {"status", "completed"}});
      }
      for (const ToolCall& call : calls) {
        out.push_back(
            {{"type", "function_call"}, {"call_id", call.call_id}, {"name", call.name}, {"arguments", call.arguments}});
      }
      return;
    }
    case ApiType::Anthropic: {
      nlohmann::json blocks = nlohmann::json::array();
      if (!thinking.empty()) blocks.push_back({{"type", "thinking"}, {"thinking", thinking}});
      if (!answer.empty()) blocks.push_back({{"type", "text"}, {"text", answer}});
      for (const ToolCall& call : calls) {
        nlohmann::json input = nlohmann::json::parse(call.arguments, nullptr, false);
        if (input.is_discarded()) input = nlohmann::json::object();
        blocks.push_back({{"type", "tool_use"}, {"id", call.call_id}, {"name", call.name}, {"input", input}});
      }
      if (!blocks.empty()) out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
      return;
    }
  }
}

void append_tool_result_messages(nlohmann::json& out, const std::vector<ToolCall>& calls,
                                 const std::vector<ToolResult>& results, ApiType shape) {
  if (calls.empty()) return;
  nlohmann::json anthropic_blocks = nlohmann::json::array();
  for (const ToolCall& call : calls) {
    std::string text(kInterruptedToolText);
    bool is_error = true;
    const auto result =
        std::find_if(results.begin(), results.end(), [&](const ToolResult& r) { return r.call_id == call.call_id; });
    if (result != results.end()) {
      text = result->result;
      is_error = result->is_error;
    }
    switch (shape) {
      case ApiType::OpenaiChat:
        out.push_back({{"role", "tool"}, {"tool_call_id", call.call_id}, {"content", text}});
        break;
      case ApiType::OpenaiResponses:
      case ApiType::Codex:
        out.push_back({{"type", "function_call_output"}, {"call_id", call.call_id}, {"output", text}});
        break;
      case ApiType::Anthropic: {
        nlohmann::json block = {{"type", "tool_result"}, {"tool_use_id", call.call_id}, {"content", text}};
        if (is_error) block["is_error"] = true;
        anthropic_blocks.push_back(std::move(block));
        break;
      }
    }
  }
  if (shape == ApiType::Anthropic) out.push_back({{"role", "user"}, {"content", std::move(anthropic_blocks)}});
}

}  // namespace

// ----- public -----

void recover_streams_at_startup(SessionDB& db, bool crashed) {
  recover_streams_at_startup(db, crashed, [](const RecoveryLogLine& line) {
    if (line.level == "info") {
      OV_LOG_INFO("session", line.source, "{}", line.message);
    } else {
      OV_LOG_WARN("session", line.source, "{}", line.message);
    }
  });
}

void recover_streams_at_startup(SessionDB& db, bool crashed, const RecoveryLog& sink) {
  const Log log(sink);
  drain_pending_typed_snapshots(db, log);

  DamagedSpools damaged;
  import_emergency_spool(db, damaged, log);

  std::vector<StreamRunRecord> runs;
  try {
    runs = list_unfinished_runs(db);
  } catch (const std::exception& e) {
    log.warn(kStream, "cannot enumerate unfinished stream runs: {}", describe(e));
    return;
  }
  for (const StreamRunRecord& run : runs) {
    try {
      converge_run(db, run, crashed, damaged, log);
    } catch (const std::exception& e) {
      // Every step of converge_run logs its own failures; this only keeps one odd run from
      // ending the pass.
      log.warn(kStream, "failed to converge durable stream run {}: {}", run.run_id, describe(e));
    }
  }

  reconcile_ended_run_snapshots(db, log);
  clean_leftover_spools(db, damaged, log);
}

std::string_view recovery_interrupt_reason(bool crashed) { return crashed ? "crash_recovery" : "shutdown"; }

std::string_view recovery_history_note(bool crashed) {
  return crashed
             ? "[系统事件] 上一轮回复意外中断(进程异常退出)。上方已产生的部分内容已保留,但可能不完整。"
             : "[系统事件] "
               "应用在此轮回复过程中被关闭。上方已产生的部分内容和工具调用已保留。用户重新打开会话后,请从中断处继续。";
}

std::string_view recovery_user_notice(bool crashed) {
  return crashed ? "上次会话异常中断,已保留中断前的内容" : "应用已关闭,中断前的内容已保留";
}

std::optional<ApiType> parse_provider_shape(std::string_view text) {
  if (text == "anthropic") return ApiType::Anthropic;
  if (text == "openai_chat" || text == "openai-chat" || text == "openai") return ApiType::OpenaiChat;
  if (text == "openai_responses" || text == "openai-responses" || text == "responses") return ApiType::OpenaiResponses;
  if (text == "codex") return ApiType::Codex;
  return std::nullopt;
}

std::string parse_typed_resource_owner(std::string_view run_id) {
  const auto bytes = session::detail::parse_uuid_text(run_id);
  if (!bytes) throw ov::Error("typed-resource persistence owner is not a UUID");
  return std::string(kOwnerPrefix) + session::detail::uuid_simple_text(*bytes) + "-";
}

std::optional<std::string> typed_snapshot_owner_run(std::string_view snapshot_name) {
  if (!snapshot_name.starts_with(kOwnerPrefix)) return std::nullopt;
  const std::string_view rest = snapshot_name.substr(kOwnerPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash != 32 || rest.size() == dash + 1) return std::nullopt;
  const auto bytes = session::detail::parse_uuid_text(rest.substr(0, 32));
  if (!bytes) return std::nullopt;
  return session::detail::uuid_hyphenated_text(*bytes);
}

void remove_beneath(const fs::path& root, const fs::path& relative) {
  const std::string root_text = root.string();
  const std::string relative_text = relative.string();
  auto normal_components = [](const fs::path& path, bool is_root) {
    std::vector<std::string> parts;
    bool first = true;
    for (const fs::path& part : path) {
      const std::string text = part.string();
      if (is_root && part == path.root_directory()) continue;
      if (text.empty()) continue;  // a trailing separator
      if (text == ".") {
        if (first && !is_root) return std::optional<std::vector<std::string>>();
        first = false;
        continue;
      }
      if (text == "..") return std::optional<std::vector<std::string>>();
      parts.push_back(text);
      first = false;
    }
    return std::optional<std::vector<std::string>>(std::move(parts));
  };
  const std::optional<std::vector<std::string>> relative_parts = normal_components(relative, false);
  if (root_text.empty() || root_text.front() != '/' || relative_text.empty() || relative_text.front() == '/' ||
      !relative_parts) {
    throw ov::Error("beneath-open requires an absolute root and a non-empty normal relative path");
  }
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_last_os_error();
  for (const fs::path& part : root) {
    if (part == root.root_directory() || part.empty()) continue;
    if (part == "." || part == "..") throw ov::Error("canonical beneath-open root has an invalid component");
    dir.reset(open_dir_at(dir.get(), part.string()));
  }
  if (relative_parts->empty()) throw ov::Error("beneath-remove relative path is empty");
  for (std::size_t i = 0; i + 1 < relative_parts->size(); ++i) dir.reset(open_dir_at(dir.get(), (*relative_parts)[i]));
  const std::string& last = relative_parts->back();
  if (last.find('\0') != std::string::npos) throw ov::Error("path component contains NUL");
  if (::unlinkat(dir.get(), last.c_str(), 0) != 0) throw_last_os_error();
}

std::size_t reconcile_run_typed_snapshots(const StreamRunRecord& run, const std::vector<StreamAttemptRecord>& attempts,
                                          const std::vector<StreamJournalBlock>& blocks) {
  std::vector<StreamAttemptRecord> ordered = attempts;
  std::sort(ordered.begin(), ordered.end(),
            [](const StreamAttemptRecord& a, const StreamAttemptRecord& b) { return a.attempt_no < b.attempt_no; });
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (ordered[i].attempt_no != static_cast<std::int64_t>(i + 1)) {
      throw ov::Error("typed-resource stream attempt metadata is incomplete");
    }
  }
  for (const StreamJournalBlock& block : blocks) {
    if (block.attempt_no < 1 || block.attempt_no > ordered.size()) {
      throw ov::Error("typed-resource journal has no matching attempt metadata");
    }
  }

  std::set<std::string> committed;
  std::int64_t highest_durable = 0;
  for (const StreamAttemptRecord& attempt : ordered) {
    std::uint64_t expected = static_cast<std::uint64_t>(std::max<std::int64_t>(highest_durable, 0));
    std::vector<const StreamJournalBlock*> own;
    for (const StreamJournalBlock& block : blocks) {
      if (block.attempt_no == attempt.attempt_no) own.push_back(&block);
    }
    std::sort(own.begin(), own.end(), [](const auto* a, const auto* b) { return a->block_no < b->block_no; });
    for (const StreamJournalBlock* block : own) {
      if (block->run_id != run.run_id) throw ov::Error("typed-resource journal run identity mismatch");
      if (session::journal_checksum(block->payload) != block->checksum) {
        throw ov::Error(
            fmt::format("typed-resource journal checksum mismatch at {}..{}", block->seq_start, block->seq_end));
      }
      if (block->seq_start != expected + 1) {
        throw ov::Error(
            fmt::format("typed-resource journal sequence gap after {} before {}", expected, block->seq_start));
      }
      const std::vector<session::JournalEvent> events = ov::with_context(
          "parse typed-resource journal block", [&] { return session::decode_journal_payload(block->payload); });
      if (!events_fit(events, block->seq_start, block->seq_end)) {
        throw ov::Error("typed-resource journal payload range mismatch");
      }
      for (const session::JournalEvent& event : events)
        read_committed_snapshots(event.event, attempt.attempt_no, committed);
      expected = block->seq_end;
    }
    if (static_cast<std::int64_t>(expected) != attempt.durable_seq) {
      throw ov::Error(fmt::format("typed-resource journal durable sequence mismatch: attempt {} journal={} metadata={}",
                                  attempt.attempt_no, expected, attempt.durable_seq));
    }
    highest_durable = std::max(highest_durable, attempt.durable_seq);
  }
  if (highest_durable != run.durable_seq) {
    throw ov::Error(fmt::format("typed-resource run durable sequence mismatch: attempts={} run={}", highest_durable,
                                run.durable_seq));
  }

  const std::string prefix = parse_typed_resource_owner(run.run_id);
  for (const std::string& name : committed) {
    if (!name.starts_with(prefix) || !is_one_component(name)) {
      throw ov::Error("typed-resource journal snapshot is not owned by this run");
    }
  }

  if (!is_one_component(run.session_id)) throw ov::Error("typed-resource cleanup session id is not one path component");
  const fs::path dir = ov::attachments_dir_for(run.session_id);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) throw ov::Error(fmt::format("enumerate typed-resource snapshots {}: {}", dir.string(), ec.message()));
  std::vector<std::string> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !committed.contains(name)) doomed.push_back(name);
  }
  if (ec) throw ov::Error(fmt::format("read typed-resource snapshot entry in {}: {}", dir.string(), ec.message()));
  std::sort(doomed.begin(), doomed.end());

  const fs::path root = ov::with_context("canonicalize typed-resource cleanup data root",
                                         [] { return fs::canonical(ov::data_root_dir()); });
  std::size_t removed = 0;
  for (const std::string& name : doomed) {
    ov::with_context(fmt::format("remove uncommitted typed-resource snapshot {}", name),
                     [&] { remove_beneath(root, fs::path("attachments") / run.session_id / name); });
    ++removed;
  }
  return removed;
}

void rebuild_turn_messages_from_stream(nlohmann::json& context, const std::vector<DecodedStreamEvent>& events,
                                       std::uint64_t checkpoint_seq, std::optional<ApiType> shape) {
  std::string answer;
  std::string thinking;
  std::vector<ToolCall> calls;
  std::map<std::string, std::size_t> call_positions;
  std::vector<ToolResult> results;
  for (const DecodedStreamEvent& decoded : events) {
    if (decoded.seq <= checkpoint_seq) continue;
    const std::uint64_t start = decoded.seq_start;
    if (start <= checkpoint_seq) {
      throw ov::Error(
          fmt::format("journal segment {}..{} straddles context checkpoint {}", start, decoded.seq, checkpoint_seq));
    }
    nlohmann::json event;
    try {
      event = nlohmann::json::parse(decoded.event);
    } catch (const std::exception& e) {
      throw ov::Error(
          fmt::format("invalid journal event at seq {} while rebuilding context: {}", decoded.seq, e.what()));
    }
    if (!event.is_object()) continue;
    const auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string()) continue;
    const std::string type = type_it->get<std::string>();
    if (type == "text_delta") {
      answer += text_field(event, "content");
    } else if (type == "thinking_delta") {
      thinking += text_field(event, "content");
    } else if (type == "tool_call") {
      const std::string call_id = text_field(event, "call_id");
      if (call_id.empty()) throw ov::Error(fmt::format("tool_call at seq {} has no call_id", decoded.seq));
      if (call_positions.contains(call_id)) throw ov::Error(fmt::format("duplicate durable tool_call id {}", call_id));
      call_positions[call_id] = calls.size();
      calls.push_back({call_id, text_field(event, "name"), text_field(event, "arguments"), false});
    } else if (type == "tool_call_args_rewritten") {
      const std::string call_id = text_field(event, "call_id");
      const auto it = call_positions.find(call_id);
      if (it == call_positions.end())
        throw ov::Error(fmt::format("tool args rewrite has no durable tool_call {}", call_id));
      calls[it->second].arguments =
          event.contains("arguments") ? text_field(event, "arguments") : text_field(event, "effective_arguments");
    } else if (type == "tool_result") {
      const std::string call_id = text_field(event, "call_id");
      const auto it = call_positions.find(call_id);
      if (it == call_positions.end()) throw ov::Error(fmt::format("tool_result has no durable tool_call {}", call_id));
      ToolCall& call = calls[it->second];
      if (call.result_seen) throw ov::Error(fmt::format("duplicate durable tool_result for {}", call_id));
      call.result_seen = true;
      const auto is_error = event.find("is_error");
      results.push_back({call_id, text_field(event, "result"), is_error != event.end() && *is_error == true});
    }
  }
  const ApiType api = shape.value_or(ApiType::Anthropic);
  nlohmann::json appended = nlohmann::json::array();
  append_assistant_messages(appended, answer, thinking, calls, api);
  append_tool_result_messages(appended, calls, results, api);
  if (!context.is_array()) throw ov::Error("recovered context is not a list of messages");
  for (nlohmann::json& message : appended) context.push_back(std::move(message));
}

std::string journal_assistant_text(const std::vector<DecodedStreamEvent>& events) {
  std::string text;
  for (const DecodedStreamEvent& event : events) {
    switch (event.kind) {
      case session::StreamEventKind::ToolCall:
      case session::StreamEventKind::ThinkingDelta:
        text.clear();
        break;
      case session::StreamEventKind::TextDelta:
        text += event.content;
        break;
      case session::StreamEventKind::ToolResult:
        break;
    }
  }
  return text;
}

bool journal_has_assistant_output(const std::vector<DecodedStreamEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const DecodedStreamEvent& event) {
    return (event.kind == session::StreamEventKind::TextDelta ||
            event.kind == session::StreamEventKind::ThinkingDelta) &&
           !event.content.empty();
  });
}

session::NewMessage build_assistant_text_message(std::string text) {
  session::NewMessage message;
  message.role = session::MessageRole::Assistant;
  message.content = std::move(text);
  message.timestamp = session::session_timestamp_now();
  return message;
}

session::NewMessage build_turn_notice_message(std::string text, bool is_error) {
  session::NewMessage message;
  message.role = session::MessageRole::Event;
  message.content = std::move(text);
  message.timestamp = session::session_timestamp_now();
  if (is_error) message.is_error = true;
  return message;
}

}  // namespace ov::core
