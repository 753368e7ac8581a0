#include "ov/base/file_read.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fs/scratch_dir.hpp"
#include "ov/base/os_error.hpp"

namespace ov {
namespace {

TEST(ReadWholeFile, ReadsEveryByteAcrossManyReads) {
  test::ScratchDir dir;
  std::string content(200'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  test::write_file(dir.path() / "big.bin", content);
  EXPECT_EQ(read_whole_file(dir.path() / "big.bin"), content);
  test::write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_whole_file(dir.path() / "empty"), "");
}

TEST(ReadWholeFile, FailuresCarryTheSystemError) {
  test::ScratchDir dir;
  test::write_file(dir.path() / "file", "x");
  struct Case {
    const char* name;
    std::filesystem::path path;
    int errno_value;
  };
  const Case cases[] = {
      {"missing", dir.path() / "missing", ENOENT},
      {"below a file", dir.path() / "file" / "inner", ENOTDIR},
      {"directory", dir.path(), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_whole_file(c.path);
      FAIL() << "read";
    } catch (const OsError& e) {
      EXPECT_EQ(e.errno_value(), c.errno_value);
    }
  }
}

}  // namespace
}  // namespace ov
