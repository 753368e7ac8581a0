#include "ov/core/session/stream_spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/time.hpp"
#include "ov/core/session/session_db.hpp"
#include "session/uuid_text.hpp"

namespace ov::core::session {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kFrameVersion = 1;

// Closes a descriptor at scope end.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of close itself.
  void close_checked() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_last_os_error();
  }

 private:
  int fd_;
};

// True when `inner` is `outer` or lies below it (both canonical).
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void require_run_id(std::string_view run_id) {
  if (!detail::is_uuid_text(run_id)) throw ov::Error("invalid stream run id");
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads up to `size` bytes, fewer only at the end of the file.
std::size_t read_up_to(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw_last_os_error();
  }
}

// Waits for the exclusive lock of an open spool file. Appends hold it while they write and
// an import while it reads and removes, so an import never reads half a frame.
void lock_spool_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_last_os_error();
  }
}

// True when `fd` is still the file named `file`: an import may have moved it aside between
// the open and the lock.
bool spool_fd_is_named(int fd, const fs::path& file) {
  struct stat open_st {};
  struct stat named_st {};
  if (::fstat(fd, &open_st) != 0) throw_last_os_error();
  if (::lstat(file.c_str(), &named_st) != 0) {
    if (errno == ENOENT) return false;
    throw_last_os_error();
  }
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

// "<run id>.import.<n>.log": a run's file moved aside by an import.
std::string spool_aside_name(std::string_view run_id, std::uint64_t n) {
  return fmt::format("{}.import.{}.log", run_id, n);
}

// The aside number of `name` when it is an aside file of a UUID run: the run id and n.
std::optional<std::pair<std::string, std::uint64_t>> parse_spool_aside_name(std::string_view name) {
  constexpr std::string_view kMiddle = ".import.";
  constexpr std::string_view kTail = ".log";
  const std::size_t middle = name.find(kMiddle);
  if (middle == std::string_view::npos || !name.ends_with(kTail)) return std::nullopt;
  const std::string_view run = name.substr(0, middle);
  const std::size_t digits_at = middle + kMiddle.size();
  if (name.size() < digits_at + kTail.size()) return std::nullopt;
  const std::string_view digits = name.substr(digits_at, name.size() - kTail.size() - digits_at);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!detail::is_uuid_text(run)) return std::nullopt;
  return std::pair<std::string, std::uint64_t>(std::string(run), n);
}

// The run's aside files in `dir`, oldest (lowest number) first, with their numbers. Entries
// that are not regular files are refused: they are never read, moved or removed.
std::vector<std::pair<std::uint64_t, fs::path>> spool_aside_files(const fs::path& dir, std::string_view run_id) {
  std::vector<std::pair<std::uint64_t, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
    const auto parsed = parse_spool_aside_name(it->path().filename().string());
    if (!parsed || parsed->first != run_id) continue;
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) throw ov::Error(fmt::format("read stream spool entry {}: {}", it->path().string(), type_ec.message()));
    if (status.type() == fs::file_type::symlink) throw ov::Error("stream spool file may not be a symlink");
    if (status.type() != fs::file_type::regular) continue;
    files.emplace_back(parsed->second, it->path());
  }
  if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
  std::sort(files.begin(), files.end());
  return files;
}

// Every file of the run's spool in reading order: its aside files, then its file when
// present. `file` is the run's checked spool path.
std::vector<fs::path> spool_files_of(const fs::path& file, std::string_view run_id) {
  std::vector<fs::path> files;
  for (auto& [n, path] : spool_aside_files(file.parent_path(), run_id)) files.push_back(std::move(path));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec) throw ov::Error(fmt::format("inspect stream spool {}: {}", file.string(), ec.message()));
    files.push_back(file);
  }
  return files;
}

