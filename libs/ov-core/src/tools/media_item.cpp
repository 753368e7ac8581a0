// Media items of tool results.

#include "ov/core/tools/media_item.hpp"

#include <nlohmann/json.hpp>

namespace ov::core::tools {

std::string_view media_kind_name(MediaKind kind) { return kind == MediaKind::Image ? "image" : "file"; }

nlohmann::json media_item_json(const MediaItem& item) {
  nlohmann::json out = nlohmann::json::object();
  out["url"] = item.url;
  out["name"] = item.name;
  out["mimeType"] = item.mime_type;
  out["sizeBytes"] = item.size_bytes;
  out["kind"] = std::string(media_kind_name(item.kind));
  if (item.local_path) {
    out["localPath"] = *item.local_path;
  }
  if (item.caption) {
    out["caption"] = *item.caption;
  }
  return out;
}

}  // namespace ov::core::tools
