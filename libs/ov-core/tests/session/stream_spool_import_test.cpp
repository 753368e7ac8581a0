// Importing a run's emergency spool back into its journal.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ov/core/session/stream_spool.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSpoolRun = "0d9a6c1e-2b3f-4a5c-9d8e-7f6a5b4c3d2e";

class StreamSpoolImportTest : public JournalTest {
 protected:
  StreamSpoolImportTest() : JournalTest(kSpoolRun) {}

  JournalBatch block(std::uint32_t no, std::uint64_t first, std::uint64_t last) {
    std::vector<JournalEvent> events;
    for (std::uint64_t seq = first; seq <= last; ++seq) {
      events.push_back(text_event(seq, "p" + std::to_string(seq)));
    }
    return batch_of(run, 1, no, std::move(events));
  }

  // The names in the spool directory, sorted.
  std::vector<std::string> spool_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "stream_spool")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Replaces the run's spool file with `bytes`.
  void data_file(std::string_view bytes) { dir.write(fs::path("stream_spool") / (run + ".log"), bytes); }

  std::int64_t journal_rows() { return number("SELECT COUNT(*) FROM chat_stream_journal"); }
};

TEST_F(StreamSpoolImportTest, ImportsEveryFrameOnceAndRemovesTheSpool) {
  append_journal_batch(*db, block(0, 1, 2));  // this one reached the journal as well
  for (const JournalBatch& b : {block(0, 1, 2), block(1, 3, 3), block(2, 4, 6)}) append_stream_spool(run, b);

  EXPECT_EQ(import_stream_spool(*db, run), 3u);
  EXPECT_EQ(journal_rows(), 3);
  EXPECT_EQ(text("SELECT durable_seq FROM chat_stream_runs"), "6");
  EXPECT_TRUE(spool_names().empty());
  EXPECT_TRUE(list_spooled_stream_runs().empty());

  // Nothing left: nothing to do.
  EXPECT_EQ(import_stream_spool(*db, run), 0u);
  // An empty file is imported as nothing and removed.
  data_file("");
  EXPECT_EQ(import_stream_spool(*db, run), 0u);
  EXPECT_TRUE(spool_names().empty());
}

TEST_F(StreamSpoolImportTest, ADamagedSpoolImportsNothingAndStays) {
  append_stream_spool(run, block(0, 1, 2));
  append_stream_spool(run, block(1, 3, 4));
  // Alter the second frame's events after its checksum was taken.
  const fs::path file = dir / "stream_spool" / (std::string(run) + ".log");
  std::string bytes = ov::testing::TempDir::read(file);
  bytes.replace(bytes.rfind("p4"), 2, "p9");
  data_file(bytes);

  const std::string damage = "cannot import damaged emergency spool for run " + run +
                             ": stream spool checksum mismatch at frame 2";
  EXPECT_EQ(error_of([&] { import_stream_spool(*db, run); }), damage);
  EXPECT_EQ(journal_rows(), 0);
  // A frame the writer appends afterwards starts a new file; the damage keeps blocking the
  // import, and nothing of the spool is ever removed.
  append_stream_spool(run, block(2, 5, 5));
  EXPECT_EQ(error_of([&] { import_stream_spool(*db, run); }), damage);
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_EQ(spool_names(), (std::vector<std::string>{run + ".import.1.log", run + ".import.2.log"}));
  EXPECT_EQ(ov::testing::TempDir::read(dir / "stream_spool" / (run + ".import.1.log")), bytes);
  EXPECT_EQ(list_spooled_stream_runs(), std::vector<std::string>{run});
  const StreamSpoolRead read = read_stream_spool(run);
  EXPECT_EQ(read.batches, std::vector<JournalBatch>{block(0, 1, 2)});
  EXPECT_EQ(read.damage, "stream spool checksum mismatch at frame 2");

  // Quarantine moves every file of the run out of the way, each under a name of its own.
  ASSERT_TRUE(quarantine_stream_spool(run).has_value());
  const std::vector<std::string> names = spool_names();
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) EXPECT_THAT(name, ::testing::StartsWith(run + ".corrupt."));
  EXPECT_TRUE(list_spooled_stream_runs().empty());
}

TEST_F(StreamSpoolImportTest, AFailedJournalAppendKeepsTheFramesForTheNextImport) {
  append_journal_batch(*db, block(0, 1, 2));
  JournalBatch other = block(0, 1, 2);
  other.events[0] = text_event(1, "different");
  append_stream_spool(run, other);
  append_stream_spool(run, block(1, 3, 3));

  EXPECT_THAT(error_of([&] { import_stream_spool(*db, run); }),
              ::testing::HasSubstr("journal idempotency collision for run " + run + " block 0"));
  EXPECT_EQ(journal_rows(), 1);
  EXPECT_EQ(read_stream_spool(run).batches, (std::vector<JournalBatch>{other, block(1, 3, 3)}));
}

// A frame that the writer appends while an import is between its read and its removal (here
// the import waits for a database that another connection holds) is not removed with the
// frames the import read: it stays for the next import.
TEST_F(StreamSpoolImportTest, AFrameAppendedDuringTheImportIsKept) {
  append_stream_spool(run, block(0, 1, 2));
  append_stream_spool(run, block(1, 3, 3));

  SQLite::Database other((dir / "sessions.db").string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  auto import = std::async(std::launch::async, [&] { return import_stream_spool(*db, run); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the import has read and waits
  append_stream_spool(run, block(2, 4, 5));
  other.exec("COMMIT");
  ASSERT_EQ(import.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(import.get(), 2u);

  EXPECT_EQ(read_stream_spool(run).batches, std::vector<JournalBatch>{block(2, 4, 5)});
  EXPECT_EQ(import_stream_spool(*db, run), 1u);
  EXPECT_EQ(journal_rows(), 3);
  EXPECT_TRUE(spool_names().empty());
}

}  // namespace
}  // namespace ov::core::session::testing
