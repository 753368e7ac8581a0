#include "ov/base/url.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(UrlParse, NormalisesAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;
  };
  const Case cases[] = {
      {"HTTP://Example.COM:80/a/../b?q#f", "http://example.com/b?q#f", "example.com"},
      {"https://example.com:443", "https://example.com/", "example.com"},
      {"http://example.com:08080/", "http://example.com:8080/", "example.com"},
      {"  http://example.com/\t\n  ", "http://example.com/", "example.com"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b", "example.com"},
      {"http:example.com/x", "http://example.com/x", "example.com"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1./", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]"},
      {"http://[0:0:0:0:0:ffff:10.0.0.1]/", "http://[::ffff:a00:1]/", "[::ffff:a00:1]"},
      {"http://[FD00:EC2:0:0:0:0:0:254]/", "http://[fd00:ec2::254]/", "[fd00:ec2::254]"},
      {"http://exa%6Dple.com/", "http://example.com/", "example.com"},
      {"http://user:pa ss@host/p a?x y#z w", "http://user:pa%20ss@host/p%20a?x%20y#z%20w", "host"},
      {"http://a/b/./c/%2e%2E/d", "http://a/b/d", "a"},
      {"http://example.com./", "http://example.com./", "example.com."},
      {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"mailto:someone@example.com", "mailto:someone@example.com", ""},
      {"ftp://files.example:21/x", "ftp://files.example/x", "files.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Url url = parse_url(c.input);
    EXPECT_EQ(url.href(), c.href);
    EXPECT_EQ(url.host, c.host);
  }
}

TEST(UrlParse, RefusesMalformedInputWithItsReason) {
  struct Case {
    const char* input;
    const char* reason;
  };
  const Case cases[] = {
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://:80/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://0x1g.1/", "invalid IPv4 address"},  // ends in a number, so it must be IPv4
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%25mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"/relative/path", "relative URL without a base"},
      {"", "relative URL without a base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      const Url url = parse_url(c.input);
      ADD_FAILURE() << "parsed as " << url.href();
    } catch (const UrlError& e) {
      EXPECT_STREQ(e.what(), c.reason);
    }
  }
}

TEST(UrlParse, ResolvesRelativeReferencesAgainstABase) {
  const Url base = parse_url("http://example.com/a/b/c?q=1#frag");
  struct Case {
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"d", "http://example.com/a/b/d"},
      {"../d", "http://example.com/a/d"},
      {"/root", "http://example.com/root"},
      {"//other.example/x", "http://other.example/x"},
      {"?z=2", "http://example.com/a/b/c?z=2"},
      {"#other", "http://example.com/a/b/c?q=1#other"},
      {"", "http://example.com/a/b/c?q=1"},
      {"https://secure.example/", "https://secure.example/"},
      {"http:rel", "http://example.com/a/b/rel"},
      {"/x#f", "http://example.com/x#f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(parse_url(c.reference, &base).href(), c.href);
  }
  const Url opaque = parse_url("mailto:x@example.com");
  EXPECT_THROW(
      {
        try {
          parse_url("x", &opaque);
        } catch (const UrlError& e) {
          EXPECT_STREQ(e.what(), "relative URL with a cannot-be-a-base base");
          throw;
        }
      },
      UrlError);
}

TEST(UrlParse, KeepsCredentialsPortAndFragmentApart) {
  const Url url = parse_url("https://us%65r:p%40ss@host.example:8443/p?q#f");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.username, "us%65r");
  EXPECT_EQ(url.password, "p%40ss");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.port_or_default(), 8443);
  EXPECT_EQ(url.path_text(), "/p");
  EXPECT_EQ(url.query, "q");
  EXPECT_EQ(url.fragment, "f");
  EXPECT_EQ(url.href(/*with_fragment=*/false), "https://us%65r:p%40ss@host.example:8443/p?q");
  EXPECT_EQ(parse_url("http://h/").port_or_default(), 80);
}

}  // namespace
}  // namespace ov