// Byte offset just past the JSON value that starts at `pos` of a text already known to be
// valid JSON: strings are skipped with their escapes, arrays and objects by nesting depth.
std::size_t json_value_end(std::string_view text, std::size_t pos) {
  auto string_end = [&](std::size_t p) {  // p at the opening quote
    for (++p; p < text.size(); ++p) {
      if (text[p] == '\\') {
        ++p;
      } else if (text[p] == '"') {
        return p + 1;
      }
    }
    return text.size();
  };
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return string_end(pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    for (std::size_t p = pos; p < text.size();) {
      const char c = text[p];
      if (c == '"') {
        p = string_end(p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return text.size();
  }
  std::size_t p = pos;
  while (p < text.size() && text[p] != ',' && text[p] != '}' && text[p] != ']' && text[p] != ' ' && text[p] != '\t' &&
         text[p] != '\n' && text[p] != '\r') {
    ++p;
  }
  return p;
}

std::size_t skip_space(std::string_view text, std::size_t p) {
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  return p;
}

// The members of a JSON object text as raw value texts, keyed by name. Throws ov::Error for
// text that is not one JSON object (trailing text included) or that repeats a member.
std::map<std::string, std::string_view> object_members(std::string_view text) {
  const nlohmann::json whole = nlohmann::json::parse(text);  // throws on malformed input
  if (!whole.is_object()) throw ov::Error("expected struct SpoolFrame");
  std::map<std::string, std::string_view> members;
  std::size_t p = skip_space(text, 0) + 1;  // past '{'
  while (true) {
    p = skip_space(text, p);
    if (text[p] == '}') break;
    const std::size_t key_end = json_value_end(text, p);
    std::string key = nlohmann::json::parse(text.substr(p, key_end - p)).get<std::string>();
    p = skip_space(text, key_end) + 1;  // past ':'
    p = skip_space(text, p);
    const std::size_t value_end = json_value_end(text, p);
    if (!members.emplace(key, text.substr(p, value_end - p)).second) {
      throw ov::Error(fmt::format("duplicate field `{}`", key));
    }
    p = skip_space(text, value_end);
    if (text[p] == ',') ++p;
  }
  return members;
}

struct ParsedFrame {
  std::uint64_t version = 0;
  std::string checksum;
  std::string_view batch_text;
  JournalBatch batch;
};

// Reads a frame payload as a SpoolFrame record; unknown members are ignored.
ParsedFrame parse_frame(std::string_view payload) {
  const std::map<std::string, std::string_view> members = object_members(payload);
  auto member = [&](const char* name) {
    const auto it = members.find(name);
    if (it == members.end()) throw ov::Error(fmt::format("missing field `{}`", name));
    return it->second;
  };
  ParsedFrame frame;
  const nlohmann::json version = nlohmann::json::parse(member("version"));
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) {
    throw ov::Error("invalid type for `version`, expected u8");
  }
  frame.version = version.get<std::uint64_t>();
  const nlohmann::json checksum = nlohmann::json::parse(member("checksum"));
  if (!checksum.is_string()) throw ov::Error("invalid type for `checksum`, expected a string");
  frame.checksum = checksum.get<std::string>();
  frame.batch_text = member("batch");
  frame.batch = decode_journal_batch(frame.batch_text);
  return frame;
}

}  // namespace

fs::path ensure_stream_spool_dir() {
  const fs::path root = ov::data_root_dir();
  const fs::path dir = ov::stream_spool_dir();
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (status.type() == fs::file_type::symlink) throw ov::Error("stream spool directory may not be a symlink");
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(dir, ec);
    if (ec) throw ov::Error(fmt::format("create stream spool directory {}: {}", dir.string(), ec.message()));
  } else if (ec) {
    throw ov::Error(fmt::format("inspect stream spool directory {}: {}", dir.string(), ec.message()));
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw ov::Error(fmt::format("set mode of stream spool directory {}: {}", dir.string(), ec.message()));
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) throw ov::Error(fmt::format("canonicalize data root {}: {}", root.string(), ec.message()));
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) throw ov::Error(fmt::format("canonicalize stream spool directory {}: {}", dir.string(), ec.message()));
  if (!path_within(canonical_dir, canonical_root)) throw ov::Error("stream spool directory escapes the data root");
  return canonical_dir;
}

fs::path stream_spool_path(std::string_view run_id) {
  require_run_id(run_id);
  const fs::path dir = ensure_stream_spool_dir();
  const fs::path file = dir / (std::string(run_id) + ".log");
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return file;
  if (status.type() == fs::file_type::symlink) throw ov::Error("stream spool file may not be a symlink");
  const fs::path canonical = fs::canonical(file, ec);
  if (ec || canonical.parent_path() != dir) throw ov::Error("stream spool file escapes the spool directory");
  return file;
}

