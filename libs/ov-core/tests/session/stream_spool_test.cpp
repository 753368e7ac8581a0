#include "ov/core/session/stream_spool.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/testing/child_process.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core::session {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

constexpr const char* kRun = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

JournalBatch text_batch(std::uint32_t block, std::uint64_t first, std::uint64_t last) {
  JournalBatch batch{.run_id = kRun, .attempt_no = 1, .block_no = block, .seq_start = first, .seq_end = last};
  for (std::uint64_t seq = first; seq <= last; ++seq) {
    batch.events.push_back({.seq = seq, .event = fmt::format(R"({{"content":"part {}","type":"text_delta"}})", seq)});
  }
  return batch;
}

// One frame as the writer lays it out: 8-byte little-endian length, then the payload.
std::string frame(std::string_view payload, std::optional<std::uint64_t> declared_length = std::nullopt) {
  std::uint64_t length = declared_length.value_or(payload.size());
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return out + std::string(payload);
}

// The payload of a frame for `batch`, with the real checksum unless one is given.
std::string frame_payload(const JournalBatch& batch, int version = 1,
                          std::optional<std::string> checksum = std::nullopt) {
  const std::string json = encode_journal_batch(batch);
  return fmt::format(R"({{"version":{},"checksum":"{}","batch":{}}})", version,
                     checksum.value_or(journal_checksum(json)), json);
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class StreamSpoolTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data_;
  fs::path spool_dir() const { return data_ / "stream_spool"; }
  fs::path spool_file() const { return spool_dir() / (std::string(kRun) + ".log"); }
  void write_spool(std::string_view bytes) const {
    data_.write(fs::path("stream_spool") / (std::string(kRun) + ".log"), bytes);
  }
};

