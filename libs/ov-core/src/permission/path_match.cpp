// Text and path matching shared by the permission checks. Everything here is lexical: the
// checks must give the same answer whether or not a path exists yet, and must never follow
// a symbolic link that the model could have planted.
#include "ov/core/permission/path_match.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov/base/http_stream.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/base/unicode_text.hpp"

namespace ov::core::permission {
namespace {

char path_match_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The byte offset of the first case-insensitive occurrence of `needle` at or after `from`.
std::size_t path_match_find_ignore_case(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
  for (std::size_t start = from; start + needle.size() <= haystack.size(); ++start) {
    std::size_t i = 0;
    while (i < needle.size() && path_match_lower(haystack[start + i]) == path_match_lower(needle[i])) ++i;
    if (i == needle.size()) return start;
  }
  return std::string_view::npos;
}

std::string path_match_lossy(std::string_view bytes) {
  if (ov::is_valid_utf8(bytes)) return std::string(bytes);
  return ov::http::decode_utf8_lossy(bytes);
}

std::string_view path_match_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Length of the UTF-8 character starting at `text[i]` and its code point; an invalid lead
// or continuation counts as a one-byte character that is no white space.
std::size_t path_match_decode(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0x80) {
    code_point = 0xFFFD;
    return 1;
  }
  if (length > 1) {
    if (i + length > text.size()) {
      code_point = 0xFFFD;
      return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        code_point = 0xFFFD;
        return 1;
      }
      value = (value << 6) | (next & 0x3F);
    }
  }
  code_point = value;
  return length;
}

bool path_match_is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// "prefix" (a directory, without trailing slashes) contains `path`: equal, or a "/" after it.
bool path_match_under(std::string_view path, std::string_view dir) {
  if (!path.starts_with(dir)) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

std::string expand_tilde(std::string_view text) {
  if (text != "~" && !text.starts_with("~/")) return std::string(text);
  const std::optional<std::filesystem::path> home = ov::home_dir();
  if (!home) return std::string(text);
  std::string base = path_match_lossy(home->native());
  if (text == "~") return base;
  // Joined as a path would be: one separator between the two, whatever ends the home text.
  std::string_view rest = text.substr(2);
  if (rest.empty()) return base + "/";
  if (!base.ends_with('/')) base += '/';
  if (rest.starts_with('/')) return std::string(rest);
  return base + std::string(rest);
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  return path_match_find_ignore_case(haystack, needle, 0) != std::string_view::npos;
}

bool command_matches_pattern(std::string_view command, std::string_view pattern) {
  if (pattern.find(".*") == std::string_view::npos) return contains_ignore_ascii_case(command, pattern);
  std::size_t position = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = pattern.find(".*", start);
    const std::string_view segment = pattern.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!segment.empty()) {
      const std::size_t found = path_match_find_ignore_case(command, segment, position);
      if (found == std::string_view::npos) return false;
      position = found + segment.size();
    }
    if (cut == std::string_view::npos) return true;
    start = cut + 2;
  }
}

bool command_has_safe_prefix(std::string_view command, std::string_view prefix) {
  if (!command.starts_with(prefix)) return false;
  const std::string_view rest = command.substr(prefix.size());
  const bool boundary =
      prefix.empty() || rest.empty() || ov::is_ascii_space(rest.front()) || ov::is_ascii_space(prefix.back());
  if (!boundary) return false;
  if (rest.find_first_of(";&|`<>\n\r") != std::string_view::npos) return false;
  return rest.find("$(") == std::string_view::npos;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.find('*') == std::string_view::npos) return pattern == text;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      segments.push_back(pattern.substr(start));
      break;
    }
    segments.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  std::size_t position = 0;
  const std::size_t last = segments.size() - 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment.empty()) continue;
    if (i == 0) {
      if (!text.starts_with(segment)) return false;
      position = segment.size();
    } else if (i == last) {
      if (text.size() < position + segment.size() || !text.ends_with(segment)) return false;
    } else {
      const std::size_t found = text.find(segment, position);
      if (found == std::string_view::npos) return false;
      position = found + segment.size();
    }
  }
  return true;
}

std::string normalize_path_lexically(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(component);
      }
      continue;
    }
    kept.push_back(component);
  }
  std::string out;
  if (absolute) out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return path_match_lossy(out);
}

std::string resolve_permission_path(std::string_view path, std::optional<std::string_view> working_dir) {
  std::string normalized = normalize_path_lexically(path);
  if (normalized.starts_with('/') || !working_dir) return normalized;
  std::string base = expand_tilde(*working_dir);
  if (base.empty()) return normalized;
  if (!base.ends_with('/')) base += '/';
  return normalize_path_lexically(base + normalized);
}