void append_stream_spool(std::string_view run_id, const JournalBatch& batch) {
  const std::string batch_json = encode_journal_batch(batch);
  const std::string payload = fmt::format(R"({{"version":{},"checksum":"{}","batch":{}}})", kFrameVersion,
                                          journal_checksum(batch_json), batch_json);
  if (payload.size() > kMaxStreamSpoolFrameBytes) throw ov::Error("stream spool frame exceeds maximum size");
  const fs::path file = stream_spool_path(run_id);

  while (true) {
    bool created = false;
    int raw = ::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
      if (errno != ENOENT) throw_last_os_error();
      raw = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0) {
        if (errno == EEXIST) continue;  // created by someone else meanwhile: open that one
        throw_last_os_error();
      }
      created = true;
    }
    Fd fd(raw);
    lock_spool_file(fd.get());
    // Moved aside by an import between the open and the lock: the frame belongs in a new file.
    if (!spool_fd_is_named(fd.get(), file)) continue;
    while (::fchmod(fd.get(), 0600) != 0) {
      if (errno != EINTR) throw_last_os_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_last_os_error();
    const off_t frame_start = st.st_size;

    unsigned char header[8];
    std::uint64_t length = payload.size();
    for (unsigned char& byte : header) {
      byte = static_cast<unsigned char>(length & 0xff);
      length >>= 8;
    }
    try {
      write_all(fd.get(), reinterpret_cast<const char*>(header), sizeof header);
      write_all(fd.get(), payload.data(), payload.size());
      sync_data(fd.get());
    } catch (...) {
      // The frame counts as not written: take its partial bytes back out, or the reader would
      // stop at them and never see the frames appended after this one.
      while (::ftruncate(fd.get(), frame_start) != 0 && errno == EINTR) {
      }
      while (::fdatasync(fd.get()) != 0 && errno == EINTR) {
      }
      throw;
    }
    if (created) {
      if (!file.has_parent_path()) throw ov::Error("stream spool path has no parent");
      Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) throw_last_os_error();
      while (::fsync(dir.get()) != 0) {
        if (errno != EINTR) throw_last_os_error();
      }
    }
    fd.close_checked();
    return;
  }
}

namespace {

// Reads the frames of one open spool file into `result`, numbering them after the frames it
// already holds. Returns false when it stopped at damage.
bool read_spool_fd(int fd, StreamSpoolRead& result) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_last_os_error();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = 0;
  std::string payload;
  while (true) {
    const std::size_t frame = result.batches.size() + 1;
    unsigned char header[8];
    const std::size_t got = read_up_to(fd, reinterpret_cast<char*>(header), sizeof header);
    if (got < sizeof header) {
      if (got == 0 && offset == size) return true;
      result.damage = fmt::format("truncated stream spool header at frame {}", frame);
      return false;
    }
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | header[i];
    if (length == 0 || length > kMaxStreamSpoolFrameBytes) {
      result.damage = fmt::format("invalid stream spool frame length at frame {}", frame);
      return false;
    }
    payload.resize(length);
    if (read_up_to(fd, payload.data(), payload.size()) < payload.size()) {
      result.damage = fmt::format("truncated stream spool payload at frame {}", frame);
      return false;
    }
    offset += sizeof header + length;
    ParsedFrame parsed;
    try {
      parsed = parse_frame(payload);
    } catch (const std::exception&) {
      result.damage = fmt::format("invalid stream spool payload at frame {}", frame);
      return false;
    }
    if (parsed.version != kFrameVersion) {
      result.damage = fmt::format("unsupported stream spool frame version at frame {}", frame);
      return false;
    }
    // The batch text is checked as written: its events are kept verbatim, so these are the
    // bytes the writer hashed.
    if (journal_checksum(parsed.batch_text) != parsed.checksum) {
      result.damage = fmt::format("stream spool checksum mismatch at frame {}", frame);
      return false;
    }
    result.batches.push_back(std::move(parsed.batch));
  }
}

// Opens a spool file for reading without following a link; nothing when it is gone.
std::optional<int> open_spool_for_reading(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return std::nullopt;
  throw_last_os_error();
}

}  // namespace

StreamSpoolRead read_stream_spool(std::string_view run_id) {
  const fs::path file = stream_spool_path(run_id);
  StreamSpoolRead result;
  for (const fs::path& path : spool_files_of(file, run_id)) {
    const std::optional<int> raw = open_spool_for_reading(path);
    if (!raw) continue;
    Fd fd(*raw);
    if (!read_spool_fd(fd.get(), result)) break;
  }
  return result;
}

