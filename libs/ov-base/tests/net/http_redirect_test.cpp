#include "ov/base/http_redirect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ov/testing/loopback_server.hpp"

namespace ov::http {
namespace {

using ov::testing::loopback_options;

using ssrf::SsrfPolicy;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* kBlocked = "URL is blocked by policy or could not be resolved";
constexpr const char* kRedirectBlocked = "redirect URL is blocked by policy or could not be resolved";
constexpr const char* kCredentials = "URL credentials are not allowed";

// The credential headers a server received, as one text ("||" when none came).
std::string credentials_of(const httplib::Request& req) {
  return req.get_header_value("Authorization") + "|" + req.get_header_value("X-Api-Key") + "|" +
         req.get_header_value("Cookie");
}

// What one path answers; a `held` body sends one chunk and then does not end until the
// test is over.
struct Reply {
  int status = 200;
  std::optional<std::string> location;
  bool held = false;
};

// A loopback server answering every path from a table, recording what it was asked.
class RedirectTest : public ::testing::Test {
 protected:
  ~RedirectTest() override { release_held_.open(); }
  struct Seen {
    std::string path;  // with the query
    std::string method;
    std::string marker;  // the X-Marker header
    std::string credentials;  // the Authorization, X-Api-Key and Cookie headers
  };

  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(reply);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<std::string> seen_paths() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.path);
    return out;
  }
  std::string url(const std::string& path) const { return server_.url(path); }

  FollowResult follow(const std::string& start, std::size_t max_redirects = 10) {
    return follow_redirects(client_, start, SsrfPolicy::Default, {}, max_redirects);
  }
  // The error of a follow that must fail.
  GuardedFetchError failure(const std::string& start, std::size_t max_redirects = 10) {
    try {
      follow(start, max_redirects);
    } catch (const GuardedFetchError& e) {
      return e;
    }
    ADD_FAILURE() << "the follow of " << start << " succeeded";
    return GuardedFetchError(GuardedFetchErrorKind::Request, "(none)");
  }

  std::mutex m_;
  std::map<std::string, Reply> replies_;  // guarded by m_
  std::vector<Seen> seen_;                // guarded by m_
  ov::testing::Gate release_held_;
  std::atomic<bool> held_body_ended_{false};

  ov::testing::LoopbackServer server_{[this](httplib::Server& s) {
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path;
      if (!req.params.empty()) {
        path += '?';
        for (const auto& [k, v] : req.params) path += k + "=" + v;
      }
      Reply reply;
      {
        std::lock_guard lock(m_);
        seen_.push_back({path, req.method, req.get_header_value("X-Marker"), credentials_of(req)});
        const auto it = replies_.find(path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      }
      res.status = reply.status;
      if (reply.location) res.set_header("Location", *reply.location);
      if (reply.held) {
        res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
          sink.write("r", 1);
          release_held_.wait(std::chrono::seconds(30));
          held_body_ended_ = true;
          sink.done();
          return true;
        });
      } else {
        res.set_content("at " + path, "text/plain");
      }
    });
  }};
  HttpClient client_{loopback_options()};
};

TEST_F(RedirectTest, FollowsAChainHopByHop) {
  route("/start", {301, "/b"});  // relative: resolved against the answering URL
  route("/b", {302, url("/c?q=1#frag"), /*held=*/true});  // its body is never read
  route("/c?q=1", {303, "d"});
  route("/d", {307, "/e"});
  route("/e", {308, "/final"});
  route("/final", {200});

  FollowResult r = follow_redirects(client_, url("/start#top"), SsrfPolicy::Default, {}, 5,
                                    {{"X-Marker", "kept"}});
  EXPECT_THAT(r.hops, ElementsAre(RedirectHop{url("/start"), url("/b"), 301},
                                  RedirectHop{url("/b"), url("/c?q=1#frag"), 302},
                                  RedirectHop{url("/c?q=1"), url("/d"), 303},
                                  RedirectHop{url("/d"), url("/e"), 307},
                                  RedirectHop{url("/e"), url("/final"), 308}));
  EXPECT_EQ(r.response.status(), 200);
  EXPECT_EQ(read_response_bytes_limited(std::move(r.response), 100), "at /final");
  EXPECT_FALSE(held_body_ended_) << "the follow waited for a redirect's body";

  // Every hop once, each a GET carrying the extra headers.
  const std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 6u);
  for (const Seen& s : requests) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.marker, "kept");
  }
}

