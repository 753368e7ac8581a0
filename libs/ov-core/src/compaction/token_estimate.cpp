// Token and usage estimates of the compaction tiers, and the exact-count cache.

#include "ov/core/compaction/token_estimate.hpp"
#include "compaction/token_math.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace ov::core::compaction {
namespace {

using nlohmann::json;

std::uint32_t cap32(std::uint64_t v) {
  return static_cast<std::uint32_t>(v > kMaxCount32 ? kMaxCount32 : v);
}

std::string compact_dump(const json& value) {
  // Invalid UTF-8 in stored text must not make an estimate throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t string_length_or(const json& obj, std::string_view key, std::uint64_t fallback) {
  if (!obj.is_object()) {
    return fallback;
  }
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) {
    return it->get_ref<const std::string&>().size();
  }
  return fallback;
}

constexpr std::uint64_t kUnknownBlockSize = 128;
constexpr std::uint64_t kImageBlockSize = 8000;

std::uint64_t block_size(const json& block) {
  std::string_view type;
  if (block.is_object()) {
    if (auto it = block.find("type"); it != block.end() && it->is_string()) {
      type = it->get_ref<const std::string&>();
    }
  }
  if (type == "text" || type == "output_text" || type == "tool_result") {
    if (block.contains("text") && block["text"].is_string()) {
      return block["text"].get_ref<const std::string&>().size();
    }
    return string_length_or(block, "content", kUnknownBlockSize);
  }
  if (type == "thinking") {
    return string_length_or(block, "thinking", kUnknownBlockSize);
  }
  if (type == "image" || type == "image_url" || type == "input_image") {
    return kImageBlockSize;
  }
  return kUnknownBlockSize;
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  std::uint64_t ascii = 0;
  std::uint64_t other = 0;
  for (unsigned char c : text) {
    if (c < 0x80) {
      ++ascii;
    } else if ((c & 0xC0) != 0x80) {
      ++other;  // a lead byte starts one non-ASCII character
    }
  }
  const std::uint64_t base = sat_add(ascii / 3 + (ascii % 3 != 0 ? 1 : 0), sat_mul(other, 2));
  const std::uint64_t scaled = sat_mul(base, 11);
  const std::uint64_t result = scaled == kMaxCount ? kMaxCount : scaled / 10 + (scaled % 10 != 0 ? 1 : 0);
  return result == 0 ? 1 : result;
}

std::uint32_t estimate_message_tokens(const json& msg) {
  return cap32(estimate_tokens(compact_dump(msg)));
}

std::uint32_t estimate_request_tokens(const EstimateContext& context, const json& messages) {
  if (context.estimator != nullptr) {
    return cap32(context.estimator->estimate_request(context.system_text, messages, context.extra_tokens));
  }
  std::uint64_t total = estimate_tokens(context.system_text);
  if (messages.is_array()) {
    for (const json& msg : messages) {
      total = sat_add(total, estimate_message_tokens(msg));
    }
  }
  return cap32(sat_add(total, context.extra_tokens));
}

std::uint64_t message_content_size(const json& msg) {
  if (!msg.is_object()) {
    return kUnknownBlockSize;
  }
  auto content = msg.find("content");
  if (content == msg.end()) {
    return string_length_or(msg, "output", kUnknownBlockSize);
  }
  if (content->is_string()) {
    return content->get_ref<const std::string&>().size();
  }
  if (content->is_array()) {
    std::uint64_t total = 0;
    for (const json& block : *content) {
      total = sat_add(total, block_size(block));
    }
    return total;
  }
  return kUnknownBlockSize;
}

UsageRatio usage_ratio(const EstimateContext& context, const json& messages) {
  UsageRatio out{.ratio = 0.0, .window_tokens = context.window_tokens};
  if (context.window_tokens == 0) {
    out.ratio = std::numeric_limits<double>::infinity();
    return out;
  }
  if (context.estimator != nullptr) {
    const std::uint64_t estimate =
        context.estimator->estimate_request(context.system_text, messages, context.extra_tokens);
    out.ratio = static_cast<double>(estimate) / static_cast<double>(context.window_tokens);
    return out;
  }
  std::uint64_t chars = context.system_text.size();
  if (messages.is_array()) {
    for (const json& msg : messages) {
      chars = sat_add(chars, message_content_size(msg));
    }
  }
  chars = sat_add(chars, sat_mul(4, context.extra_tokens));
  out.ratio = static_cast<double>(chars) / (4.0 * static_cast<double>(context.window_tokens));
  return out;
}

std::size_t TokenCountCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.text);
  h ^= (static_cast<std::size_t>(key.tokenizer_id) << 16) ^ (static_cast<std::size_t>(key.encoding_kind) << 8) ^
       key.flag;
  return h;
}

TokenCountCache::TokenCountCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::uint64_t> TokenCountCache::get(const Key& key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void TokenCountCache::put(const Key& key, std::uint64_t count) {
  std::lock_guard lock(m_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second->second = count;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, count);
  entries_.emplace(key, order_.begin());
}

std::size_t TokenCountCache::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

TokenCountCache& TokenCountCache::shared() {
  static TokenCountCache cache;
  return cache;
}

}  // namespace ov::core::compaction
