#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/base/platform.hpp"
#include "ov/base/siphash.hpp"
#include "ov/base/subprocess.hpp"

namespace ov {
namespace {

// The message of the reference vectors: the bytes 0, 1, ..., length - 1.
std::string siphash_counting_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// The key of the reference vectors, bytes 00..0f, as two little-endian words.
constexpr std::uint64_t kRefK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kRefK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, MatchesTheReferenceVectors) {
  struct Case {
    std::size_t length;
    std::uint64_t (*hash)(std::string_view, std::uint64_t, std::uint64_t);
    std::uint64_t expected;
  };
  // SipHash-2-4: the reference implementation's vectors (the entry for 15 bytes is the
  // example of the paper); SipHash-1-3: the first vector published for the reduced variant.
  // The zero-key test below checks SipHash-1-3 over many lengths.
  const Case cases[] = {
      {0, siphash24, 0x726fdb47dd0e0e31ULL},  {1, siphash24, 0x74f839c593dc67fdULL},
      {2, siphash24, 0x0d6c8009d9a94f5aULL},  {3, siphash24, 0x85676696d7fb7e2dULL},
      {7, siphash24, 0xab0200f58b01d137ULL},  {8, siphash24, 0x93f5f5799a932462ULL},
      {15, siphash24, 0xa129ca6149be45e5ULL}, {63, siphash24, 0x958a324ceb064572ULL},
      {0, siphash13, 0xabac0158050fc4dcULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {}", c.length, c.hash == siphash24 ? "2-4" : "1-3"));
    EXPECT_EQ(c.hash(siphash_counting_bytes(c.length), kRefK0, kRefK1), c.expected);
  }
}

TEST(SipHash, PiecesHashLikeTheWhole) {
  const std::string message = siphash_counting_bytes(40);
  for (std::size_t cut1 = 0; cut1 <= message.size(); cut1 += 3) {
    for (std::size_t cut2 = cut1; cut2 <= message.size(); cut2 += 5) {
      SCOPED_TRACE(fmt::format("cuts at {} and {}", cut1, cut2));
      SipHasher13 h(kRefK0, kRefK1);
      h.write(std::string_view(message).substr(0, cut1));
      h.write(std::string_view(message).substr(cut1, cut2 - cut1));
      h.write(std::string_view(message).substr(cut2));
      EXPECT_EQ(h.finish(), siphash13(message, kRefK0, kRefK1));
    }
  }
  SipHasher13 typed;
  typed.write_str("ab");
  typed.write_u8(7);
  typed.write_u64(0x0102030405060708ULL);
  EXPECT_EQ(typed.finish(), siphash13(std::string("ab\xff\x07\x08\x07\x06\x05\x04\x03\x02\x01", 12)));
  SipHasher13 split1, split2;
  split1.write_str("ab");
  split1.write_str("c");
  split2.write_str("a");
  split2.write_str("bc");
  EXPECT_NE(split1.finish(), split2.finish()) << "write_str keeps the boundary";
}

// Python's hash of a bytes object is SipHash-1-3 with zero keys once PYTHONHASHSEED=0 makes
// its key zero (as a signed 64-bit number; -1 is reserved and becomes -2; b"" hashes to 0).
TEST(SipHash, ZeroKeysAgreeWithPythonsBytesHash) {
  const std::optional<std::filesystem::path> python = find_executable("python3");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> inputs = {"a", "abc", "hello\xff", "\xe4\xbd\xa0\xe5\xa5\xbd", "12345678"};
  for (std::size_t n : {7, 9, 15, 16, 17, 63}) inputs.push_back(siphash_counting_bytes(n));
  CommandSpec spec;
  spec.argv = {python->string(), "-c",
               "import sys\nprint(sys.hash_info.algorithm)\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a)))"};
  for (const std::string& input : inputs) {
    std::string hex;
    for (unsigned char c : input) hex += fmt::format("{:02x}", c);
    spec.argv.push_back(hex);
  }
  std::vector<std::string> environment = current_environment();
  std::erase_if(environment, [](const std::string& e) { return e.starts_with("PYTHONHASHSEED="); });
  environment.push_back("PYTHONHASHSEED=0");
  spec.environment = environment;
  spec.stdout_mode = StdioMode::Pipe;
  spec.stderr_mode = StdioMode::Null;
  const RunResult run = run_captured(spec, {.max_output_bytes = 1 << 16, .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(run.end, RunEnd::Exited);
  ASSERT_TRUE(run.status.success());
  std::istringstream lines(run.stdout_text);
  std::string algorithm;
  std::getline(lines, algorithm);
  if (algorithm != "siphash13") GTEST_SKIP() << "this python3 hashes bytes with " << algorithm;
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.size());
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::int64_t expected = static_cast<std::int64_t>(siphash13(input));
    if (expected == -1) expected = -2;
    EXPECT_EQ(line, std::to_string(expected));
  }
}

}  // namespace
}  // namespace ov
