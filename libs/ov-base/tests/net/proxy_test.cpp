#include "ov/base/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/net_test_support.hpp"

namespace ov {
namespace {

using net_test::ScopedEnv;
using net_test::TempDir;
using net_test::write_script;

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyNormalize, TurnsSettingsIntoUrls) {
  struct Case {
    const char* raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://proxy.corp:3128/", "http://proxy.corp:3128/"},
      {"  socks5://s:1080  ", "socks5://s:1080"},
      {"http://proxy.corp/ 3128", "http://proxy.corp:3128"},
      {"proxy.corp 8080", "http://proxy.corp:8080"},
      {"proxy.corp +8080", "http://proxy.corp:+8080"},
      {"proxy.corp 70000", "http://proxy.corp 70000"},
      {"proxy.corp 0", "http://proxy.corp 0"},
      {"a b c", "http://a b c"},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(normalize_proxy_value(c.raw), c.expected);
  }
}

TEST(ProxyDiscovery, EnvironmentVariablesInOrder) {
  // No desktop tools on PATH: only the environment can answer.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank https skipped", {{"HTTPS_PROXY", "  "}, {"HTTP_PROXY", "cache.lan:3128"}}, "http://cache.lan:3128"},
      {"upper before lower", {{"https_proxy", "http://low:1"}, {"ALL_PROXY", "http://all:2"}}, "http://all:2"},
      {"lower case alone", {{"http_proxy", "http://low:1/"}}, "http://low:1/"},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover_system_proxy(env_of(c.vars)), c.expected);
  }
}

TEST(ProxyDiscovery, ProcessEnvironmentSkipsValuesThatAreNotText) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ScopedEnv https("HTTPS_PROXY", "bad\xff:1");
  ScopedEnv http("HTTP_PROXY", "cache.lan:3128");
  ScopedEnv all("ALL_PROXY", std::nullopt);
  ScopedEnv https_lower("https_proxy", std::nullopt);
  ScopedEnv http_lower("http_proxy", std::nullopt);
  ScopedEnv all_lower("all_proxy", std::nullopt);
  EXPECT_EQ(discover_system_proxy(process_env), "http://cache.lan:3128");
}

// gsettings and kreadconfig stand-ins answer from files in `dir`, so one script serves
// every case; a missing file makes the tool fail like an unset key.
void install_desktop_tools(const std::filesystem::path& dir) {
  // Shell built-ins only: one process per tool call keeps the table fast.
  const std::string print_file = "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < \"$f\"";
  write_script(dir, "gsettings",
               "f=\"" + dir.string() + "/gs.$2.$3\"; [ -f \"$f\" ] || exit 1; " + print_file);
  for (const char* kde : {"kreadconfig6", "kreadconfig5"}) {
    write_script(dir, kde,
                 "f=\"" + dir.string() + "/" + kde + ".$6\"; [ -f \"$f\" ] || exit 1; " + print_file);
  }
}

