// ov/core/config/autosave.hpp: copies of config.json and user.json taken before each write,
// kept under backups/autosave in the data directory (the 50 newest).
//
// A writer names the copy it is about to cause on its own thread, then writes:
//
//   ov::core::set_autosave_context("awareness", "slash-cmd");
//   ov::core::snapshot_before_write(path, "config");  // takes (and clears) the context
//
// Copies hold everything the original holds, credentials included, so they are written
// owner-only (0600) like the original.
// Thread safety: any thread; the context is per thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ov::core {

// How many autosave entries remain after each copy.
inline constexpr std::size_t kAutosaveKeep = 50;

// The reason of the next copy taken on this thread: (category, source).
void set_autosave_context(std::string_view category, std::string_view source);
void clear_autosave_context();
// The reason, cleared by taking it; nullopt when none is set.
std::optional<std::pair<std::string, std::string>> take_autosave_context();

// `time` as "%Y-%m-%dT%H-%M-%S-%3f" in UTC (2026-04-17T10-30-45-123): the timestamp of
// autosave names and of the ".corrupt-" copies of unreadable files.
std::string file_timestamp(std::chrono::system_clock::time_point time);

// Copies `path` (when it exists) to backups/autosave/<timestamp>__<kind>__<category>__<source>.json,
// naming it by this thread's context ("unknown" when none; characters other than ASCII
// letters, digits and '_' become '-'), then deletes all but the newest kAutosaveKeep entries
// by name. Always takes the context. Never throws: failures are logged as warnings.
void snapshot_before_write(const std::filesystem::path& path, std::string_view kind);

}  // namespace ov::core
