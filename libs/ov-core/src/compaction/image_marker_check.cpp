// Image-marker checks as compaction sees them.

#include "ov/core/compaction/image_marker_check.hpp"

namespace ov::core::compaction {

bool has_image_marker_text(std::string_view text) {
  return text.find("__IMAGE_BASE64__") != std::string_view::npos ||
         text.find("__IMAGE_FILE__") != std::string_view::npos;
}

bool image_marker_is_usable(const ImageMarkerInspector* images, std::string_view text) {
  return images == nullptr || images->contains_image_markers(text);
}

}  // namespace ov::core::compaction