TEST_F(StreamSpoolTest, AppendedBatchesReadBackInOrderWithPrivateModes) {
  const std::vector<JournalBatch> batches = {text_batch(0, 1, 2), text_batch(1, 3, 3), text_batch(2, 4, 6)};
  for (const JournalBatch& batch : batches) append_stream_spool(kRun, batch);

  const StreamSpoolRead read = read_stream_spool(kRun);
  EXPECT_EQ(read.batches, batches);
  EXPECT_EQ(read.damage, std::nullopt);
  EXPECT_EQ(mode_of(spool_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(spool_file()), fs::perms::owner_read | fs::perms::owner_write);

  // The file is exactly the three frames, the checksum covering the batch JSON alone.
  std::string expected;
  for (const JournalBatch& batch : batches) expected += frame(frame_payload(batch));
  EXPECT_EQ(ov::testing::TempDir::read(spool_file()), expected);
}

TEST_F(StreamSpoolTest, ModesAreRestoredOnUse) {
  fs::create_directories(spool_dir());
  fs::permissions(spool_dir(), fs::perms::all);
  write_spool("");
  fs::permissions(spool_file(), fs::perms::all);
  append_stream_spool(kRun, text_batch(0, 1, 1));
  EXPECT_EQ(mode_of(spool_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(spool_file()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StreamSpoolTest, MissingFileReadsAsNothing) {
  const StreamSpoolRead read = read_stream_spool(kRun);
  EXPECT_TRUE(read.batches.empty());
  EXPECT_EQ(read.damage, std::nullopt);
}

TEST_F(StreamSpoolTest, DamagedTailKeepsTheIntactFramesBeforeIt) {
  const JournalBatch first = text_batch(0, 1, 2);
  const JournalBatch second = text_batch(1, 3, 4);
  const std::string good = frame(frame_payload(first)) + frame(frame_payload(second));
  JournalBatch altered = second;
  altered.events[0].event = R"({"content":"forged","type":"text_delta"})";
  const std::string altered_payload = [&] {
    const std::string json = encode_journal_batch(altered);
    return fmt::format(R"({{"version":1,"checksum":"{}","batch":{}}})", journal_checksum(encode_journal_batch(second)),
                       json);
  }();
  const std::string valid_batch = encode_journal_batch(first);
  const std::string checksum = journal_checksum(valid_batch);

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t intact;
    std::optional<std::string> damage;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, std::nullopt},
      {"clean end", good, 2, std::nullopt},
      {"torn header", good + std::string("\x05\x00\x00", 3), 2, "truncated stream spool header at frame 3"},
      {"zero length", frame("", 0), 0, "invalid stream spool frame length at frame 1"},
      {"oversized length", frame("{}", kMaxStreamSpoolFrameBytes + 1), 0,
       "invalid stream spool frame length at frame 1"},
      {"torn payload", frame(frame_payload(first)) + frame(frame_payload(second)).substr(0, 30), 1,
       "truncated stream spool payload at frame 2"},
      {"not json", frame("not json"), 0, "invalid stream spool payload at frame 1"},
      {"trailing text", frame(frame_payload(first) + " x"), 0, "invalid stream spool payload at frame 1"},
      {"missing checksum", frame(fmt::format(R"({{"version":1,"batch":{}}})", valid_batch)), 0,
       "invalid stream spool payload at frame 1"},
      {"duplicate field",
       frame(fmt::format(R"({{"version":1,"version":1,"checksum":"{}","batch":{}}})", checksum, valid_batch)), 0,
       "invalid stream spool payload at frame 1"},
      {"batch not a record", frame(fmt::format(R"({{"version":1,"checksum":"{}","batch":[]}})", checksum)), 0,
       "invalid stream spool payload at frame 1"},
      {"version 2", frame(frame_payload(first, 2)), 0, "unsupported stream spool frame version at frame 1"},
      {"altered second batch", frame(frame_payload(first)) + frame(altered_payload), 1,
       "stream spool checksum mismatch at frame 2"},
      {"upper-case checksum",
       frame(frame_payload(first, 1,
                           [&] {
                             std::string upper = checksum;
                             for (char& c : upper) c = static_cast<char>(std::toupper(c));
                             return upper;
                           }())),
       0, "stream spool checksum mismatch at frame 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_spool(c.bytes);
    const StreamSpoolRead read = read_stream_spool(kRun);
    EXPECT_EQ(read.damage, c.damage);
    ASSERT_EQ(read.batches.size(), c.intact);
    if (c.intact > 0) {
      EXPECT_EQ(read.batches[0], first);
    }
  }
}

TEST_F(StreamSpoolTest, UnknownFrameFieldsAreIgnored) {
  const JournalBatch batch = text_batch(0, 1, 1);
  const std::string json = encode_journal_batch(batch);
  write_spool(frame(fmt::format(R"({{ "note":{{"a":[1,"}}"]}}, "version":1, "checksum":"{}", "batch":{} }})",
                                journal_checksum(json), json)));
  const StreamSpoolRead read = read_stream_spool(kRun);
  EXPECT_EQ(read.damage, std::nullopt);
  EXPECT_EQ(read.batches, std::vector<JournalBatch>{batch});
}

TEST_F(StreamSpoolTest, OversizedFrameIsRefusedBeforeWriting) {
  JournalBatch batch = text_batch(0, 1, 1);
  batch.events[0].event = "\"" + std::string(kMaxStreamSpoolFrameBytes, 'a') + "\"";
  EXPECT_THAT([&] { append_stream_spool(kRun, batch); },
              ThrowsMessage<ov::Error>(HasSubstr("stream spool frame exceeds maximum size")));
  EXPECT_FALSE(fs::exists(spool_file()));
}

TEST_F(StreamSpoolTest, RefusesBadRunIdsAndLinks) {
  const auto throws = [](const std::function<void()>& fn, const std::string& text) {
    EXPECT_THAT(fn, ThrowsMessage<ov::Error>(HasSubstr(text)));
  };
  for (const char* id :
       {"abc", "../6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f", "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5g", ""}) {
    SCOPED_TRACE(id);
    throws([&] { read_stream_spool(id); }, "invalid stream run id");
    throws([&] { append_stream_spool(id, text_batch(0, 1, 1)); }, "invalid stream run id");
    throws([&] { quarantine_stream_spool(id); }, "invalid stream run id");
    throws([&] { remove_stream_spool(id); }, "invalid stream run id");
  }
  EXPECT_FALSE(fs::exists(spool_dir())) << "a refused run id touches no file";

  // A spool file that is a link, whatever it points at, is never followed.
  data_.write("elsewhere.log", "keep");
  fs::create_directories(spool_dir());
  fs::create_symlink(data_ / "elsewhere.log", spool_file());
  throws([&] { read_stream_spool(kRun); }, "stream spool file may not be a symlink");
  throws([&] { append_stream_spool(kRun, text_batch(0, 1, 1)); }, "stream spool file may not be a symlink");
  throws([&] { quarantine_stream_spool(kRun); }, "stream spool file may not be a symlink");
  throws([&] { remove_stream_spool(kRun); }, "stream spool file may not be a symlink");
  EXPECT_EQ(ov::testing::TempDir::read(data_ / "elsewhere.log"), "keep");

  // A spool directory that is a link is refused, also for the listing.
  fs::remove_all(spool_dir());
  ov::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), spool_dir());
  throws([&] { list_spooled_stream_runs(); }, "stream spool directory may not be a symlink");
  throws([&] { append_stream_spool(kRun, text_batch(0, 1, 1)); }, "stream spool directory may not be a symlink");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(StreamSpoolTest, QuarantineAndRemoval) {
  // Missing files are no error.
  EXPECT_EQ(quarantine_stream_spool(kRun), std::nullopt);
  EXPECT_NO_THROW(remove_stream_spool(kRun));

  append_stream_spool(kRun, text_batch(0, 1, 1));
  const std::string bytes = ov::testing::TempDir::read(spool_file());
  const std::optional<fs::path> moved = quarantine_stream_spool(kRun);
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(fs::exists(spool_file()));
  EXPECT_EQ(moved->parent_path(), fs::canonical(spool_dir()));
  const std::string name = moved->filename().string();
  EXPECT_TRUE(name.starts_with(std::string(kRun) + ".corrupt.")) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
  const std::string millis = name.substr(std::string(kRun).size() + 9, name.size() - std::string(kRun).size() - 13);
  EXPECT_FALSE(millis.empty());
  EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << millis;
  EXPECT_EQ(ov::testing::TempDir::read(*moved), bytes);

  append_stream_spool(kRun, text_batch(0, 1, 1));
  remove_stream_spool(kRun);
  EXPECT_FALSE(fs::exists(spool_file()));
  EXPECT_TRUE(fs::exists(*moved)) << "removal leaves quarantined files alone";

  fs::create_directories(spool_file());
  EXPECT_THAT([] { quarantine_stream_spool(kRun); },
              ThrowsMessage<ov::Error>(HasSubstr("stream spool quarantine target is not a regular file")));
  EXPECT_THAT([] { remove_stream_spool(kRun); },
              ThrowsMessage<ov::Error>(HasSubstr("stream spool removal target is not a regular file")));
  EXPECT_TRUE(fs::is_directory(spool_file()));
}

