// ov/core/permission/sandbox_analysis.hpp: whether an exec command run in a sandbox mode that
// mounts the real workspace ("workspace", "trusted") visibly writes only inside it.
//
//   workspace_command_stays_inside("rm -rf build", args, "/proj")    == true
//   workspace_command_stays_inside("mv a.txt ../b.txt", args, "/proj") == false
//
// The command is split by a small shell-like tokenizer (quotes, backslash escapes, the
// separators ";" "|" "&" and the redirections ">" "<"). Write targets are the path-like
// words, the values of assignments, redirection targets and the operands of file-changing
// commands (touch mkdir rm rmdir mv cp ln truncate chmod chown chgrp vim vi nano emacs code
// tee, and git add/rm/mv). A target that the shell could expand ("$", "`", "*", "?", "[",
// "]") is unknown and refuses; "/workspace" and "/workspace/..." denote the effective
// directory, as inside the container. Commands that write without naming their targets
// (scripts, build tools) are not modelled.
//
// Thread safety: any thread. Reads the file system only to canonicalise the two
// directories.
#pragma once

#include <optional>
#include <string_view>

#include "ov/base/json.hpp"

namespace ov::core::permission {

// True when every write target of `command` lies within the workspace root (the
// canonicalised `working_dir`). The effective directory is the argument "cwd" (a string,
// "~" expanded, resolved against the working directory) or the working directory,
// canonicalised, and must lie within the root. No working directory, a directory that does
// not exist, a cwd outside the root or any unknown target gives false. Never fails.
bool workspace_command_stays_inside(std::string_view command, const ov::json::Value& arguments,
                                    std::optional<std::string_view> working_dir);

}  // namespace ov::core::permission
