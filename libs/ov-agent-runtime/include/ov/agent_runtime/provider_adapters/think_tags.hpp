// ov/agent_runtime/provider_adapters/think_tags.hpp: separating reasoning that a model wraps
// in think tags ("<think>", "<thinking>" and their closing tags) from its visible text, as
// the text streams in.
//
//   ThinkTagSplitter s;
//   ThinkTagPieces a = s.split("Sure <thi");      // visible "Sure ", the tag may go on
//   ThinkTagPieces b = s.split("nk>hmm</think>ok");  // thinking "hmm", visible "ok"
//
// A piece that ends inside what may still become a tag keeps that part for the next piece;
// a '<' that can no longer start a tag is visible text. `flush` gives back what is held
// when the text has ended.
//
// Thread safety: a splitter belongs to one stream.
#pragma once

#include <string>
#include <string_view>

namespace ov::agent_runtime {

struct ThinkTagPieces {
  std::string visible;
  std::string thinking;
};

class ThinkTagSplitter {
 public:
  ThinkTagPieces split(std::string_view piece);
  // The held partial tag as text of the current side (visible or thinking).
  ThinkTagPieces flush();

 private:
  bool inside_ = false;  // between an opening and a closing tag
  std::string held_;     // a '<' and what followed it, still a possible tag
};

}  // namespace ov::agent_runtime
