#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/config/acp_config.hpp"
#include "ov/core/config/mcp_config.hpp"
#include "ov/core/config/proxy_config.hpp"

namespace ov::core {
namespace {

using config_test::compact;
using config_test::read;
using config_test::written;

McpTransportSpec transport_of(const char* json) {
  return read<McpServerConfig>(std::string(R"({"id":"s","name":"s","transport":)") + json + "}").transport;
}

TEST(McpConfigJson, TransportTagSelectsTheVariantWhereverItStands) {
  struct Case {
    const char* name;
    const char* transport;
    const char* written;
  };
  const Case cases[] = {
      {"kind last", R"({"command":"run","kind":"stdio"})", R"({"kind":"stdio","command":"run","args":[]})"},
      {"stdio in full", R"({"kind":"stdio","cwd":"/w","args":["-v"],"command":"run"})",
       R"({"kind":"stdio","command":"run","args":["-v"],"cwd":"/w"})"},
      {"stdio null cwd", R"({"kind":"stdio","command":"run","cwd":null})", R"({"kind":"stdio","command":"run","args":[]})"},
      {"foreign keys ignored", R"({"kind":"sse","url":"u","command":"x","args":5})", R"({"kind":"sse","url":"u"})"},
      {"streamable", R"({"url":"u","kind":"streamableHttp"})", R"({"kind":"streamableHttp","url":"u"})"},
      {"websocket", R"({"kind":"webSocket","url":"u"})", R"({"kind":"webSocket","url":"u"})"},
      {"positional stdio", R"(["stdio","run",["a","b"],"/w"])",
       R"({"kind":"stdio","command":"run","args":["a","b"],"cwd":"/w"})"},
      {"positional network", R"(["sse","u"])", R"({"kind":"sse","url":"u"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpTransportSpec transport = transport_of(c.transport);
    EXPECT_EQ(ov::json::dump(written(transport)), c.written);
  }
  EXPECT_EQ(mcp_transport_kind(transport_of(R"(["webSocket","u"])")), "webSocket");
  EXPECT_TRUE(std::holds_alternative<McpSseTransport>(transport_of(R"({"kind":"sse","url":"u"})")));
  EXPECT_TRUE(std::holds_alternative<McpStreamableHttpTransport>(transport_of(R"(["streamableHttp","u"])")));
}

TEST(McpConfigJson, ServersReadPositionallyAndWriteMapsSorted) {
  const auto server = read<McpServerConfig>(R"(["s","n",false,["sse","u"],{"B":"2","A":"1"}])");
  EXPECT_EQ(server.id, "s");
  EXPECT_FALSE(server.enabled);
  EXPECT_EQ(server.call_timeout_secs, 0u);
  EXPECT_EQ(server.max_concurrent_calls, 4u);
  EXPECT_EQ(ov::json::dump(written(server)["env"]), R"({"A":"1","B":"2"})");
  EXPECT_THAT([] { read<McpServerConfig>(R"(["s","n"])"); },
              ::testing::ThrowsMessage<ov::Error>(
                  ::testing::HasSubstr("invalid length 3, expected struct McpServerConfig with 23 elements")));

  const auto oauth = read<McpOAuthConfig>(R"({"extraParams":{"z":"1","a":"2"},"clientSecret":null})");
  EXPECT_EQ(compact(oauth), R"({"scopes":[],"extraParams":{"a":"2","z":"1"}})");
}

TEST(AcpConfigJson, BuiltInBackendsOnlyWhenTheListIsMissing) {
  const auto missing = read<AcpControlConfig>(R"({"enabled":true})");
  ASSERT_EQ(missing.backends.size(), 3u);
  EXPECT_EQ(missing.backends[0].id, "claude-code");
  EXPECT_EQ(missing.backends[1].id, "codex-cli");
  EXPECT_EQ(missing.backends[2].id, "gemini-cli");
  EXPECT_EQ(missing.backends[2].acp_args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(missing.backends[2].distribution->source, AcpDistributionSource::Native);
  EXPECT_EQ(missing.backends, default_acp_backends());

  EXPECT_TRUE(read<AcpControlConfig>(R"({"backends":[]})").backends.empty());
  const auto own = read<AcpControlConfig>(R"({"backends":[{"id":"x","name":"X","binary":"x"}]})");
  ASSERT_EQ(own.backends.size(), 1u);
  EXPECT_EQ(own.backends[0].protocol, AcpProtocolVersion::Legacy02);
  EXPECT_FALSE(own.backends[0].distribution.has_value());

  // A distribution without a version leaves the key out; no distribution is written as null.
  EXPECT_EQ(compact(read<AcpDistributionDescriptor>(R"({"source":"custom","package":"p","version":null})")),
            R"({"source":"custom","package":"p","platformFiles":[],"authMethod":"inherited_environment"})");
  EXPECT_EQ(written(own.backends[0])["distribution"], nullptr);
}

TEST(ProxyConfigJson, CustomModeNeedsNoUrlToRead) {
  const auto proxy = read<ProxyConfig>(R"({"mode":"custom"})");
  EXPECT_EQ(proxy.mode, ProxyMode::Custom);
  EXPECT_FALSE(proxy.url.has_value());
  EXPECT_EQ(compact(proxy), R"({"mode":"custom","url":null})");
  EXPECT_EQ(read<ProxyConfig>(R"({"mode":{"none":null}})").mode, ProxyMode::None);
}

}  // namespace
}  // namespace ov::core
