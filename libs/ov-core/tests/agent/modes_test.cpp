#include "ov/core/agent/modes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"

namespace ov::core {
namespace {

TEST(ModesTest, LenientRowParsingFallsBackToTheFirstValue) {
  struct Case {
    std::string_view text;
    PermissionMode permission;
    SandboxMode sandbox;
  };
  const Case cases[] = {
      {"default", PermissionMode::Default, SandboxMode::Off},
      {"smart", PermissionMode::Smart, SandboxMode::Off},
      {"yolo", PermissionMode::Yolo, SandboxMode::Off},
      {"Smart", PermissionMode::Default, SandboxMode::Off},
      {" yolo", PermissionMode::Default, SandboxMode::Off},
      {"", PermissionMode::Default, SandboxMode::Off},
      {"off", PermissionMode::Default, SandboxMode::Off},
      {"standard", PermissionMode::Default, SandboxMode::Standard},
      {"isolated", PermissionMode::Default, SandboxMode::Isolated},
      {"workspace", PermissionMode::Default, SandboxMode::Workspace},
      {"trusted", PermissionMode::Default, SandboxMode::Trusted},
      {"Trusted", PermissionMode::Default, SandboxMode::Off},
      {"sandboxed", PermissionMode::Default, SandboxMode::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_permission_mode(c.text), c.permission);
    EXPECT_EQ(parse_sandbox_mode(c.text), c.sandbox);
  }
}

TEST(ModesTest, EveryValueRoundTripsThroughItsTextInBothReaders) {
  for (const auto& [value, text] : kPermissionModeNames) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(to_string(value), text);
    EXPECT_EQ(parse_permission_mode(to_string(value)), value);
    EXPECT_EQ(ov::json::parse_as<PermissionMode>(fmt::format("\"{}\"", text)), value);
  }
  for (const auto& [value, text] : kSandboxModeNames) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(to_string(value), text);
    EXPECT_EQ(parse_sandbox_mode(to_string(value)), value);
    EXPECT_EQ(ov::json::parse_as<SandboxMode>(fmt::format("\"{}\"", text)), value);
  }
}

TEST(ModesTest, DocumentsRefuseTextsThatRowsAccept) {
  EXPECT_EQ(parse_sandbox_mode("jail"), SandboxMode::Off);
  try {
    (void)ov::json::parse_as<SandboxMode>(R"("jail")");
    FAIL() << "an unknown sandbox mode was accepted";
  } catch (const ov::json::JsonError& e) {
    EXPECT_EQ(e.problem(),
              "unknown variant `jail`, expected one of `off`, `standard`, `isolated`, `workspace`, `trusted`");
  }
  EXPECT_THROW((void)ov::json::parse_as<PermissionMode>(R"("Smart")"), ov::json::JsonError);
}

TEST(ModesTest, ExecutionModesNormalise) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"off", "off"},         {" Deep ", "deep"},      {"\tAUTONOMOUS\n", "autonomous"},
      {"guarded", "guarded"}, {"smart", "guarded"},    {"", "guarded"},
      {"   ", "guarded"},     {"turbo", "guarded"},    {"de ep", "guarded"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(normalize_execution_mode(text), expected);
  }
  EXPECT_EQ(normalized_execution_mode("Off"), ov::ExecutionMode::Off);
}

TEST(ModesTest, TemplatesListByDomainRankThenScopeThenTitle) {
  // Unlisted domains share one rank: "zoo" and "alpha" are ordered by title, not by name.
  std::vector<DomainTemplateKey> listing = {
      {"zoo", "built_in", "A"},         {"inbox", "user", "A"},    {"inbox", "built_in", "Z"},
      {"research", "user", "B"},        {"research", "user", "A"}, {"project_ops", "built_in", "A"},
      {"alpha", "built_in", "B"},
  };
  std::sort(listing.begin(), listing.end(),
            [](const DomainTemplateKey& a, const DomainTemplateKey& b) { return compare_domain_templates(a, b) < 0; });
  std::vector<std::string> order;
  for (const auto& t : listing) order.push_back(std::string(t.domain) + "/" + std::string(t.scope) + "/" + std::string(t.title));
  EXPECT_EQ(order, (std::vector<std::string>{"research/user/A", "research/user/B", "inbox/built_in/Z", "inbox/user/A",
                                             "project_ops/built_in/A", "zoo/built_in/A", "alpha/built_in/B"}));
  EXPECT_EQ(domain_rank("research"), 0);
  EXPECT_EQ(domain_rank("project_ops"), 6);
  EXPECT_EQ(domain_rank("Research"), 99);
}

}  // namespace
}  // namespace ov::core
