#include "ov/base/ssrf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "ov/base/json_reader.hpp"

namespace ov::ssrf {
namespace {

using ::testing::HasSubstr;

IpAddress ip(const char* text) {
  auto parsed = IpAddress::parse(text);
  if (!parsed) throw std::runtime_error(std::string("bad test address ") + text);
  return *parsed;
}

// A resolver with fixed answers; anything else fails like an unknown name.
Resolver fixed_resolver(std::map<std::string, std::vector<std::string>> answers) {
  return [answers = std::move(answers)](const std::string& host, std::uint16_t) {
    const auto it = answers.find(host);
    if (it == answers.end()) throw Error("Name or service not known");
    std::vector<IpAddress> out;
    for (const std::string& a : it->second) out.push_back(ip(a.c_str()));
    return out;
  };
}

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const SsrfError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SsrfClassify, EveryAddressRangeHasItsClass) {
  struct Case {
    const char* address;
    IpClass expected;
  };
  const Case cases[] = {
      {"127.0.0.1", IpClass::Loopback},       {"127.255.0.9", IpClass::Loopback},
      {"::1", IpClass::Loopback},             {"10.0.0.1", IpClass::Private},
      {"172.16.0.1", IpClass::Private},       {"172.31.255.255", IpClass::Private},
      {"172.15.255.255", IpClass::Public},    {"172.32.0.1", IpClass::Public},
      {"192.168.1.255", IpClass::Private},    {"fc00::1", IpClass::Private},
      {"fd12::1", IpClass::Private},          {"169.254.10.1", IpClass::LinkLocal},
      {"fe80::1", IpClass::LinkLocal},        {"febf::1", IpClass::LinkLocal},
      {"fec0::1", IpClass::Public},           {"169.254.169.254", IpClass::Metadata},
      {"169.254.170.2", IpClass::Metadata},   {"100.100.100.200", IpClass::Metadata},
      {"fd00:ec2::254", IpClass::Metadata},   {"100.64.0.1", IpClass::Public},
      {"0.0.0.0", IpClass::Unspecified},      {"0.1.2.3", IpClass::Unspecified},
      {"::", IpClass::Unspecified},           {"255.255.255.255", IpClass::Broadcast},
      {"224.0.0.1", IpClass::Public},         {"8.8.8.8", IpClass::Public},
      {"2001:db8::1", IpClass::Public},       {"::ffff:10.0.0.1", IpClass::Private},
      {"::ffff:127.0.0.1", IpClass::Loopback}, {"::ffff:169.254.169.254", IpClass::Metadata},
      {"::ffff:0.0.0.0", IpClass::Unspecified}, {"::ffff:8.8.8.8", IpClass::Public},
      {"::127.0.0.1", IpClass::Public},  // IPv4-compatible: not unwrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(to_string(classify_ip(ip(c.address))), to_string(c.expected));
  }
}

TEST(SsrfClassify, PolicyAdmitsOnlyItsClasses) {
  const IpClass all[] = {IpClass::Public,   IpClass::Loopback,    IpClass::Private,  IpClass::LinkLocal,
                         IpClass::Metadata, IpClass::Unspecified, IpClass::Broadcast};
  const std::pair<SsrfPolicy, std::vector<IpClass>> admitted[] = {
      {SsrfPolicy::Strict, {IpClass::Public}},
      {SsrfPolicy::Default, {IpClass::Public, IpClass::Loopback}},
      {SsrfPolicy::AllowPrivate, {IpClass::Public, IpClass::Loopback, IpClass::Private}},
  };
  for (const auto& [policy, allowed] : admitted) {
    for (IpClass cls : all) {
      SCOPED_TRACE(fmt::format("{} {}", to_string(policy), to_string(cls)));
      const bool expected = std::find(allowed.begin(), allowed.end(), cls) != allowed.end();
      EXPECT_EQ(policy_allows(policy, cls), expected);
    }
  }
}

TEST(SsrfCheckUrl, JudgesLiteralHostsWithTheSystemMessages) {
  struct Case {
    const char* url;
    SsrfPolicy policy;
    const char* error;  // nullptr: admitted
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", SsrfPolicy::Default, nullptr},
      {"http://127.0.0.1:8080/x", SsrfPolicy::Strict, "SSRF policy Strict blocked 127.0.0.1 (Loopback)"},
      {"http://169.254.169.254/latest", SsrfPolicy::AllowPrivate,
       "SSRF policy AllowPrivate blocked 169.254.169.254 (Metadata)"},
      {"http://10.0.0.1/", SsrfPolicy::Default, "SSRF policy Default blocked 10.0.0.1 (Private)"},
      {"http://10.0.0.1/", SsrfPolicy::AllowPrivate, nullptr},
      {"http://0.0.0.0/", SsrfPolicy::AllowPrivate, "SSRF policy AllowPrivate blocked 0.0.0.0 (Unspecified)"},
      {"http://2130706433/", SsrfPolicy::Strict, "SSRF policy Strict blocked 127.0.0.1 (Loopback)"},
      {"http://[::1]/", SsrfPolicy::Strict, "SSRF policy Strict blocked [::1] \u2192 ::1 (Loopback)"},
      {"http://[::ffff:127.0.0.1]/", SsrfPolicy::Strict,
       "SSRF policy Strict blocked [::ffff:7f00:1] \u2192 ::ffff:127.0.0.1 (Loopback)"},
      {"http://[fe80::1]/", SsrfPolicy::AllowPrivate,
       "SSRF policy AllowPrivate blocked [fe80::1] \u2192 fe80::1 (LinkLocal)"},
      {"http://[fd00:ec2::254]/", SsrfPolicy::AllowPrivate,
       "SSRF policy AllowPrivate blocked [fd00:ec2::254] \u2192 fd00:ec2::254 (Metadata)"},
      {"https://8.8.8.8/", SsrfPolicy::Strict, nullptr},
      {"ftp://8.8.8.8/", SsrfPolicy::AllowPrivate, "Blocked URL scheme: ftp"},
      {"wss://8.8.8.8/", SsrfPolicy::AllowPrivate, "Blocked URL scheme: wss"},
      {"file:///etc/passwd", SsrfPolicy::AllowPrivate, "Blocked URL scheme: file"},
      {"data:text/plain,hi", SsrfPolicy::AllowPrivate, "Blocked URL scheme: data"},
      {"http://exa mple/", SsrfPolicy::Default, "Invalid URL: invalid domain character"},
      {"not a url", SsrfPolicy::Default, "Invalid URL: relative URL without a base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string got = refusal([&] { check_url(c.url, c.policy, {}); });
    EXPECT_EQ(got, c.error ? c.error : "(no error)");
  }
  EXPECT_EQ(check_url("http://127.0.0.1:8080/x?y#z", SsrfPolicy::Default, {}).href(),
            "http://127.0.0.1:8080/x?y#z");
}

TEST(SsrfCheckHostPort, EveryResolvedAddressMustPass) {
  const Resolver dns = fixed_resolver({
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"twice.example", {"93.184.216.34", "2606:2800::1", "93.184.216.34"}},
      {"empty.example", {}},
      {"meta.example", {"169.254.169.254"}},
  });
  EXPECT_EQ(refusal([&] { check_url("http://mixed.example/", SsrfPolicy::Default, {}, dns); }),
            "SSRF policy Default blocked mixed.example \u2192 10.0.0.7 (Private)");

  // Trusted: every address admitted, in order, whatever its class.
  const auto admitted = check_host_port("mixed.example", 443, SsrfPolicy::Strict, {"mixed.example"}, dns);
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].to_string(), "93.184.216.34:443");
  EXPECT_EQ(admitted[1].to_string(), "10.0.0.7:443");
  EXPECT_NO_THROW(check_host_port("meta.example", 80, SsrfPolicy::Strict, {"*.example"}, dns));

  const auto unique = check_host_port("twice.example", 80, SsrfPolicy::Strict, {}, dns);
  ASSERT_EQ(unique.size(), 2u);
  EXPECT_EQ(unique[1].to_string(), "[2606:2800::1]:80");

  EXPECT_EQ(refusal([&] { check_host_port("empty.example", 80, SsrfPolicy::Default, {}, dns); }),
            "DNS returned no records for empty.example");
  EXPECT_EQ(refusal([&] { check_host_port("nowhere.example", 80, SsrfPolicy::Default, {}, dns); }),
            "DNS resolution failed for nowhere.example: Name or service not known");
}

