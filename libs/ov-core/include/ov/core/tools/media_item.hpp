// ov/core/tools/media_item.hpp: a media file that a tool result carries (an image it made, a
// file it wrote), as clients receive it beside the result text.
//
//   MediaItem m{.url = "file:///tmp/a.png", .name = "a.png", .mime_type = "image/png",
//               .size_bytes = 42, .kind = MediaKind::Image};
//   ov::json::dump(media_item_json(m)) ==
//       R"({"kind":"image","mimeType":"image/png","name":"a.png","sizeBytes":42,"url":"file:///tmp/a.png"})"
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov::core::tools {

enum class MediaKind : std::uint8_t { Image, File };
std::string_view media_kind_name(MediaKind kind);  // "image", "file"

struct MediaItem {
  std::string url;
  std::string name;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  MediaKind kind = MediaKind::File;
  std::optional<std::string> local_path;
  std::optional<std::string> caption;
  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};

// The item as a JSON object with the keys "url", "name", "mimeType", "sizeBytes" (a number),
// "kind", and "localPath" and "caption" only when they are set.
nlohmann::json media_item_json(const MediaItem& item);

// Reads the JSON form back: "url", "name", "mimeType" (strings), "sizeBytes" (an unsigned
// integer) and "kind" are required, "localPath" and "caption" optional, unknown keys ignored.
// Throws ov::Error naming the problem: "missing field `url`", "invalid type for `sizeBytes`",
// "unknown variant `video`, expected `image` or `file`".
MediaItem media_item_from_json(const nlohmann::json& value);

}  // namespace ov::core::tools