bool path_within(std::string_view path, std::string_view prefix) {
  auto strip = [](std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    return text;
  };
  const std::string_view p = strip(path);
  const std::string_view x = strip(prefix);
  if (p == x) return true;
  if (x.size() < p.size() && p.starts_with(x) && p[x.size()] == '/') return true;
  if (prefix.find('*') != std::string_view::npos) return glob_match(x, p);
  return false;
}

std::optional<std::string> match_protected_path(std::string_view path, std::span<const std::string> patterns) {
  const std::string_view file_name = path_match_file_name(path);
  for (const std::string& pattern : patterns) {
    bool matched = false;
    if (pattern.ends_with('/')) {
      std::string dir = expand_tilde(pattern);
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      matched = path_match_under(path, dir);
    } else if (pattern.find('*') != std::string::npos) {
      matched = glob_match(pattern, path) || glob_match(pattern, file_name);
    } else if (pattern.find('/') != std::string::npos) {
      matched = path_match_under(path, expand_tilde(pattern));
    } else {
      matched = file_name == pattern;
    }
    if (matched) return pattern;
  }
  return std::nullopt;
}

std::vector<std::string> command_path_tokens(std::string_view command) {
  std::vector<std::string> out;
  auto take = [&](std::string_view word) {
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') && word.back() == word.front()) {
      word = word.substr(1, word.size() - 2);
    }
    if (word.find('/') == std::string_view::npos && word.find('.') == std::string_view::npos && !word.starts_with('~')) {
      return;
    }
    out.push_back(normalize_path_lexically(expand_tilde(word)));
  };
  std::size_t word_start = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    char32_t code_point = 0;
    const std::size_t length = path_match_decode(command, i, code_point);
    if (path_match_is_unicode_space(code_point)) {
      if (i > word_start) take(command.substr(word_start, i - word_start));
      word_start = i + length;
    }
    i += length;
  }
  if (command.size() > word_start) take(command.substr(word_start));
  return out;
}

std::optional<std::string> tool_path_argument(std::string_view tool_name, const ov::json::Value& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const ov::json::Value* chosen = nullptr;
  auto member = [](const ov::json::Value& object, const char* key) -> const ov::json::Value* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  static constexpr std::array<std::string_view, 7> kPathOrFilePath = {"read", "write", "edit", "ls", "grep", "find", "lsp"};
  if (std::find(kPathOrFilePath.begin(), kPathOrFilePath.end(), tool_name) != kPathOrFilePath.end()) {
    chosen = member(arguments, "path");
    if (chosen == nullptr) chosen = member(arguments, "file_path");
  } else if (tool_name == "feishu_drive_upload_media" || tool_name == "feishu_drive_download_media") {
    chosen = member(arguments, "path");
  } else if (tool_name == "loop_watch") {
    const ov::json::Value* spec = member(arguments, "spec");
    if (spec != nullptr && spec->is_object()) chosen = member(*spec, "path");
  } else if (tool_name == "exec" || tool_name == "process" || tool_name == "apply_patch") {
    chosen = member(arguments, "cwd");
  }
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  return expand_tilde(chosen->get_ref<const std::string&>());
}

std::vector<std::string> apply_patch_paths(std::string_view patch) {
  static constexpr std::array<std::string_view, 4> kMarkers = {"*** Add File: ", "*** Delete File: ",
                                                              "*** Update File: ", "*** Move to: "};
  std::vector<std::string> out;
  std::size_t start = 0;
  bool more = true;
  while (more) {
    std::size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) {
      end = patch.size();
      more = false;
    }
    std::string_view line = patch.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the leading side: a marker must start the trimmed line.
    const std::string_view trimmed = ov::trim_unicode_space(line);
    if (trimmed.empty()) continue;
    line = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    for (const std::string_view marker : kMarkers) {
      if (!line.starts_with(marker)) continue;
      const std::string_view rest = ov::trim_unicode_space(line.substr(marker.size()));
      out.push_back(normalize_path_lexically(expand_tilde(rest)));
    }
  }
  return out;
}

std::vector<std::string> edited_paths(std::string_view tool_name, const ov::json::Value& arguments,
                                      std::optional<std::string_view> working_dir) {
  std::vector<std::string> paths;
  if (tool_name == "write" || tool_name == "edit") {
    if (auto path = tool_path_argument(tool_name, arguments)) paths.push_back(normalize_path_lexically(*path));
  } else if (tool_name == "apply_patch") {
    if (arguments.is_object()) {
      const auto input = arguments.find("input");
      if (input != arguments.end() && input->is_string()) paths = apply_patch_paths(input->get_ref<const std::string&>());
    }
  }
  for (std::string& path : paths) path = resolve_permission_path(path, working_dir);
  return paths;
}

}  // namespace ov::core::permission