TEST_F(RedirectTest, CredentialHeadersStayWithTheStartOrigin) {
  std::mutex m;
  std::vector<std::string> other_seen;  // guarded by m: "path credentials"
  // Another port is another origin; it sends the follow back to the first one.
  ov::testing::LoopbackServer other([&](httplib::Server& s) {
    s.Get("/back", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      other_seen.push_back("/back " + credentials_of(req));
      res.set_redirect(url("/home"));
    });
  });
  route("/start", {307, "/mid"});
  route("/mid", {302, other.url("/back")});
  route("/home", {200});

  FollowResult r = follow_redirects(client_, url("/start"), SsrfPolicy::Default, {}, 5,
                                    {{"Authorization", "Bearer s3cret"},
                                     {"X-Api-Key", "key-1"},
                                     {"Cookie", "session=c00kie"},
                                     {"X-Marker", "kept"}});
  EXPECT_EQ(r.response.status(), 200);
  EXPECT_EQ(r.hops.size(), 3u);

  const std::string sent = "Bearer s3cret|key-1|session=c00kie";
  const std::vector<Seen> requests = seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/start");
  EXPECT_EQ(requests[0].credentials, sent);
  EXPECT_EQ(requests[1].path, "/mid");
  EXPECT_EQ(requests[1].credentials, sent) << "a same-origin hop keeps the credentials";
  EXPECT_EQ(requests[2].path, "/home");
  EXPECT_EQ(requests[2].credentials, "||") << "back at the origin after a foreign hop: still none";
  for (const Seen& s : requests) EXPECT_EQ(s.marker, "kept");
  std::lock_guard lock(m);
  EXPECT_THAT(other_seen, ElementsAre("/back ||"));
}

TEST_F(RedirectTest, OtherStatusesAreFinal) {
  route("/to-304", {302, "/not-modified"});
  route("/not-modified", {304, "/elsewhere"});
  route("/choices", {300, "/elsewhere"});
  struct Case {
    const char* start;
    int status;
    std::size_t hops;
  };
  for (const Case& c : {Case{"/to-304", 304, 1}, Case{"/choices", 300, 0}}) {
    SCOPED_TRACE(c.start);
    const FollowResult r = follow(url(c.start));
    EXPECT_EQ(r.response.status(), c.status);
    EXPECT_EQ(r.hops.size(), c.hops);
  }
  EXPECT_THAT(seen_paths(), ::testing::Not(::testing::Contains("/elsewhere")));
}

TEST_F(RedirectTest, HopLimitCountsFollowedRedirects) {
  for (int i = 0; i < 6; ++i) route("/n" + std::to_string(i), {302, "/n" + std::to_string(i + 1)});
  route("/n6", {200});
  struct Case {
    const char* start;
    std::size_t max;
    std::optional<std::size_t> hops;  // nullopt: "too many redirects"
  };
  const Case cases[] = {
      {"/n1", 5, 5},               // five redirects within five
      {"/n0", 5, std::nullopt},    // the sixth fails
      {"/n5", 0, std::nullopt},    // with zero, the first fails
      {"/n6", 0, 0},               // no redirect, nothing to count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " max " + std::to_string(c.max));
    if (c.hops) {
      EXPECT_EQ(follow(url(c.start), c.max).hops.size(), *c.hops);
    } else {
      const GuardedFetchError e = failure(url(c.start), c.max);
      EXPECT_EQ(e.kind(), GuardedFetchErrorKind::Redirect);
      EXPECT_STREQ(e.what(), "too many redirects");
    }
  }
}

