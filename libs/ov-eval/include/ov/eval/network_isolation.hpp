// ov/eval/network_isolation.hpp: the opt-in proof that deterministic cases run in a network
// namespace with nothing but loopback.
//
//   check_network_isolation();  // `run` first of its checks; every `_run-case` child again
//
// Thread safety: reads the environment and one directory; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ov::eval {

// The variable that asks for the check; only the exact value "1" turns it on.
inline constexpr const char* kRequireNetworkIsolationVariable = "OV_EVAL_REQUIRE_NETWORK_ISOLATION";

// Does nothing unless OV_EVAL_REQUIRE_NETWORK_ISOLATION is exactly "1". Then lists
// /sys/class/net and throws ov::Error "networkPolicy=deny requires a network namespace with
// only loopback; found <sorted names joined by ", ">" unless every interface is "lo" (an
// empty directory passes). A directory that cannot be opened throws the system error as it
// is (ov::OsError), without context.
void check_network_isolation();

// The same with the variable's value and the interface directory given (nullopt: unset).
void check_network_isolation(const std::optional<std::string>& required,
                             const std::filesystem::path& interfaces_dir);

}  // namespace ov::eval
