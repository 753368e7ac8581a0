// ov_session_schema_image: writes the empty sessions.db that a new database starts from.
//
// The build runs it once; programs embed its output (see session_schema_image.S.in), so a
// fresh data directory gets its session database by one file copy instead of creating every
// table, index and trigger statement by statement. The image is made by the same opening
// code, without the rows that record when a database was created: the first open of the
// copy writes those with its own time.
//
//   ov_session_schema_image <output file>
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ov/base/error.hpp"
#include "ov/core/session/session_db.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ov_session_schema_image <output file>\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path work = fs::path(out.string() + ".work");
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    {
      auto db = ov::core::session::SessionDB::open(work / "sessions.db");
      auto writer = db->lock_writer();
      writer.db().exec("DELETE FROM assistant_attention_boundary");
      fs::remove(out);
      SQLite::Statement vacuum(writer.db(), "VACUUM INTO ?1");
      vacuum.bind(1, out.string());
      vacuum.exec();
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ov_session_schema_image: %s\n", ov::error_text(e).c_str());
    return 1;
  }
  return 0;
}