TEST_F(RedirectTest, LoopsAreRefusedBeforeAnyUrlIsRequestedTwice) {
  route("/a", {302, "/b"});
  route("/b", {302, "/a"});
  route("/self", {302, "/self#again"});  // differs only in the fragment
  for (const char* start : {"/a", "/self"}) {
    SCOPED_TRACE(start);
    const GuardedFetchError e = failure(url(start));
    EXPECT_EQ(e.kind(), GuardedFetchErrorKind::Redirect);
    EXPECT_STREQ(e.what(), "redirect loop detected");
  }
  EXPECT_THAT(seen_paths(), ElementsAre("/a", "/b", "/self"));
}

TEST_F(RedirectTest, RefusesBadUrlsAndLocationsWithKindAndMessage) {
  route("/to-metadata", {302, "http://169.254.169.254/latest/meta-data/"});
  route("/to-private", {302, "http://10.0.0.1/"});
  route("/to-ftp", {302, "ftp://127.0.0.1/file"});
  route("/to-credentials", {302, "http://user:secret@127.0.0.1/"});
  route("/no-location", {302});
  route("/non-ascii-location", {302, "/caf\xC3\xA9"});
  route("/control-location", {302, "/a\x01" "b"});
  route("/unresolvable-location", {302, "http://[::1/"});
  const std::string port = std::to_string(std::stoi(url("").substr(url("").rfind(':') + 1)));

  struct Case {
    std::string start;
    GuardedFetchErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", GuardedFetchErrorKind::Blocked, kBlocked},
      {"http://[::1/", GuardedFetchErrorKind::Blocked, kBlocked},
      {"http://10.0.0.1/", GuardedFetchErrorKind::Blocked, kBlocked},
      {"http://169.254.169.254/", GuardedFetchErrorKind::Blocked, kBlocked},
      {"http://user:secret@127.0.0.1:" + port + "/", GuardedFetchErrorKind::Blocked, kCredentials},
      {"http://user@127.0.0.1:" + port + "/", GuardedFetchErrorKind::Blocked, kCredentials},
      {"http://:secret@127.0.0.1:" + port + "/", GuardedFetchErrorKind::Blocked, kCredentials},
      // The policy is judged first: a refused host with credentials gets the policy text.
      {"http://user:secret@10.0.0.1/", GuardedFetchErrorKind::Blocked, kBlocked},
      {url("/to-metadata"), GuardedFetchErrorKind::Blocked, kRedirectBlocked},
      {url("/to-private"), GuardedFetchErrorKind::Blocked, kRedirectBlocked},
      {url("/to-ftp"), GuardedFetchErrorKind::Blocked, kRedirectBlocked},
      {url("/to-credentials"), GuardedFetchErrorKind::Blocked, kCredentials},
      {url("/no-location"), GuardedFetchErrorKind::Redirect, "redirect missing a valid Location header"},
      {url("/non-ascii-location"), GuardedFetchErrorKind::Redirect, "redirect missing a valid Location header"},
      {url("/control-location"), GuardedFetchErrorKind::Redirect, "redirect missing a valid Location header"},
      {url("/unresolvable-location"), GuardedFetchErrorKind::Redirect, "invalid redirect Location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const GuardedFetchError e = failure(c.start);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.code(), to_string(c.kind));
    EXPECT_EQ(e.what(), c.message);
  }
  // Only the redirecting pages themselves were asked for, none of their targets.
  EXPECT_THAT(seen_paths(), ElementsAre("/to-metadata", "/to-private", "/to-ftp", "/to-credentials",
                                        "/no-location", "/non-ascii-location", "/control-location",
                                        "/unresolvable-location"));
}

TEST_F(RedirectTest, TabInsideLocationIsAccepted) {
  route("/tab", {302, "/tab-\ttarget"});  // tabs are dropped when the URL is parsed
  route("/tab-target", {200});
  const FollowResult r = follow(url("/tab"));
  EXPECT_EQ(r.response.status(), 200);
  ASSERT_EQ(r.hops.size(), 1u);
  EXPECT_EQ(r.hops[0].to, url("/tab-target"));
}

TEST_F(RedirectTest, ValidatedUrlLosesOnlyItsFragment) {
  EXPECT_EQ(validate_fetch_url(url("/p?q=1#f"), SsrfPolicy::Default, {}, false), url("/p?q=1"));
  // A trusted host passes a policy that would refuse it.
  EXPECT_EQ(validate_fetch_url("http://10.0.0.1/x", SsrfPolicy::Strict, {"10.0.0.1"}, true), "http://10.0.0.1/x");
  try {
    validate_fetch_url("http://10.0.0.1/x", SsrfPolicy::Strict, {}, /*is_redirect=*/true);
    ADD_FAILURE() << "a private address passed";
  } catch (const GuardedFetchError& e) {
    EXPECT_STREQ(e.what(), kRedirectBlocked);
  }
}

TEST_F(RedirectTest, RequestFailuresAndTheClientFactory) {
  route("/hop", {302, "/landing"});
  route("/landing", {200});

  // Each hop's client comes from the factory, for that hop's URL.
  std::vector<std::string> asked;
  const auto shared_client = std::make_shared<const HttpClient>(loopback_options());
  FollowResult r = follow_redirects_with(
      [&](const std::string& hop_url) {
        asked.push_back(hop_url);
        return shared_client;
      },
      url("/hop"), SsrfPolicy::Default, {}, 3);
  EXPECT_THAT(asked, ElementsAre(url("/hop"), url("/landing")));
  EXPECT_EQ(read_response_bytes_limited(std::move(r.response), 100), "at /landing");

  // A factory that fails, by throwing or by giving nothing, on the first hop or a later one.
  const ClientFactory throwing = [](const std::string&) -> std::shared_ptr<const HttpClient> {
    throw Error("proxy configuration is broken");
  };
  const ClientFactory fails_after_first = [&, calls = 0](const std::string&) mutable {
    return ++calls == 1 ? shared_client : nullptr;
  };
  for (const ClientFactory* factory : {&throwing, &fails_after_first}) {
    try {
      follow_redirects_with(*factory, url("/hop"), SsrfPolicy::Default, {}, 3);
      ADD_FAILURE() << "a follow without a client succeeded";
    } catch (const GuardedFetchError& e) {
      EXPECT_EQ(e.kind(), GuardedFetchErrorKind::Request);
      EXPECT_STREQ(e.what(), "could not build HTTP client");
    }
  }

  // A redirect into the metadata address never reaches the factory, let alone the network.
  route("/to-metadata", {302, "http://169.254.169.254/"});
  asked.clear();
  EXPECT_THROW(follow_redirects_with(
                   [&](const std::string& hop_url) {
                     asked.push_back(hop_url);
                     return shared_client;
                   },
                   url("/to-metadata"), SsrfPolicy::Default, {}, 3),
               GuardedFetchError);
  EXPECT_THAT(asked, ElementsAre(url("/to-metadata")));

  // Nothing listens behind a redirect: the transport's text follows "request failed: ".
  std::string closed_url;
  {
    ov::testing::LoopbackServer gone([](httplib::Server&) {});
    closed_url = gone.url("/");
  }
  route("/to-closed", {302, closed_url});
  const GuardedFetchError e = failure(url("/to-closed"));
  EXPECT_EQ(e.kind(), GuardedFetchErrorKind::Request);
  EXPECT_THAT(e.what(), StartsWith("request failed: request to " + closed_url + " failed: "));

  // The caller's stop ends the follow.
  std::stop_source stop;
  stop.request_stop();
  try {
    follow_redirects(client_, url("/hop"), SsrfPolicy::Default, {}, 3, {}, stop.get_token());
    ADD_FAILURE() << "a stopped follow succeeded";
  } catch (const GuardedFetchError& e) {
    EXPECT_EQ(e.kind(), GuardedFetchErrorKind::Request);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cancelled"));
  }
}

}  // namespace
}  // namespace ov::http
