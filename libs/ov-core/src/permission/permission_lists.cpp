// The permission lists with their defaults and caches, and the exec approvals.
#include "ov/core/permission/permission_lists.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/file_read.hpp"
#include "ov/base/json.hpp"
#include "ov/base/paths.hpp"
#include "ov/base/text.hpp"
#include "ov/core/permission/path_match.hpp"

namespace ov::core::permission {
namespace {

const std::vector<std::string> kPermissionListEditDefaults = {
    "rm ", "rm\t", "rmdir ", "mv ", "cp ", "mkdir ", "touch ", "ln ", "ln -s", "sed -i",
    "awk -i", "perl -i", "vim ", "vi ", "nano ", "emacs ", "code ", "tar -xf", "tar -xzf", "tar -xvzf",
    "unzip ", "gunzip ", "chmod ", "chown ", "chgrp ", "truncate ", "npm install", "npm i ", "pnpm install", "pnpm i ",
    "yarn install", "yarn add", "pip install", "pip3 install", "uv pip install", "brew install", "brew upgrade",
    "apt install", "apt-get install", "cargo install", "cargo build", "cargo update", "go install", "go build",
    "git commit", "git add", "git checkout -b", "git checkout --", "git branch -d", "git branch -D", "git merge",
    "git rebase", "git stash pop", "git stash apply", "git pull", "git fetch ", "git tag ", "git rm ", "git mv ",
    "make ", "cmake --build", "ninja", "npm run build", "pnpm build", "yarn build", "npm run dev", "pnpm dev",
    "> ", ">> ", "tee ",
};

const std::vector<std::string> kPermissionListDangerousDefaults = {
    "rm -rf /", "rm -rf ~", "rm -rf $HOME", "rm -rf /*", "sudo rm", "sudo dd", "chmod 777", "chmod -R 777",
    "chmod -R 000", "git push --force", "git push -f", "git push --force-with-lease", "git reset --hard",
    "git clean -fd", "git clean -fdx", ":(){ :|:& };:", "> /dev/sda", "> /dev/nvme", "dd if=.* of=/dev/", "mkfs",
    "fdisk", "DROP TABLE", "DROP DATABASE", "TRUNCATE TABLE", "DELETE FROM .* WHERE 1", "docker system prune -a",
    "kubectl delete .* --all",
};

const std::vector<std::string> kPermissionListProtectedDefaults = {
    "~/.ssh/", "~/.aws/", "~/.gnupg/", "~/.config/gh/", "~/.orvo-agent/credentials/", "/etc/", "/System/",
    "/Library/", "/usr/local/etc/", ".env", ".env.*", "*secret*", "*credential*", "*.pem", "*.key", "*.p12", "*.pfx",
};

struct PermissionListCacheCell {
  std::shared_mutex mutex;
  PermissionList list;  // guarded by mutex; null until loaded
};

PermissionListCacheCell& permission_list_cache(PermissionListKind kind) {
  static std::array<PermissionListCacheCell, 3> caches;
  return caches[static_cast<std::size_t>(kind)];
}

// The entries of a JSON array of strings, or nothing for any other text.
std::optional<std::vector<std::string>> permission_list_parse(std::string_view text) {
  try {
    const ov::json::Value value = ov::json::parse(text);
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> entries;
    entries.reserve(value.size());
    for (const ov::json::Value& entry : value) {
      if (!entry.is_string()) return std::nullopt;
      entries.push_back(entry.get<std::string>());
    }
    return entries;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file's entries, or the defaults on any failure (which is not reported: a broken list
// must never leave the checks without their patterns).
PermissionList permission_list_read(PermissionListKind kind) {
  try {
    const std::filesystem::path file = ov::permission_dir() / permission_list_file_name(kind);
    if (auto entries = permission_list_parse(ov::read_whole_file(file))) {
      return std::make_shared<const std::vector<std::string>>(std::move(*entries));
    }
  } catch (const std::exception&) {
  }
  const std::span<const std::string> defaults = default_permission_list(kind);
  return std::make_shared<const std::vector<std::string>>(defaults.begin(), defaults.end());
}

struct ExecApprovalsCell {
  std::mutex mutex;
  std::optional<ExecApprovals> value;  // guarded by mutex; set once (reset only by tests)
};

ExecApprovalsCell& exec_approvals_cell() {
  static ExecApprovalsCell cell;
  return cell;
}

}  // namespace

std::string_view permission_list_category(PermissionListKind kind) {
  switch (kind) {
    case PermissionListKind::EditCommands:
      return "edit_commands";
    case PermissionListKind::DangerousCommands:
      return "dangerous_commands";
    case PermissionListKind::ProtectedPaths:
      return "protected_paths";
  }
  return {};
}

std::optional<PermissionListKind> parse_permission_list_category(std::string_view category) {
  for (const PermissionListKind kind :
       {PermissionListKind::EditCommands, PermissionListKind::DangerousCommands, PermissionListKind::ProtectedPaths}) {
    if (permission_list_category(kind) == category) return kind;
  }
  return std::nullopt;
}

std::string_view permission_list_file_name(PermissionListKind kind) {
  switch (kind) {
    case PermissionListKind::EditCommands:
      return "edit-commands.json";
    case PermissionListKind::DangerousCommands:
      return "dangerous-commands.json";
    case PermissionListKind::ProtectedPaths:
      return "protected-paths.json";
  }
  return {};
}

std::span<const std::string> default_permission_list(PermissionListKind kind) {
  switch (kind) {
    case PermissionListKind::EditCommands:
      return kPermissionListEditDefaults;
    case PermissionListKind::DangerousCommands:
      return kPermissionListDangerousDefaults;
    case PermissionListKind::ProtectedPaths:
      return kPermissionListProtectedDefaults;
  }
  return {};
}

PermissionList load_permission_list(PermissionListKind kind) {
  PermissionListCacheCell& cache = permission_list_cache(kind);
  {
    std::shared_lock lock(cache.mutex);
    if (cache.list) return cache.list;
  }
  PermissionList loaded = permission_list_read(kind);
  std::unique_lock lock(cache.mutex);
  // Another caller may have stored a list meanwhile: every caller must see the same one.
  if (!cache.list) cache.list = std::move(loaded);
  return cache.list;
}

PermissionList edit_commands() { return load_permission_list(PermissionListKind::EditCommands); }
PermissionList dangerous_commands() { return load_permission_list(PermissionListKind::DangerousCommands); }
PermissionList protected_paths() { return load_permission_list(PermissionListKind::ProtectedPaths); }

void save_permission_list(PermissionListKind kind, std::vector<std::string> entries) {
  const std::string file_name(permission_list_file_name(kind));
  ov::with_context("failed to save " + file_name, [&] {
    const std::filesystem::path dir = ov::permission_dir();
    const std::filesystem::path file = dir / file_name;
    const std::filesystem::path temp = dir / (file.stem().string() + ".json.tmp");
    ov::with_context("mkdir " + ov::json::display_path(dir), [&] {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) throw ov::Error(ec.message());
    });
    ov::with_context("write " + ov::json::display_path(temp), [&] {
      nlohmann::json array = nlohmann::json::array();
      for (const std::string& entry : entries) array.push_back(entry);
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << ov::json::dump_pretty(array);
      out.close();
      if (!out) throw ov::Error("cannot write the file");
    });
    ov::with_context("rename " + ov::json::display_path(temp) + " → " + ov::json::display_path(file), [&] {
      std::error_code ec;
      std::filesystem::rename(temp, file, ec);
      if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw ov::Error(ec.message());
      }
    });
  });
  PermissionListCacheCell& cache = permission_list_cache(kind);
  auto list = std::make_shared<const std::vector<std::string>>(std::move(entries));
  std::unique_lock lock(cache.mutex);
  cache.list = std::move(list);
}

ExecApprovals load_exec_approvals(const std::optional<std::filesystem::path>& data_dir) {
  ExecApprovals out;
  std::vector<std::string> prefixes;
  if (data_dir) {
    out.path = *data_dir / "exec-approvals.json";
    try {
      if (auto entries = permission_list_parse(ov::read_whole_file(*out.path))) prefixes = std::move(*entries);
    } catch (const std::exception&) {
      // Missing or unreadable: no prefixes, silently.
    }
  }
  out.prefixes = std::make_shared<const std::vector<std::string>>(std::move(prefixes));
  return out;
}

ExecApprovals exec_approvals() {
  ExecApprovalsCell& cell = exec_approvals_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.value) {
    // Without a data directory there is no trusted place for the file: never fall back to
    // the current directory, which may be a repository the model is working in.
    std::optional<std::filesystem::path> data_dir;
    try {
      data_dir = ov::data_root_dir();
    } catch (const std::exception&) {
    }
    cell.value = load_exec_approvals(data_dir);
  }
  return *cell.value;
}

std::optional<std::string> exec_approval_prefix_for(std::string_view command, std::span<const std::string> prefixes) {
  const std::string_view trimmed = ov::trim_ascii_space(command);
  for (const std::string& entry : prefixes) {
    const std::string_view prefix = ov::trim_ascii_space(entry);
    if (!prefix.empty() && command_has_safe_prefix(trimmed, prefix)) return entry;
  }
  return std::nullopt;
}

namespace detail {
void reset_permission_lists_for_testing() {
  for (const PermissionListKind kind :
       {PermissionListKind::EditCommands, PermissionListKind::DangerousCommands, PermissionListKind::ProtectedPaths}) {
    PermissionListCacheCell& cache = permission_list_cache(kind);
    std::unique_lock lock(cache.mutex);
    cache.list.reset();
  }
  ExecApprovalsCell& cell = exec_approvals_cell();
  std::lock_guard lock(cell.mutex);
  cell.value.reset();
}
}  // namespace detail

}  // namespace ov::core::permission
