#include "ov/eval/commit_reference.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "ov/base/error.hpp"

namespace ov::eval {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Stand-in until ov/base/crypto.hpp lands; then runner_digest calls ov::crypto::sha256_hex.
std::string sha256_hex_stand_in(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    ov::fatal("SHA-256 failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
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
  return sha256_hex_stand_in(text);
}

}  // namespace ov::eval
