// ov/base/file_read.hpp: the whole content of a file.
//
//   std::string bytes = ov::read_whole_file(path);  // throws ov::OsError
//
// Thread safety: any thread.
#pragma once

#include <filesystem>
#include <string>

namespace ov {

// The bytes of `path`, read to its end (interrupted reads are resumed). Throws OsError with
// the system's errno: ENOENT or ENOTDIR when the file is not there, EISDIR for a directory.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace ov
