#include "ov/base/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/scratch_dir.hpp"
#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/testing/scoped_umask.hpp"

namespace ov {
namespace {

using ov::testing::ScopedUmask;
using detail::FileStep;
using detail::ScopedFileFaultForTesting;
using test::ScratchDir;

unsigned mode_of(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

TEST(AtomicTempPath, ReplacesTheExtensionOfTheLastComponent) {
  struct Case {
    const char* target;
    const char* temp;
  };
  const Case cases[] = {
      {"config.json", "config.tmp.4242.77"},  {"token", "token.tmp.4242.77"},
      {".env", ".env.tmp.4242.77"},           {"a.tar.gz", "a.tar.tmp.4242.77"},
      {"dir.d/file", "dir.d/file.tmp.4242.77"}, {"/x/y/name.", "/x/y/name.tmp.4242.77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(atomic_temp_path(c.target, 4242, 77).string(), c.temp);
  }
  EXPECT_EQ(atomic_temp_path("f.json", 1, -5).string(), "f.tmp.1.-5");
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(AtomicWriteTest, CreatesMissingParentsAndLeavesOnlyTheTarget) {
  const auto target = dir_.path() / "dir" / "sub" / "file.json";
  const AtomicWriteOutcome out = atomic_write_with_mode(target, "{\"a\":1}", 0644);
  EXPECT_EQ(out.kind(), AtomicWriteOutcome::Kind::Durable);
  EXPECT_EQ(test::read_file(target), "{\"a\":1}");
  EXPECT_THAT(ScratchDir::entries(target.parent_path()), ::testing::ElementsAre("file.json"));
}

TEST_F(AtomicWriteTest, ResultHasExactlyTheRequestedModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned existing;  // 0: no file before the write
    unsigned mode;
  };
  const Case cases[] = {{022, 0644, 0600}, {077, 0, 0640}, {0, 0600, 0755}, {027, 0666, 0604}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    const auto target = dir_.path() / "moded";
    std::filesystem::remove(target);
    if (c.existing != 0) {
      test::write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
    }
    ScopedUmask umask(c.umask);
    EXPECT_TRUE(atomic_write_with_mode(target, "new", c.mode).published());
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(test::read_file(target), "new");
  }
}

TEST_F(AtomicWriteTest, SecureFileReplacesA0644FileWithOwnerOnlyBits) {
  const auto target = dir_.path() / "credentials.json";
  test::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ScopedUmask umask(0);
  EXPECT_EQ(write_secure_file(target, "secret").kind(), AtomicWriteOutcome::Kind::Durable);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(test::read_file(target), "secret");
}

// A failure at any step before the rename completes must leave the old file whole and no
// temporary file behind; a failure to flush the directory comes after publication.
TEST_F(AtomicWriteTest, InjectedFailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
  struct Case {
    FileStep step;
    int error;
    AtomicWriteOutcome::Kind kind;
    const char* content_after;
  };
  const Case cases[] = {
      {FileStep::Write, ENOSPC, AtomicWriteOutcome::Kind::Failed, "old content"},
      {FileStep::Fsync, EIO, AtomicWriteOutcome::Kind::Failed, "old content"},
      {FileStep::Chmod, EPERM, AtomicWriteOutcome::Kind::Failed, "old content"},
      {FileStep::Rename, EXDEV, AtomicWriteOutcome::Kind::Failed, "old content"},
      {FileStep::SyncDirectory, EIO, AtomicWriteOutcome::Kind::PublishedUnsynced, "new content"},
  };
  const auto target = dir_.path() / "state.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    test::write_file(target, "old content");
    ScopedFileFaultForTesting fault([&](FileStep step) { return step == c.step ? c.error : 0; });
    const AtomicWriteOutcome out = atomic_write_with_mode(target, "new content", 0644);
    EXPECT_EQ(out.kind(), c.kind);
    EXPECT_EQ(out.errno_value(), c.error);
    EXPECT_EQ(out.error_text(), os_error_text(c.error));
    EXPECT_EQ(test::read_file(target), c.content_after);
    EXPECT_THAT(ScratchDir::entries(dir_.path()), ::testing::ElementsAre("state.json"));
    EXPECT_THAT([&] { out.throw_unless_durable(); },
                ::testing::Throws<OsError>(::testing::Property(&OsError::errno_value, c.error)));
  }
}

TEST_F(AtomicWriteTest, RenameOntoANonEmptyDirectoryFailsAndCleansUp) {
  const auto target = dir_.path() / "occupied";
  std::filesystem::create_directories(target / "inner");
  const AtomicWriteOutcome out = atomic_write_with_mode(target, "x", 0644);
  EXPECT_EQ(out.kind(), AtomicWriteOutcome::Kind::Failed);
  EXPECT_NE(out.errno_value(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inner"));
  EXPECT_THAT(ScratchDir::entries(dir_.path()), ::testing::ElementsAre("occupied"));
}

TEST_F(AtomicWriteTest, PreservingModeKeepsBitsDefaultsTo0644AndReplacesSymlinks) {
  ScopedUmask umask(022);
  const auto kept = dir_.path() / "kept.txt";
  test::write_file(kept, "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  atomic_write_preserving_mode(kept, "new");
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(test::read_file(kept), "new");

  const auto fresh = dir_.path() / "fresh.txt";
  atomic_write_preserving_mode(fresh, "new");
  EXPECT_EQ(mode_of(fresh), 0644u);

  const auto real = dir_.path() / "real.txt";
  const auto link = dir_.path() / "link.txt";
  test::write_file(real, "target stays");
  ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
  std::filesystem::create_symlink(real, link);
  atomic_write_preserving_mode(link, "replaced");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(mode_of(link), 0604u);
  EXPECT_EQ(test::read_file(link), "replaced");
  EXPECT_EQ(test::read_file(real), "target stays");
}

TEST_F(AtomicWriteTest, PreservingModeReportsUnsyncedPublicationAsAnError) {
  const auto target = dir_.path() / "f";
  ScopedFileFaultForTesting fault([](FileStep step) { return step == FileStep::SyncDirectory ? EIO : 0; });
  EXPECT_THROW(atomic_write_preserving_mode(target, "x"), OsError);
  EXPECT_EQ(test::read_file(target), "x");
}

TEST_F(AtomicWriteTest, PublishNewFileNeverReplaces) {
  const auto target = dir_.path() / "out" / "result.json";
  publish_new_file(target, "first");
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);

  EXPECT_THAT([&] { publish_new_file(target, "second"); },
              ::testing::Throws<OsError>(::testing::Property(&OsError::errno_value, EEXIST)));
  EXPECT_EQ(test::read_file(target), "first");
  EXPECT_THAT(ScratchDir::entries(target.parent_path()), ::testing::ElementsAre("result.json"));
}

TEST_F(AtomicWriteTest, PublishNewFileFailingMidWriteLeavesNothing) {
  const auto target = dir_.path() / "result.json";
  ScopedFileFaultForTesting fault([](FileStep step) { return step == FileStep::Fsync ? EIO : 0; });
  EXPECT_THROW(publish_new_file(target, "data"), OsError);
  EXPECT_TRUE(ScratchDir::entries(dir_.path()).empty());
}

class ReplaceExecutableTest : public AtomicWriteTest {
 protected:
  void SetUp() override {
    test::write_file(source_, "#!/bin/sh\necho new\n");
    test::write_file(target_, "old binary");
  }
  std::filesystem::path source_ = dir_.path() / "download" ;
  std::filesystem::path target_ = dir_.path() / "bin" / "tool";

 private:
  int created_ = (std::filesystem::create_directories(dir_.path() / "bin"), 0);
};

TEST_F(ReplaceExecutableTest, SameFileSystemIsOneRename) {
  int renames = 0;
  ScopedFileFaultForTesting count([&](FileStep step) { return (step == FileStep::Rename ? ++renames : 0), 0; });
  replace_executable(target_, source_);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(test::read_file(target_), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_FALSE(std::filesystem::exists(source_));
}

TEST_F(ReplaceExecutableTest, CrossDeviceCopiesThroughASwapFile) {
  // Only the first rename (source -> target) crosses devices; the swap rename is local.
  int renames = 0;
  ScopedFileFaultForTesting fault([&](FileStep step) {
    return step == FileStep::Rename && ++renames == 1 ? EXDEV : 0;
  });
  // A swap file left by an earlier failed attempt is cleared first.
  test::write_file(target_.parent_path() / (".orvo-agent.swap." + std::to_string(::getpid())), "stale");
  replace_executable(target_, source_);
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(test::read_file(target_), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(target_), 0755u);
  EXPECT_FALSE(std::filesystem::exists(source_));
  EXPECT_THAT(ScratchDir::entries(target_.parent_path()), ::testing::ElementsAre("tool"));
}

TEST_F(ReplaceExecutableTest, ErrorsOtherThanCrossDeviceAreReturnedAsIs) {
  ScopedFileFaultForTesting fault([](FileStep step) { return step == FileStep::Rename ? EACCES : 0; });
  EXPECT_THAT([&] { replace_executable(target_, source_); },
              ::testing::Throws<OsError>(::testing::Property(&OsError::errno_value, EACCES)));
  EXPECT_EQ(test::read_file(target_), "old binary");
  EXPECT_TRUE(std::filesystem::exists(source_));
}

TEST_F(ReplaceExecutableTest, CrossDeviceBareTargetIsInvalidInput) {
  ScopedFileFaultForTesting fault([](FileStep step) { return step == FileStep::Rename ? EXDEV : 0; });
  EXPECT_THAT([&] { replace_executable("tool", source_); },
              ::testing::ThrowsMessage<CodedError>(::testing::StrEq("target binary path has no parent directory")));
}

}  // namespace
}  // namespace ov
