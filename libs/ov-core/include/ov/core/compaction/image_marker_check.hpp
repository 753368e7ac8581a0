// ov/core/compaction/image_marker_check.hpp: what compaction needs to know about image markers
// ("__IMAGE_BASE64__" / "__IMAGE_FILE__") in tool results. The marker grammar and its checks
// belong to the image layer of the workspace tools; compaction only consults them through
// ImageMarkerInspector, which the caller passes in.
//
// Without an inspector (nullptr) a text that carries a marker literal is taken as a usable
// image and left alone: compaction then never destroys an image it cannot judge.
//
// Thread safety: implementations must allow calls from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ov::core::compaction {

// True when `text` contains "__IMAGE_BASE64__" or "__IMAGE_FILE__" (a cheap pre-test).
bool has_image_marker_text(std::string_view text);

class ImageMarkerInspector {
 public:
  virtual ~ImageMarkerInspector() = default;
  // True when the text's image markers are complete and usable.
  virtual bool contains_image_markers(std::string_view text) const = 0;
  // A shorter text standing for the same image within `budget` bytes, or nullopt.
  virtual std::optional<std::string> store_image_marker_compactly(std::string_view marker_text,
                                                                  std::size_t budget) const = 0;
};

// The inspector's verdict on a marker text; true (usable) when there is no inspector.
bool image_marker_is_usable(const ImageMarkerInspector* images, std::string_view text);

}  // namespace ov::core::compaction
