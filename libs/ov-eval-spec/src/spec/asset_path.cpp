// Safe resolution of evaluation asset paths.
#include "ov/eval_spec/asset_path.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ov/base/error.hpp"
#include "ov/base/os_error.hpp"
#include "white_space.hpp"

namespace ov::eval_spec {
namespace {

// Only plain names may appear: ".." anywhere and "." as the first component would let the
// path name something other than a file below the base ("." as the first component is
// refused to keep one spelling per asset; "a/./b" is harmless and allowed).
bool has_parent_or_root_component(std::string_view relative) {
  bool first = true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty()) {
      if (part == "..") return true;
      if (part == "." && first) return true;
      first = false;
    }
    start = end + 1;
  }
  return false;
}

bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& base) {
  auto i = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++i) {
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

std::filesystem::path canonical_or_throw(const std::filesystem::path& path, const std::string& context) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(path, ec);
  if (ec) {
    try {
      throw OsError(ec.value());
    } catch (...) {
      rethrow_with_context(context);
    }
  }
  return out;
}

}  // namespace

std::filesystem::path resolve_eval_asset_path(const std::filesystem::path& base_dir,
                                              std::string_view relative) {
  if (is_blank(relative) || relative.front() == '/') {
    throw Error(fmt::format("eval asset path must be a non-empty relative path: {}", relative));
  }
  if (has_parent_or_root_component(relative)) {
    throw Error(fmt::format("eval asset path may not contain parent/root components: {}", relative));
  }
  const std::filesystem::path base = canonical_or_throw(
      base_dir, fmt::format("canonicalizing eval suite directory {}", base_dir.string()));
  const std::filesystem::path joined = base / std::filesystem::path(relative);
  const std::filesystem::path asset =
      canonical_or_throw(joined, fmt::format("canonicalizing eval asset {}", joined.string()));
  if (!lies_within(asset, base)) {
    throw Error(fmt::format("eval asset escaped suite directory: {}", asset.string()));
  }
  return asset;
}

}  // namespace ov::eval_spec
