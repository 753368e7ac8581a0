// Media items of tool results.

#include "ov/core/tools/media_item.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/base/error.hpp"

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

namespace {

const nlohmann::json& media_item_field(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) throw ov::Error(fmt::format("missing field `{}`", key));
  return *it;
}

std::string media_item_text(const nlohmann::json& value, const char* key) {
  const nlohmann::json& field = media_item_field(value, key);
  if (!field.is_string()) throw ov::Error(fmt::format("invalid type for `{}`", key));
  return field.get<std::string>();
}

std::optional<std::string> media_item_optional_text(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ov::Error(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

}  // namespace

MediaItem media_item_from_json(const nlohmann::json& value) {
  if (!value.is_object()) throw ov::Error("invalid type: expected a media item object");
  MediaItem item;
  item.url = media_item_text(value, "url");
  item.name = media_item_text(value, "name");
  item.mime_type = media_item_text(value, "mimeType");
  const nlohmann::json& size = media_item_field(value, "sizeBytes");
  if (!size.is_number_integer() || (!size.is_number_unsigned() && size.get<std::int64_t>() < 0)) {
    throw ov::Error("invalid type for `sizeBytes`");
  }
  item.size_bytes = size.get<std::uint64_t>();
  const std::string kind = media_item_text(value, "kind");
  if (kind == "image") {
    item.kind = MediaKind::Image;
  } else if (kind == "file") {
    item.kind = MediaKind::File;
  } else {
    throw ov::Error(fmt::format("unknown variant `{}`, expected `image` or `file`", kind));
  }
  item.local_path = media_item_optional_text(value, "localPath");
  item.caption = media_item_optional_text(value, "caption");
  return item;
}

}  // namespace ov::core::tools
