// ov/core/agent/attachment_files.hpp: reading the files behind a user message's attachments.
//
// An attachment's `file_path` comes from a stored message and may name anything: a link out
// of the session's folder, a device, a FIFO that blocks the reader forever, a file of many
// gigabytes. So attachment files are read only when they are regular files, not above a size
// cap, whose real location (links resolved) lies below one of the allowed roots: the session's
// attachment folder and the workspace roots the caller grants.
//
//   AttachmentReadScope scope = attachment_read_scope(session_id, {workspace_root});
//   std::string bytes = read_attachment_file(path, scope);  // throws ov::Error
//
// Thread safety: pure functions over the file system as it is when called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

// Largest attachment file read: 32 MiB.
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 32ull * 1024 * 1024;

// Where attachment files may be read from.
struct AttachmentReadScope {
  std::vector<std::filesystem::path> roots;  // allowed directories; empty: nothing is readable
  std::uint64_t max_file_bytes = kMaxAttachmentFileBytes;
};

// The session's attachment folder (when the data directory can be determined) followed by
// `workspace_roots`.
AttachmentReadScope attachment_read_scope(std::string_view session_id,
                                          std::vector<std::filesystem::path> workspace_roots = {});

// The whole content of the attachment file at `path`. Throws ov::Error "attachment path is
// not absolute", "attachment is outside the session's attachment folder and workspace roots",
// "attachment is not a regular file", "attachment is larger than {} bytes", or the system's
// error (ov::OsError) for a file that cannot be opened or read. Never blocks on a FIFO.
std::string read_attachment_file(const std::filesystem::path& path, const AttachmentReadScope& scope);

// The size of the regular file at `path` inside the scope; nothing otherwise.
std::optional<std::uint64_t> attachment_file_size(const std::filesystem::path& path,
                                                  const AttachmentReadScope& scope);

// Whether an attachment is text: a MIME type "text/..." or one of the JSON, XML, JavaScript,
// TypeScript, YAML, TOML, shell and SQL application types, or a file name whose extension (or
// whole lower-case name, for "Makefile", "Dockerfile", ...) is a known text format.
bool is_text_like_attachment(std::string_view mime_type, std::string_view file_name);

// What text extraction found in an attachment.
struct AttachmentExtraction {
  std::optional<std::string> text;  // absent: no extractable text
  bool truncated = false;           // the extractor cut the text
  struct Image {
    std::string mime_type;
    std::string base64;
  };
  std::vector<Image> images;  // images found inside a document
};

// Reads an attachment file (read_attachment_file: throws as it does) and extracts its text:
// text-like attachments that are valid UTF-8 give their text whole; anything else gives no
// text. (Documents such as PDF or office formats have no extractor here yet.)
AttachmentExtraction extract_attachment_text(const std::filesystem::path& path, std::string_view file_name,
                                             std::string_view mime_type, const AttachmentReadScope& scope);

}  // namespace ov::core
