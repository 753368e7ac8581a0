#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ov/base/sqlite.hpp"
#include "ov/testing/temp_dir.hpp"
#include "ov/testing/scoped_umask.hpp"

namespace ov::sqlite {
namespace {

using ov::testing::ScopedUmask;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The modes of the database and its WAL files while a connection that has written is open.
std::string modes_after_a_write(const fs::path& file, const StoreOptions& options) {
  auto db = open_store(file, options);
  db->exec("CREATE TABLE IF NOT EXISTS notes (text TEXT)");
  db->exec("INSERT INTO notes VALUES ('private')");
  char out[32];
  std::snprintf(out, sizeof out, "%03o %03o %03o", mode_of(file), mode_of(file.string() + "-wal"),
                mode_of(file.string() + "-shm"));
  return out;
}

TEST(OwnerOnlyStoreTest, NewFilesAreOwnerOnlyUnderAPermissiveUmask) {
  const ScopedUmask umask(022);
  const ov::testing::TempDir dir;
  struct Case {
    const char* name;
    bool owner_only;
    const char* modes;
  };
  const Case cases[] = {
      {"owner only", true, "600 600 600"},
      {"default", false, "644 644 644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modes_after_a_write(dir / (std::string(c.name) + ".db"), {.owner_only = c.owner_only}), c.modes);
  }
}

TEST(OwnerOnlyStoreTest, AnExistingFileKeepsItsModeAndItsRows) {
  const ScopedUmask umask(022);
  const ov::testing::TempDir dir;
  const fs::path file = dir / "kept.db";
  {
    auto db = open_store(file);
    db->exec("CREATE TABLE notes (text TEXT)");
    db->exec("INSERT INTO notes VALUES ('older')");
  }
  fs::permissions(file, fs::perms(0640), fs::perm_options::replace);
  EXPECT_EQ(modes_after_a_write(file, {.owner_only = true}).substr(0, 3), "640");
  auto db = open_store(file, {.owner_only = true});
  EXPECT_EQ(db->execAndGet("SELECT group_concat(text, ',') FROM notes").getString(), "older,private");
}

}  // namespace
}  // namespace ov::sqlite
