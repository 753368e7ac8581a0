// Whether an edit command in a workspace-mounting sandbox mode writes only inside the
// workspace. Every doubt answers "no": the engine then asks as it would without a sandbox.
#include "ov/core/permission/sandbox_analysis.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ov/base/text.hpp"
#include "ov/core/permission/path_match.hpp"

namespace ov::core::permission {
namespace {

// The container mounts the command's working directory here.
constexpr std::string_view kSandboxMount = "/workspace";

constexpr std::string_view kSandboxFileCommands[] = {"touch", "mkdir", "rm",    "rmdir", "mv",   "cp",
                                                      "ln",    "truncate", "chmod", "chown", "chgrp", "vim",
                                                      "vi",    "nano",  "emacs", "code",  "tee"};
constexpr std::string_view kSandboxGitSubcommands[] = {"add", "rm", "mv"};

bool sandbox_is_separator(std::string_view word) { return word == ";" || word == "|" || word == "&"; }
bool sandbox_is_redirection(std::string_view word) { return word == ">" || word == "<"; }

std::string_view sandbox_trim_punctuation(std::string_view word) {
  constexpr std::string_view kPunctuation = "(),;[]{}";
  const std::size_t first = word.find_first_not_of(kPunctuation);
  if (first == std::string_view::npos) return {};
  const std::size_t last = word.find_last_not_of(kPunctuation);
  return word.substr(first, last - first + 1);
}

bool sandbox_is_path_like(std::string_view word) {
  return word.find('/') != std::string_view::npos || word.starts_with('~') || word.starts_with('.');
}

std::string_view sandbox_last_component(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<std::string> sandbox_tokenize(std::string_view command) {
  enum class Quote { None, Single, Double };
  std::vector<std::string> tokens;
  std::string current;
  Quote quote = Quote::None;
  bool escaped = false;
  auto end_token = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (const char c : command) {
    if (escaped) {
      current += c;
      escaped = false;
      continue;
    }
    switch (quote) {
      case Quote::None:
        if (c == '\'') {
          quote = Quote::Single;
        } else if (c == '"') {
          quote = Quote::Double;
        } else if (c == '\\') {
          escaped = true;
        } else if (ov::is_ascii_space(c)) {
          end_token();
        } else if (c == '&' || c == ';' || c == '<' || c == '>' || c == '|') {
          end_token();
          tokens.emplace_back(1, c);
        } else {
          current += c;
        }
        break;
      case Quote::Single:
        if (c == '\'') {
          quote = Quote::None;
        } else {
          current += c;
        }
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
        } else if (c == '\\') {
          escaped = true;
        } else {
          current += c;
        }
        break;
    }
  }
  end_token();
  return tokens;
}

// A write target: a path text, or nothing for a word the shell would expand.
using SandboxTarget = std::optional<std::string>;

void sandbox_add_target(std::string_view word, std::vector<SandboxTarget>& targets) {
  const std::string_view trimmed = sandbox_trim_punctuation(word);
  if (trimmed.empty() || sandbox_is_separator(trimmed) || sandbox_is_redirection(trimmed)) return;
  if (trimmed.find_first_of("$`*?[]") != std::string_view::npos) {
    targets.emplace_back(std::nullopt);
    return;
  }
  targets.emplace_back(normalize_path_lexically(expand_tilde(trimmed)));
}

void sandbox_collect_operands(const std::vector<std::string>& tokens, std::size_t from,
                              std::vector<SandboxTarget>& targets) {
  for (std::size_t i = from; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (sandbox_is_separator(token)) return;
    if (sandbox_is_redirection(token)) {
      if (i + 1 < tokens.size()) sandbox_add_target(tokens[i + 1], targets);
      ++i;
      continue;
    }
    const std::string_view word = sandbox_trim_punctuation(token);
    if (word.empty() || word.starts_with('-') || sandbox_is_separator(word) || sandbox_is_redirection(word)) continue;
    sandbox_add_target(token, targets);
  }
}

std::vector<SandboxTarget> sandbox_write_targets(const std::vector<std::string>& tokens) {
  std::vector<SandboxTarget> targets;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view w = sandbox_trim_punctuation(tokens[i]);
    if (!w.empty() && !sandbox_is_separator(w) && !sandbox_is_redirection(w)) {
      if (sandbox_is_path_like(w)) sandbox_add_target(w, targets);
      if (const std::size_t eq = w.find('='); eq != std::string_view::npos) {
        const std::string_view value = sandbox_trim_punctuation(w.substr(eq + 1));
        if (sandbox_is_path_like(value)) sandbox_add_target(value, targets);
      }
      if (const std::size_t redirect = w.find_first_of("<>"); redirect != std::string_view::npos) {
        const std::string_view rest = sandbox_trim_punctuation(w.substr(redirect + 1));
        if (!rest.empty()) sandbox_add_target(rest, targets);
      }
    }
    if (sandbox_is_redirection(tokens[i]) && i + 1 < tokens.size()) sandbox_add_target(tokens[i + 1], targets);
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view name = sandbox_last_component(sandbox_trim_punctuation(tokens[i]));
    bool file_command = false;
    for (const std::string_view command : kSandboxFileCommands) file_command = file_command || command == name;
    if (file_command) {
      sandbox_collect_operands(tokens, i + 1, targets);
    } else if (name == "git" && i + 1 < tokens.size()) {
      const std::string_view sub = sandbox_last_component(sandbox_trim_punctuation(tokens[i + 1]));
      for (const std::string_view listed : kSandboxGitSubcommands) {
        if (listed == sub) {
          sandbox_collect_operands(tokens, i + 2, targets);
          break;
        }
      }
    }
  }
  return targets;
}

std::optional<std::string> sandbox_canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

}  // namespace

bool workspace_command_stays_inside(std::string_view command, const ov::json::Value& arguments,
                                    std::optional<std::string_view> working_dir) {
  if (!working_dir) return false;
  const std::optional<std::string> root = sandbox_canonical(std::string(*working_dir));
  if (!root) return false;
  std::string effective_text(*working_dir);
  if (arguments.is_object()) {
    const auto cwd = arguments.find("cwd");
    if (cwd != arguments.end() && cwd->is_string()) {
      effective_text = resolve_permission_path(expand_tilde(cwd->get_ref<const std::string&>()), working_dir);
    }
  }
  const std::optional<std::string> effective = sandbox_canonical(effective_text);
  if (!effective || !path_within(*effective, *root)) return false;

  for (const SandboxTarget& target : sandbox_write_targets(sandbox_tokenize(command))) {
    if (!target) return false;
    std::string text = normalize_path_lexically(*target);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    std::string mapped;
    if (text == kSandboxMount) {
      mapped = *effective;
    } else if (text.starts_with(std::string(kSandboxMount) + "/")) {
      mapped = normalize_path_lexically(*effective + "/" + text.substr(kSandboxMount.size() + 1));
    } else {
      mapped = resolve_permission_path(text, *effective);
    }
    if (!path_within(mapped, *root)) return false;
  }
  return true;
}

}  // namespace ov::core::permission