TEST(ProxyDiscovery, DesktopSettingsWhenTheEnvironmentIsSilent) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // file name -> tool answer
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"gnome https host empty, http host used",
       {{"gs.org.gnome.system.proxy.mode", "'manual'"},
        {"gs.org.gnome.system.proxy.https.host", "''"},
        {"gs.org.gnome.system.proxy.http.host", "'proxy.lan'"},
        {"gs.org.gnome.system.proxy.http.port", "8080"}},
       "http://proxy.lan:8080"},
      {"gnome quoted host with escaped quote",
       {{"gs.org.gnome.system.proxy.mode", "'manual'"},
        {"gs.org.gnome.system.proxy.https.host", "' it\\'s '"},
        {"gs.org.gnome.system.proxy.https.port", "3128"}},
       "http://it's:3128"},
      {"gnome port 0 falls through to kde",
       {{"gs.org.gnome.system.proxy.mode", "'manual'"},
        {"gs.org.gnome.system.proxy.https.host", "'proxy.lan'"},
        {"gs.org.gnome.system.proxy.https.port", "0"},
        {"kreadconfig6.ProxyType", "1"},
        {"kreadconfig6.httpsProxy", "http://kde.lan/ 3128"}},
       "http://kde.lan:3128"},
      {"gnome mode none ignored",
       {{"gs.org.gnome.system.proxy.mode", "'none'"},
        {"gs.org.gnome.system.proxy.https.host", "'proxy.lan'"},
        {"gs.org.gnome.system.proxy.https.port", "3128"}},
       std::nullopt},
      {"kde6 not manual, kde5 without a type",
       {{"kreadconfig6.ProxyType", "2"},
        {"kreadconfig6.httpsProxy", "http://six:1"},
        {"kreadconfig5.httpProxy", "five.lan 70000"}},
       "http://five.lan 70000"},
      {"nothing configured", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    install_desktop_tools(dir.path());
    for (const auto& [file, answer] : c.files) std::ofstream(dir.path() / file) << answer << "\n";
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(discover_system_proxy(env_of({})), c.expected);
  }
}

TEST(ProxyDiscovery, SystemProxyIsComputedOncePerProcess) {
  const auto first = system_proxy();
  // Tools that appear later are never asked: the first answer stays.
  TempDir dir;
  write_script(dir.path(), "gsettings", "touch \"" + (dir.path() / "ran").string() + "\"; echo \"'manual'\"");
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(system_proxy(), first);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(ProxyForUrl, ChoosesPerSchemeAndHonoursNoProxy) {
  const auto desktop = [] { return std::optional<std::string>("http://desktop:3128"); };
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    const char* scheme;
    const char* host;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https variable for https", {{"HTTPS_PROXY", "sec:1"}, {"HTTP_PROXY", "plain:2"}}, "https", "a.example",
       "http://sec:1"},
      {"http variable for http", {{"HTTPS_PROXY", "sec:1"}, {"http_proxy", "plain:2"}}, "http", "a.example",
       "http://plain:2"},
      {"https only: http goes direct", {{"HTTPS_PROXY", "sec:1"}}, "http", "a.example", std::nullopt},
      {"all_proxy fallback", {{"all_proxy", "socks5://s:9"}}, "http", "a.example", "socks5://s:9"},
      {"environment silent: desktop", {}, "https", "a.example", "http://desktop:3128"},
      {"no_proxy suffix", {{"HTTPS_PROXY", "sec:1"}, {"NO_PROXY", "corp.example, .lan"}}, "https",
       "git.corp.example", std::nullopt},
      {"no_proxy leading dot", {{"HTTPS_PROXY", "sec:1"}, {"no_proxy", ".lan"}}, "https", "box.lan", std::nullopt},
      {"no_proxy not a suffix match", {{"HTTPS_PROXY", "sec:1"}, {"NO_PROXY", "corp.example"}}, "https",
       "evilcorp.example", "http://sec:1"},
      {"no_proxy star", {{"HTTPS_PROXY", "sec:1"}, {"NO_PROXY", "*"}}, "https", "a.example", std::nullopt},
      {"no_proxy ip and port", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "127.0.0.1:8080"}}, "http", "127.0.0.1",
       std::nullopt},
      {"no_proxy ipv6", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "::1"}}, "http", "[::1]", std::nullopt},
      {"no_proxy ipv4 prefix", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.2.3.4", std::nullopt},
      {"no_proxy prefix misses", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.0.0.1",
       "http://p:1"},
      {"no_proxy ipv6 prefix", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fd00::/8"}}, "http", "[fd12::1]", std::nullopt},
      {"no_proxy prefix not for names", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "ten.example",
       "http://p:1"},
      {"no_proxy also for desktop", {{"NO_PROXY", "a.example"}}, "https", "a.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxy_for_url(c.scheme, c.host, env_of(c.vars), desktop), c.expected);
  }
}

}  // namespace
}  // namespace ov