TEST(SsrfCheckHostPort, HostPortEntriesTrustOnlyThatPort) {
  const std::vector<std::string> trusted = {"10.0.0.5:8080", "10.0.0.6:443"};
  EXPECT_NO_THROW(check_url("http://10.0.0.5:8080/", SsrfPolicy::Default, trusted));
  EXPECT_EQ(refusal([&] { check_url("http://10.0.0.5/", SsrfPolicy::Default, trusted); }),
            "SSRF policy Default blocked 10.0.0.5 (Private)");
  // The default port forms the host:port text when the URL names none.
  EXPECT_NO_THROW(check_url("https://10.0.0.6/", SsrfPolicy::Default, trusted));
}

TEST(SsrfCheckHostPort, SystemResolverJudgesLocalhost) {
  // /etc/hosts answers for localhost without any traffic.
  EXPECT_NO_THROW(check_url("http://localhost:1/", SsrfPolicy::Default, {}));
  EXPECT_THAT(refusal([&] { check_url("http://localhost:1/", SsrfPolicy::Strict, {}); }),
              HasSubstr("SSRF policy Strict blocked localhost \u2192 "));
}

TEST(SsrfTrustedHosts, MatchByTextAndWildcard) {
  struct Case {
    const char* host;
    std::vector<std::string> trusted;
    bool expected;
  };
  const Case cases[] = {
      {"internal.example", {"  INTERNAL.Example "}, true},
      {"a.b.corp.example", {"*.corp.example"}, true},
      {"corp.example", {"*.corp.example"}, true},
      {"evilcorp.example", {"*.corp.example"}, false},
      {"Corp.Example", {"*.corp.example"}, true},
      {"10.0.0.5", {"10.0.0.5:8080"}, false},
      {"10.0.0.5", {"", "   ", "10.0.0.5"}, true},
      {"host", {"*."}, false},
      {"host", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_trusted_host(c.host, c.trusted), c.expected);
  }
}

