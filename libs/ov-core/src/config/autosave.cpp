// Autosave copies of configuration files before they are replaced.

#include "ov/core/config/autosave.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "ov/base/atomic_file.hpp"
#include "ov/base/json.hpp"
#include "ov/base/log.hpp"
#include "ov/base/paths.hpp"

namespace ov::core {
namespace {

thread_local std::optional<std::pair<std::string, std::string>> t_context;

// Category and source become part of a file name: nothing but [A-Za-z0-9_] survives.
std::string name_part(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '-';
  }
  return out;
}

void rotate(const std::filesystem::path& dir) {
  try {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) entries.push_back(entry.path());
    if (entries.size() <= kAutosaveKeep) return;
    // Names start with the timestamp, so name order is age order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
    const std::size_t drop = entries.size() - kAutosaveKeep;
    for (std::size_t i = 0; i < drop; ++i) {
      std::error_code ec;
      std::filesystem::remove(entries[i], ec);
      if (ec) {
        OV_LOG_WARN("backup", "autosave", "Failed to drop old autosave {}: {}", ov::json::display_path(entries[i]),
                    ec.message());
      }
    }
  } catch (const std::exception& e) {
    OV_LOG_WARN("backup", "autosave", "Rotation failed: {}", e.what());
  }
}

}  // namespace

void set_autosave_context(std::string_view category, std::string_view source) {
  t_context.emplace(std::string(category), std::string(source));
}

void clear_autosave_context() { t_context.reset(); }

std::optional<std::pair<std::string, std::string>> take_autosave_context() {
  std::optional<std::pair<std::string, std::string>> taken = std::move(t_context);
  t_context.reset();
  return taken;
}

std::string file_timestamp(std::chrono::system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}-{:03}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis % 1000);
}

void snapshot_before_write(const std::filesystem::path& path, std::string_view kind) {
  auto context = take_autosave_context();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const auto [category, source] = context.value_or(std::pair<std::string, std::string>("unknown", "unknown"));

  std::filesystem::path dir;
  try {
    dir = ov::autosave_dir();
  } catch (const std::exception& e) {
    OV_LOG_WARN("backup", "autosave", "Cannot resolve autosave dir: {}", e.what());
    return;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    OV_LOG_WARN("backup", "autosave", "Cannot create autosave dir: {}", ec.message());
    return;
  }
  const std::filesystem::path target =
      dir / fmt::format("{}__{}__{}__{}.json", file_timestamp(std::chrono::system_clock::now()), name_part(kind),
                        name_part(category), name_part(source));
  try {
    // Through a temporary sibling and a rename, owner-only: the copy holds the same
    // credentials as the original.
    const std::string bytes = ov::json::read_file_text(path);
    const ov::AtomicWriteOutcome outcome = ov::write_secure_file(target, bytes);
    if (!outcome.published()) outcome.throw_unless_durable();
  } catch (const std::exception& e) {
    OV_LOG_WARN("backup", "autosave", "Failed to snapshot {} → {}: {}", ov::json::display_path(path),
                ov::json::display_path(target), e.what());
  }
  rotate(dir);
}

}  // namespace ov::core
