#include "ov/agent_runtime/provider_adapters/think_tags.hpp"

#include <array>
#include <string>

namespace ov::agent_runtime {
namespace {

struct ThinkTag {
  std::string_view text;
  bool opens;
};
constexpr std::array<ThinkTag, 4> kThinkTags = {{
    {"<think>", true},
    {"<thinking>", true},
    {"</think>", false},
    {"</thinking>", false},
}};

}  // namespace

ThinkTagPieces ThinkTagSplitter::split(std::string_view piece) {
  ThinkTagPieces out;
  const auto emit = [&](std::string_view text) { (inside_ ? out.thinking : out.visible).append(text); };
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);

  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string::npos) {
      emit(std::string_view(text).substr(pos));
      break;
    }
    emit(std::string_view(text).substr(pos, lt - pos));
    const std::string_view rest = std::string_view(text).substr(lt);
    bool matched = false;
    bool partial = false;
    for (const ThinkTag& tag : kThinkTags) {
      if (rest.starts_with(tag.text)) {
        inside_ = tag.opens;
        pos = lt + tag.text.size();
        matched = true;
        break;
      }
      if (rest.size() < tag.text.size() && tag.text.starts_with(rest)) partial = true;
    }
    if (matched) continue;
    if (partial) {
      held_ = std::string(rest);
      break;
    }
    emit("<");
    pos = lt + 1;
  }
  return out;
}

ThinkTagPieces ThinkTagSplitter::flush() {
  ThinkTagPieces out;
  (inside_ ? out.thinking : out.visible) = std::move(held_);
  held_.clear();
  return out;
}

}  // namespace ov::agent_runtime