TEST(SsrfHostBlocked, AnswersWithoutResolution) {
  struct Case {
    const char* host;
    SsrfPolicy policy;
    bool blocked;
  };
  const Case cases[] = {
      {"LOCALHOST", SsrfPolicy::Default, false},  {"LOCALHOST", SsrfPolicy::Strict, true},
      {"app.localhost", SsrfPolicy::Strict, true}, {"app.localhost", SsrfPolicy::Default, false},
      {"internal.example", SsrfPolicy::Strict, false},
      {"10.0.0.1", SsrfPolicy::Default, true},    {"10.0.0.1", SsrfPolicy::AllowPrivate, false},
      {"169.254.169.254", SsrfPolicy::AllowPrivate, true},
      {"::ffff:10.0.0.1", SsrfPolicy::Default, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.host, to_string(c.policy)));
    EXPECT_EQ(ssrf_host_blocked(c.host, c.policy, {}), c.blocked);
  }
  EXPECT_FALSE(ssrf_host_blocked("10.0.0.1", SsrfPolicy::Strict, {"10.0.0.1"}));
}

TEST(SsrfConfigJson, RoundTripsAndPicksFeaturePolicies) {
  const char* text =
      R"({"defaultPolicy":"strict","trustedHosts":["a.example"],"webFetchPolicy":"allowPrivate"})";
  const SsrfConfig config = json::parse_as<SsrfConfig>(text);
  EXPECT_EQ(config.policy_for(SsrfFeature::WebFetch), SsrfPolicy::AllowPrivate);
  EXPECT_EQ(config.policy_for(SsrfFeature::Browser), SsrfPolicy::Strict);
  nlohmann::ordered_json out;
  to_json(out, config);
  // Every key is written; an unset override as null, so the record reads back the same.
  EXPECT_EQ(out.dump(),
            R"({"defaultPolicy":"strict","trustedHosts":["a.example"],"browserPolicy":null,)"
            R"("webFetchPolicy":"allowPrivate","imageGeneratePolicy":null,"urlPreviewPolicy":null})");
  EXPECT_EQ(json::parse_as<SsrfConfig>(out.dump()), config);
  // The positional form: values in field order, the rest at their defaults.
  EXPECT_EQ(json::parse_as<SsrfConfig>(R"(["strict",["a.example"],null,"allowPrivate"])"), config);

  const SsrfConfig defaults = json::parse_as<SsrfConfig>(R"({"laterSetting":1})");
  EXPECT_EQ(defaults, SsrfConfig{});
  EXPECT_EQ(defaults.policy_for(SsrfFeature::UrlPreview), SsrfPolicy::Default);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case bad[] = {
      {R"({"defaultPolicy":"open"})", "unknown variant `open`, expected one of `strict`, `default`, `allowPrivate`"},
      {R"({"trustedHosts":"a"})", "expected a sequence"},
      {R"({"urlPreviewPolicy":"Strict"})", "unknown variant `Strict`"},
      {R"({"defaultPolicy":"strict","defaultPolicy":"default"})", "duplicate field `defaultPolicy`"},
      {R"(["strict",[],null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT([&] { json::parse_as<SsrfConfig>(c.text); }, ::testing::ThrowsMessage<Error>(HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace ov::ssrf