std::size_t import_stream_spool(SessionDB& db, std::string_view run_id) {
  const fs::path file = stream_spool_path(run_id);
  const fs::path dir = file.parent_path();
  std::vector<std::pair<std::uint64_t, fs::path>> aside = spool_aside_files(dir, run_id);

  // Move the run's file aside first: an append that comes while this import reads starts a
  // new file, which stays for the next import, instead of landing in a file removed below.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (status.type() != fs::file_type::not_found) {
    if (ec) throw ov::Error(fmt::format("inspect stream spool {}: {}", file.string(), ec.message()));
    if (status.type() != fs::file_type::regular) throw ov::Error("stream spool import target is not a regular file");
    const std::uint64_t next = aside.empty() ? 1 : aside.back().first + 1;
    const fs::path target = dir / spool_aside_name(run_id, next);
    fs::rename(file, target, ec);
    if (ec) throw ov::Error(fmt::format("move stream spool {} aside: {}", file.string(), ec.message()));
    aside.emplace_back(next, target);
  }

  StreamSpoolRead read;
  std::vector<std::unique_ptr<Fd>> locked;  // held until the files are gone
  std::vector<fs::path> present;
  for (const auto& [n, path] : aside) {
    const std::optional<int> raw = open_spool_for_reading(path);
    if (!raw) continue;
    locked.push_back(std::make_unique<Fd>(*raw));
    // An append that opened the file before it was moved finishes its frame first; one that
    // locks after us finds the name gone and writes to a new file.
    lock_spool_file(locked.back()->get());
    present.push_back(path);
    if (!read_spool_fd(locked.back()->get(), read)) break;
  }
  if (read.damage) {
    throw ov::Error(fmt::format("cannot import damaged emergency spool for run {}: {}", run_id, *read.damage));
  }
  if (!read.batches.empty()) append_journal_batches(db, read.batches);
  for (const fs::path& path : present) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_last_os_error();
  }
  return read.batches.size();
}

std::optional<fs::path> quarantine_stream_spool(std::string_view run_id) {
  const fs::path file = stream_spool_path(run_id);
  const std::vector<fs::path> files = spool_files_of(file, run_id);
  for (const fs::path& path : files) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) throw ov::Error(fmt::format("inspect stream spool {}: {}", path.string(), ec.message()));
    if (status.type() != fs::file_type::regular) {
      throw ov::Error("stream spool quarantine target is not a regular file");
    }
  }
  const fs::path dir = ensure_stream_spool_dir();
  std::optional<fs::path> first;
  std::uint64_t millis = ov::now_unix_millis();
  for (const fs::path& path : files) {
    // Each file gets a name of its own: later files take later milliseconds, never an
    // existing name.
    fs::path target;
    std::error_code ec;
    do {
      target = dir / fmt::format("{}.corrupt.{}.log", run_id, millis++);
    } while (fs::symlink_status(target, ec).type() != fs::file_type::not_found);
    fs::rename(path, target, ec);
    if (ec) throw ov::Error(fmt::format("quarantine stream spool {}: {}", path.string(), ec.message()));
    if (!first) first = target;
  }
  return first;
}

void remove_stream_spool(std::string_view run_id) {
  const fs::path file = stream_spool_path(run_id);  // the run id, directory and file checks
  for (const auto& [n, path] : spool_aside_files(file.parent_path(), run_id)) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec) throw ov::Error(fmt::format("{}: {}", path.string(), ec.message()));
  }
  ov::core::remove_stream_spool_file(run_id);
}

std::vector<std::string> list_spooled_stream_runs() {
  const fs::path dir = ensure_stream_spool_dir();
  std::vector<std::string> runs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec) throw ov::Error(fmt::format("read stream spool entry {}: {}", it->path().string(), type_ec.message()));
    if (status.type() != fs::file_type::regular) continue;
    const std::string name = it->path().filename().string();
    if (const auto aside = parse_spool_aside_name(name)) {
      runs.push_back(aside->first);
      continue;
    }
    if (name.size() <= 4 || !name.ends_with(".log")) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    if (detail::is_uuid_text(stem)) runs.push_back(stem);
  }
  if (ec) throw ov::Error(fmt::format("read stream spool directory {}: {}", dir.string(), ec.message()));
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  return runs;
}

}  // namespace ov::core::session

namespace ov::core {

void remove_stream_spool_file(std::string_view run_id) {
  ov::validate_path_component(run_id, "stream run id");
  const std::filesystem::path file = ov::stream_spool_dir() / (std::string(run_id) + ".log");
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return;
  if (ec) throw ov::Error(fmt::format("{}: {}", file.string(), ec.message()));
  if (status.type() != std::filesystem::file_type::regular) {
    throw ov::Error("stream spool removal target is not a regular file");
  }
  if (!std::filesystem::remove(file, ec) && ec) throw ov::Error(fmt::format("{}: {}", file.string(), ec.message()));
}

}  // namespace ov::core
