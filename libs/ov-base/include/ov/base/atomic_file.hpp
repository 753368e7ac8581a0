// ov/base/atomic_file.hpp: whole-file writes that a reader never sees half done.
//
// Every whole-file write of the system (configuration, credentials, profiles, evaluation
// outputs) goes through these calls: the bytes go to a temporary sibling, are flushed, get
// their exact permission bits and are renamed over the target, so a crash leaves either the
// old or the new content. `publish_new_file` never replaces an existing file;
// `replace_executable` moves a downloaded program over the running one, also across file
// systems.
//
//   ov::AtomicWriteOutcome out = ov::write_secure_file(dir / "token", secret);
//   if (out.kind() == ov::AtomicWriteOutcome::Kind::PublishedUnsynced) warn(out.error_text());
//
// All calls are synchronous and block the calling thread; asynchronous callers use
// ov::run_blocking. Thread safety: any thread; writers of one target are not serialised
// (the last rename wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ov {

// The result of `atomic_write_with_mode` and `write_secure_file`.
class AtomicWriteOutcome {
 public:
  enum class Kind {
    Durable,            // new content in place and the parent directory entry flushed
    PublishedUnsynced,  // new content in place, but flushing the parent directory failed
    Failed,             // nothing published: the target keeps its previous content (or absence)
  };

  static AtomicWriteOutcome durable() { return AtomicWriteOutcome(Kind::Durable, 0); }
  static AtomicWriteOutcome published_unsynced(int errno_value) {
    return AtomicWriteOutcome(Kind::PublishedUnsynced, errno_value);
  }
  static AtomicWriteOutcome failed(int errno_value) { return AtomicWriteOutcome(Kind::Failed, errno_value); }

  Kind kind() const noexcept { return kind_; }
  // True for Durable and PublishedUnsynced: readers see the new content.
  bool published() const noexcept { return kind_ != Kind::Failed; }
  // The operating system's errno of PublishedUnsynced and Failed; 0 for Durable.
  int errno_value() const noexcept { return errno_value_; }
  // The system's error text ("... (os error N)"); empty for Durable.
  std::string error_text() const;
  // Throws ov::OsError unless Durable: the strict form in which both PublishedUnsynced and
  // Failed are errors.
  void throw_unless_durable() const;

 private:
  AtomicWriteOutcome(Kind kind, int errno_value) : kind_(kind), errno_value_(errno_value) {}
  Kind kind_;
  int errno_value_;
};

// The temporary sibling used by an atomic write: the file name's extension (the text after
// its last '.', unless that '.' starts the name) is replaced by "tmp.<pid>.<nanos>"; a name
// without an extension gets ".tmp.<pid>.<nanos>" appended. config.json -> config.tmp.P.T,
// .env -> .env.tmp.P.T, a.tar.gz -> a.tar.tmp.P.T.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::int64_t pid,
                                       std::int64_t unix_nanos);

// Writes `data` to `target` through a temporary sibling, creating missing parent directories,
// and leaves the target with exactly `mode` (whatever the umask). Never throws for an
// operating-system failure: the outcome says what happened. After a failure no temporary
// file remains (unless it could not even be created).
AtomicWriteOutcome atomic_write_with_mode(const std::filesystem::path& target, std::string_view data,
                                          unsigned mode);

// `atomic_write_with_mode` with mode 0600: for files that only their owner may read.
AtomicWriteOutcome write_secure_file(const std::filesystem::path& target, std::string_view data);

// The strict form of `write_secure_file`: throws ov::OsError unless the outcome is Durable.
void write_secure_file_or_throw(const std::filesystem::path& target, std::string_view data);

// Atomically replaces `target`, keeping its permission bits (read through symbolic links,
// masked with 0777; 0644 when they cannot be read). A symbolic link is replaced by a regular
// file. Throws ov::OsError unless the outcome is Durable.
void atomic_write_preserving_mode(const std::filesystem::path& target, std::string_view data);

// Writes a complete new file with mode 0644 under a name that must not exist yet. Throws
// ov::OsError with EEXIST when `target` exists, which is then left untouched. The parent
// directory is not flushed.
void publish_new_file(const std::filesystem::path& target, std::string_view data);

// Moves `source` over `target` with mode 0755: one rename within a file system; across file
// systems a copy through ".orvo-agent.swap.<pid>" in the target's directory, then the source
// is removed. Throws ov::OsError, or ov::CodedError "invalid_input" when a cross-device
// target has no parent directory.
void replace_executable(const std::filesystem::path& target, const std::filesystem::path& source);

namespace detail {

// The steps of the write paths above at which a test can inject a failure.
enum class FileStep { Write, Fsync, Chmod, Rename, Link, SyncDirectory };

// Test-only fault injection for the calling thread: while an instance lives, every step first
// asks `hook`; a non-zero return is taken as that step's errno and the system call is skipped.
// Instances nest; the innermost wins.
class ScopedFileFaultForTesting {
 public:
  explicit ScopedFileFaultForTesting(std::function<int(FileStep)> hook);
  ~ScopedFileFaultForTesting();
  ScopedFileFaultForTesting(const ScopedFileFaultForTesting&) = delete;
  ScopedFileFaultForTesting& operator=(const ScopedFileFaultForTesting&) = delete;

 private:
  std::function<int(FileStep)> hook_;
  ScopedFileFaultForTesting* previous_;
};

}  // namespace detail
}  // namespace ov
