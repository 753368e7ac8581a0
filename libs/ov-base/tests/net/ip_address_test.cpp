#include "ov/base/ip_address.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(IpAddressText, ParsesStrictlyAndWritesTheStandardForm) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:0:0:0", "2001:db8:0:1:1::"},   // the longer run, at the end
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},         // one zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},                     // IPv4-compatible: no dotted tail
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = IpAddress::parse(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.expected);
    }
  }
  EXPECT_EQ(IpAddress::parse("::ffff:10.0.0.1")->mapped_ipv4(), IpAddress::parse("10.0.0.1"));
  EXPECT_EQ(IpAddress::parse("::10.0.0.1")->mapped_ipv4(), std::nullopt);
  EXPECT_EQ((SocketAddress{*IpAddress::parse("::1"), 443}).to_string(), "[::1]:443");
}

}  // namespace
}  // namespace ov
