// White space in the Unicode sense (the White_Space property), for the "empty or blank"
// rules of evaluation files. Private to this library.
#pragma once

#include <string_view>

namespace ov::eval_spec {

// True when `text` is empty or holds only white-space characters (ASCII and the Unicode
// spaces such as U+00A0 and U+3000). Invalid UTF-8 counts as not blank.
bool is_blank(std::string_view text);

}  // namespace ov::eval_spec
