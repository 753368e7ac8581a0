#include "ov/eval/network_isolation.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ov/base/error.hpp"
#include "ov/base/http_stream.hpp"
#include "ov/base/os_error.hpp"

namespace ov::eval {

void check_network_isolation() {
  const char* value = std::getenv(kRequireNetworkIsolationVariable);
  check_network_isolation(value ? std::optional<std::string>(value) : std::nullopt, "/sys/class/net");
}

void check_network_isolation(const std::optional<std::string>& required,
                             const std::filesystem::path& interfaces_dir) {
  if (required != "1") return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(interfaces_dir.c_str()), &::closedir);
  if (!dir) throw_last_os_error();
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: nothing more
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(ov::http::decode_utf8_lossy(name));
  }
  std::sort(names.begin(), names.end());
  if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "lo"; })) return;
  throw Error(fmt::format("networkPolicy=deny requires a network namespace with only loopback; found {}",
                          fmt::join(names, ", ")));
}

}  // namespace ov::eval
