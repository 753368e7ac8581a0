// Head-and-tail shortening of oversized tool output.

#include "ov/core/compaction/tool_output_truncation.hpp"

#include <algorithm>
#include <array>

namespace ov::core::compaction {

const std::string_view kMiddleOmittedNotice =
    "\n\n\u26A0\uFE0F [... middle content omitted \u2014 showing head and tail ...]\n\n";
const std::string_view kContentTruncatedNotice =
    "\n\n\u26A0\uFE0F [Content truncated \u2014 original was too large for context window. Re-run the tool or "
    "use its bounded read/pagination handle when available.]";

namespace {

constexpr std::size_t kTailScanBytes = 2000;
constexpr std::size_t kMinRoomForTail = 4000;
constexpr std::size_t kMaxTailBytes = 4000;
constexpr std::size_t kMinHeadBudget = 2000;

constexpr std::array<std::string_view, 9> kFailureWords = {
    "error", "exception", "failed", "fatal", "traceback", "panic", "stack trace", "errno", "exit code"};
constexpr std::array<std::string_view, 6> kOutcomeWords = {"total",    "summary", "result",
                                                           "complete", "finished", "done"};

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Whether the end of the output is worth keeping next to the head.
bool tail_matters(std::string_view text) {
  const std::size_t start = text.size() > kTailScanBytes ? ceil_char_boundary(text, text.size() - kTailScanBytes) : 0;
  std::string tail(text.substr(start));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  for (std::string_view word : kFailureWords) {
    if (tail.find(word) != std::string::npos) {
      return true;
    }
  }
  std::string_view trimmed = tail;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\t' ||
                              trimmed.back() == '\r' || trimmed.back() == '\f' || trimmed.back() == '\v')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.ends_with('}') || trimmed.ends_with(']')) {
    return true;
  }
  for (std::string_view word : kOutcomeWords) {
    if (tail.find(word) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t floor_char_boundary(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset > 0 && offset < text.size() && is_continuation(static_cast<unsigned char>(text[offset]))) {
    --offset;
  }
  return offset;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  while (offset < text.size() && is_continuation(static_cast<unsigned char>(text[offset]))) {
    ++offset;
  }
  return offset;
}

std::size_t choose_break_offset(std::string_view text, std::size_t budget) {
  const std::size_t hi = floor_char_boundary(text, std::min(text.size(), budget));
  const std::size_t lo = floor_char_boundary(text, budget / 10 * 8 + (budget % 10) * 8 / 10);
  if (lo >= hi) {
    return hi;
  }
  const std::string_view window = text.substr(lo, hi - lo);
  struct Break {
    std::string_view pattern;
    std::size_t advance;
  };
  constexpr std::array<Break, 5> kBreaks = {
      Break{"\n\n", 2}, Break{"\n}", 2}, Break{"\n]", 2}, Break{"\n```", 4}, Break{"\n", 1}};
  for (const Break& b : kBreaks) {
    if (std::size_t pos = window.rfind(b.pattern); pos != std::string_view::npos) {
      return lo + pos + b.advance;
    }
  }
  return floor_char_boundary(text, budget);
}

std::string truncate_tool_output_for_context(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return std::string(text);
  }
  if (max_bytes <= kContentTruncatedNotice.size()) {
    return std::string(text.substr(0, floor_char_boundary(text, max_bytes)));
  }
  const std::size_t room = max_bytes - kContentTruncatedNotice.size();
  if (room > kMinRoomForTail && tail_matters(text)) {
    const std::size_t tail_bytes = std::min(room * 3 / 10, kMaxTailBytes);
    const std::size_t used = tail_bytes + kMiddleOmittedNotice.size();
    const std::size_t head_budget = room > used ? room - used : 0;
    if (head_budget > kMinHeadBudget) {
      const std::size_t head_end = choose_break_offset(text, head_budget);
      std::size_t tail_start = ceil_char_boundary(text, text.size() - tail_bytes);
      const std::size_t window_end =
          ceil_char_boundary(text, std::min(text.size(), tail_start + text.size() / 5));
      // Start the tail on a fresh line when one begins soon after the cut.
      if (std::size_t nl = text.substr(tail_start, window_end - tail_start).find('\n');
          nl != std::string_view::npos) {
        tail_start += nl + 1;
      }
      std::string out;
      out.reserve(max_bytes);
      out.append(text.substr(0, head_end));
      out.append(kMiddleOmittedNotice);
      out.append(text.substr(tail_start));
      out.append(kContentTruncatedNotice);
      return out;
    }
  }
  std::string out(text.substr(0, choose_break_offset(text, room)));
  out.append(kContentTruncatedNotice);
  return out;
}

}  // namespace ov::core::compaction
