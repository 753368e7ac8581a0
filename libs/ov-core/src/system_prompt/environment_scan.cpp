// The environment part of a system prompt.
#include "ov/core/system_prompt/environment_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ov/base/subprocess.hpp"

namespace ov::core::system_prompt {

namespace {

// The local date line, or nothing when `date` cannot run.
std::optional<std::string> environment_scan_date() {
  try {
    ov::RunOptions options;
    options.timeout = std::chrono::seconds(1);
    options.max_output_bytes = 256;
    // Only what `date` needs: the child never sees the credentials of our environment.
    std::vector<std::string> environment;
    for (const char* name : {"PATH", "TZ"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    ov::RunResult r = ov::run_captured(
        ov::CommandSpec{.argv = {"date", "+%Y-%m-%d %Z"}, .environment = std::move(environment)}, options);
    if (r.end != ov::RunEnd::Exited || r.status.code != 0) return std::nullopt;
    std::string text = r.stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A file name as one prompt line: control characters (line breaks above all) become '?', so
// that a crafted name cannot start a line of its own in the system prompt.
std::string environment_scan_flat_name(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return name;
}

// The top-level entries of `dir`, sorted, directories marked with "/"; nothing when unreadable.
std::optional<std::vector<std::string>> environment_scan_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const std::filesystem::directory_entry& entry : it) {
    std::string name = environment_scan_flat_name(entry.path().filename().string());
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) name += '/';
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void environment_scan_append_listing(std::string& out, const std::vector<std::string>& names) {
  const std::size_t shown = std::min(names.size(), kEnvironmentEntryLimit);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("- {}\n", names[i]);
  if (names.size() > shown) out += fmt::format("- ... {} more\n", names.size() - shown);
}

}  // namespace

std::optional<std::string> run_environment_scan(const EnvironmentScanInputs& inputs) {
  std::vector<std::string> parts;
  if (std::optional<std::string> date = environment_scan_date()) parts.push_back("Date: " + *date);
  if (inputs.working_dir) {
    if (std::optional<std::vector<std::string>> names = environment_scan_entries(*inputs.working_dir)) {
      std::string section = "# Files in Working Directory\n\n";
      environment_scan_append_listing(section, *names);
      parts.push_back(std::move(section));
    }
  }
  std::string linked;
  for (const std::filesystem::path& dir : inputs.linked_project_dirs) {
    std::optional<std::vector<std::string>> names = environment_scan_entries(dir);
    if (!names) continue;
    linked += fmt::format("\n## {}\n\n", environment_scan_flat_name(dir.string()));
    environment_scan_append_listing(linked, *names);
  }
  if (!linked.empty()) parts.push_back("# Files in Linked Project Directories\n" + linked);
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::string& part : parts) {
    while (!part.empty() && part.back() == '\n') part.pop_back();
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace ov::core::system_prompt
