#include "ov/eval/commit_reference.hpp"

#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"

namespace ov::eval {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool is_exact_commit_reference(std::string_view reference) {
  while (!reference.empty() && is_white_space(reference.front())) reference.remove_prefix(1);
  while (!reference.empty() && is_white_space(reference.back())) reference.remove_suffix(1);
  if (reference.size() != 40 && reference.size() != 64) return false;
  for (char c : reference) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

void check_commit_reference(std::string_view reference) {
  if (!is_exact_commit_reference(reference)) throw Error(std::string(kCommitReferenceMessage));
}

std::string runner_digest(std::string_view reference) {
  std::string text = "orvo-agent-eval:v1:";
  text.append(reference);
  return ov::crypto::sha256_hex(text);
}

}  // namespace ov::eval
