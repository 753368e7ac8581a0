#include "ov/base/lock_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fs/scratch_dir.hpp"
#include "ov/base/error.hpp"

namespace ov {
namespace {

using test::ScratchDir;

TEST(LockFile, SecondDescriptorInTheSameProcessSeesTheLockHeld) {
  ScratchDir dir;
  const auto path = dir.path() / "state" / "runtime.lock";
  std::optional<LockFile> first = try_lock_file(path);
  ASSERT_TRUE(first.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "lock file readable by others";

  EXPECT_FALSE(try_lock_file(path).has_value());
  first->release();
  EXPECT_TRUE(try_lock_file(path).has_value());
}

TEST(LockFile, RewriteReplacesContentAndLockingNeverTruncates) {
  ScratchDir dir;
  const auto path = dir.path() / "owner.lock";
  test::write_file(path, "previous owner record that is long\n");
  {
    std::optional<LockFile> lock = try_lock_file(path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(test::read_file(path), "previous owner record that is long\n");
    lock->rewrite("4242\n1700000000\neval\n");
  }
  EXPECT_EQ(test::read_file(path), "4242\n1700000000\neval\n");
}

TEST(LockFile, HeldByAnotherProcessUntilItExits) {
  ScratchDir dir;
  const auto path = dir.path() / "shared.lock";
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork in a possibly threaded test process.
    ::close(finish[1]);  // else the child's own copy would keep it from seeing end-of-file
    ::close(ready[0]);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char byte;
    (void)!::read(finish[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_FALSE(try_lock_file(path).has_value());

  ::close(finish[1]);  // the child reads end-of-file and exits, releasing its lock
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(try_lock_file(path).has_value());
}

TEST(LockFile, WaitingTakesTheLockOnceFreedAndTimesOutWhileHeld) {
  ScratchDir dir;
  const auto path = dir.path() / "w.lock";
  std::optional<LockFile> held = try_lock_file(path);
  ASSERT_TRUE(held.has_value());
  try {
    lock_file_waiting(path, std::chrono::milliseconds(60), std::chrono::milliseconds(5), "timed out on w.lock");
    FAIL() << "took a held lock";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "timed out on w.lock");
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held->release();
  });
  LockFile taken = lock_file_waiting(path, std::chrono::seconds(10), std::chrono::milliseconds(5), "timed out");
  releaser.join();
  EXPECT_FALSE(try_lock_file(path).has_value());
}

TEST(LockFile, UnopenablePathIsAnError) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "a-directory");
  EXPECT_ANY_THROW(try_lock_file(dir.path() / "a-directory"));
}

}  // namespace
}  // namespace ov