TEST_F(StreamSpoolTest, ListingKeepsOnlyRegularUuidSpools) {
  EXPECT_TRUE(list_spooled_stream_runs().empty());
  EXPECT_TRUE(fs::is_directory(spool_dir())) << "listing creates the directory";

  const std::string later = "ff000000-0000-4000-8000-000000000000";
  const std::string earlier = "00000000-0000-4000-8000-000000000001";
  data_.write("stream_spool/" + later + ".log", "");
  data_.write("stream_spool/" + earlier + ".log", "");
  data_.write("stream_spool/" + earlier + ".corrupt.1700000000000.log", "");
  data_.write("stream_spool/not-a-run.log", "");
  data_.write("stream_spool/11111111-0000-4000-8000-000000000000.txt", "");
  fs::create_directories(spool_dir() / "22222222-0000-4000-8000-000000000000.log");
  data_.write("target.log", "");
  fs::create_symlink(data_ / "target.log", spool_dir() / "33333333-0000-4000-8000-000000000000.log");

  EXPECT_EQ(list_spooled_stream_runs(), (std::vector<std::string>{earlier, later}));
}


// A frame whose write fails part-way (here: the file size limit hit inside its payload) is
// taken back out of the file, so the frames appended after it still read.
TEST_F(StreamSpoolTest, AFailedAppendLeavesNoPartialFrameBehind) {
  const JournalBatch first = text_batch(0, 1, 2);
  const JournalBatch failed = text_batch(1, 3, 4);
  const JournalBatch later = text_batch(2, 5, 6);
  append_stream_spool(kRun, first);
  const auto size_before = fs::file_size(spool_file());

  // In a child, so that the limit binds that process alone.
  const int code = ov::testing::run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return "getrlimit failed";
    limit.rlim_cur = size_before + 8 + 20;  // the header and 20 bytes of the payload fit
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    try {
      append_stream_spool(kRun, failed);
    } catch (const ov::Error&) {
      return "";
    }
    return "the append past the size limit succeeded";
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(fs::file_size(spool_file()), size_before);

  append_stream_spool(kRun, later);
  const StreamSpoolRead read = read_stream_spool(kRun);
  EXPECT_EQ(read.damage, std::nullopt);
  EXPECT_EQ(read.batches, (std::vector<JournalBatch>{first, later}));
}

// The checksum of a frame is the standard BLAKE3 digest of the batch's JSON, as an
// independent tool computes it.
TEST_F(StreamSpoolTest, FrameChecksumsAgreeWithB3sum) {
  if (!fs::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum is not installed";
  JournalBatch batch = text_batch(0, 1, 3);
  batch.events[1].event = R"({"content":"é "quoted" ü","type":"text_delta"})";
  append_stream_spool(kRun, batch);
  const std::string bytes = ov::testing::TempDir::read(spool_file());
  const std::string payload = bytes.substr(8);
  const std::string batch_key = R"("batch":)";
  const std::size_t at = payload.find(batch_key);
  ASSERT_NE(at, std::string::npos);
  const std::string batch_json = payload.substr(at + batch_key.size(), payload.size() - at - batch_key.size() - 1);
  EXPECT_EQ(batch_json, encode_journal_batch(batch));
  const fs::path hashed = data_.write("batch.json", batch_json);

  std::FILE* pipe = ::popen(("/usr/bin/b3sum --no-names " + hashed.string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  const std::size_t got = std::fread(line, 1, sizeof line - 1, pipe);
  ASSERT_EQ(::pclose(pipe), 0);
  const std::string digest = std::string(line, got).substr(0, 64);
  EXPECT_EQ(payload.substr(0, payload.find(batch_key)),
            R"({"version":1,"checksum":")" + digest + R"(",)");
  // A journal row of the same batch hashes its events array alone: another value.
  EXPECT_NE(journal_checksum(encode_journal_payload(batch.events)), digest);
}

}  // namespace
}  // namespace ov::core::session
