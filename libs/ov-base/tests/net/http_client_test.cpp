#include "ov/base/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ov/testing/loopback_server.hpp"
#include "ov/testing/build_paths.hpp"

namespace ov::http {
namespace {

using ov::testing::loopback_options;

using ::testing::HasSubstr;
using ssrf::SsrfPolicy;

// A cpp-httplib server on 127.0.0.1 with a port the system picks, serving on its own thread.
using LocalServer = ov::testing::LoopbackServer;

std::string code_of(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const HttpError& e) {
    if (message) *message = e.what();
    return e.code();
  }
  return "(no error)";
}

TEST(HttpClient, SendsRequestAndReadsResponseFromLoopback) {
  LocalServer server([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Seen-Header", req.get_header_value("X-Test"));
      res.set_content(req.method + " " + req.body, "application/octet-stream");
    });
  });
  HttpClient client(loopback_options());
  Request req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"X-Test", "42"}};
  req.body = "payload";
  const Response res = client.send(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "POST payload");
  EXPECT_EQ(res.header("x-seen-header"), "42");
  EXPECT_EQ(res.url, server.url("/echo"));
  EXPECT_FALSE(res.body_truncated);
}

TEST(HttpClient, HeadersThatWouldSplitTheRequestAreRefusedBeforeSending) {
  std::atomic<int> received{0};
  LocalServer server([&](httplib::Server& s) {
    s.Get("/h", [&](const httplib::Request&, httplib::Response& res) {
      ++received;
      res.set_content("ok", "text/plain");
    });
  });
  HttpClient client(loopback_options());
  struct Case {
    const char* name;
    Header header;
    bool sent;
  };
  const Case cases[] = {
      {"ordinary", {"Authorization", "Bearer abc def"}, true},
      {"empty value", {"X-Empty", ""}, true},
      {"line feed in the value", {"Authorization", "Bearer k\nX-Injected: 1"}, false},
      {"carriage return in the value", {"Authorization", "Bearer k\rX"}, false},
      {"NUL in the value", {"Authorization", std::string("Bearer k\0x", 10)}, false},
      {"space in the name", {"X Bad", "1"}, false},
      {"colon in the name", {"X:Bad", "1"}, false},
      {"empty name", {"", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = received.load();
    Request req{.url = server.url("/h")};
    req.headers = {c.header};
    if (c.sent) {
      EXPECT_EQ(client.send(req).status, 200);
      EXPECT_EQ(received.load(), before + 1);
    } else {
      std::string message;
      EXPECT_EQ(code_of([&] { client.send(req); }, &message), "header");
      EXPECT_THAT(message, ::testing::Not(HasSubstr("Bearer")));  // the value never reaches a message
      EXPECT_EQ(received.load(), before);
    }
  }
}

TEST(HttpClient, FailureTextsNameTheUrlWithoutItsSecrets) {
  // A port that was bound and released: nothing listens there.
  int closed_port = 0;
  {
    LocalServer gone([](httplib::Server&) {});
    closed_port = gone.port();
  }
  HttpClient client(loopback_options());
  std::string message;
  const std::string url = "http://user:pa55word@127.0.0.1:" + std::to_string(closed_port) + "/p?key=SECRET";
  EXPECT_EQ(code_of([&] { client.send({.url = url}); }, &message), "transport");
  EXPECT_THAT(message, HasSubstr("http://127.0.0.1:" + std::to_string(closed_port) + "/p"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("pa55word")));
}

TEST(HttpClient, PolicyRefusesLoopbackBeforeAndAtConnectTime) {
  std::atomic<int> hits{0};
  LocalServer server([&](httplib::Server& s) {
    s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("ok", "text/plain");
    });
  });
  std::string message;

  // The check before sending sees the literal loopback address.
  HttpClient strict(loopback_options(SsrfPolicy::Strict));
  EXPECT_EQ(code_of([&] { strict.send({.url = server.url("/")}); }, &message), "blocked");
  EXPECT_EQ(message, "SSRF policy Strict blocked 127.0.0.1 (Loopback)");

  // The check before sending is told "localhost" is public (a DNS answer that changes
  // between check and connect); the connection itself goes to loopback and is refused.
  ClientOptions rebinding = loopback_options(SsrfPolicy::Strict);
  rebinding.resolver = [](const std::string&, std::uint16_t) {
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  };
  HttpClient rebound(rebinding);
  const std::string local_name_url = "http://localhost:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(code_of([&] { rebound.send({.url = local_name_url}); }, &message), "blocked");
  EXPECT_THAT(message, HasSubstr("SSRF policy Strict blocked localhost \u2192 "));
  EXPECT_THAT(message, HasSubstr("(Loopback)"));
  EXPECT_EQ(hits.load(), 0);

  // The same holds for the connection of a redirect hop: the trusted first server sends
  // the client to the rebinding name.
  LocalServer bouncer([&](httplib::Server& s) {
    s.Get("/bounce", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(local_name_url); });
  });
  rebinding.trusted_hosts = {"127.0.0.1"};
  HttpClient trusts_bouncer(rebinding);
  EXPECT_EQ(code_of([&] { trusts_bouncer.send({.url = bouncer.url("/bounce"), .follow_redirects = true}); },
                    &message),
            "blocked");
  EXPECT_THAT(message, HasSubstr("SSRF policy Strict blocked localhost \u2192 "));
  EXPECT_EQ(hits.load(), 0);

  // A trusted host is admitted at connect time too.
  rebinding.trusted_hosts = {"localhost"};
  HttpClient trusting(rebinding);
  EXPECT_EQ(trusting.send({.url = local_name_url}).body, "ok");
  EXPECT_EQ(hits.load(), 1);

  HttpClient permissive(loopback_options(SsrfPolicy::Default));
  EXPECT_EQ(code_of([&] { permissive.send({.url = "ftp://127.0.0.1/"}); }, &message), "blocked");
  EXPECT_EQ(message, "Blocked URL scheme: ftp");
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndJudgedPerHop) {
  std::mutex m;
  std::vector<std::string> seen_auth;  // guarded by m
  LocalServer other([&](httplib::Server& s) {
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      seen_auth.push_back(req.get_header_value("Authorization"));
      res.set_content("landed", "text/plain");
    });
  });
  LocalServer server([&](httplib::Server& s) {
    s.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    s.Get("/to-private", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://10.0.0.1/admin", 307);
    });
    s.Get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url("/landing"));
    });
    s.Get("/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("final?x=1"); });
    s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " final " + req.get_param_value("x"), "text/plain");
    });
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/final", 303);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  });
  HttpClient client(loopback_options(SsrfPolicy::Default));
  std::string message;

  // Not asked: the redirect is the response.
  const Response raw = client.send({.url = server.url("/to-metadata")});
  EXPECT_EQ(raw.status, 302);
  EXPECT_EQ(raw.header("Location"), "http://169.254.169.254/latest/meta-data/");

  struct Case {
    const char* path;
    const char* code;
    const char* message_part;
  };
  const Case refused[] = {
      {"/to-metadata", "blocked", "SSRF policy Default blocked 169.254.169.254 (Metadata)"},
      {"/to-private", "blocked", "SSRF policy Default blocked 10.0.0.1 (Private)"},
      {"/loop", "redirect", "too many redirects"},
      {"/no-location", "redirect", "without a Location header"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(code_of([&] { client.send({.url = server.url(c.path), .follow_redirects = true}); }, &message), c.code);
    EXPECT_THAT(message, HasSubstr(c.message_part));
  }

  const Response relative = client.send({.url = server.url("/relative"), .follow_redirects = true});
  EXPECT_EQ(relative.body, "GET final 1");
  EXPECT_EQ(relative.redirect_count, 1);
  EXPECT_EQ(relative.url, server.url("/final?x=1"));

  Request post{.method = "POST", .url = server.url("/see-other"), .body = "data", .follow_redirects = true};
  EXPECT_EQ(client.send(post).body, "GET final ");

  // Another port is another origin: the credentials stay behind.
  Request with_auth{.url = server.url("/to-other"), .headers = {{"Authorization", "Bearer s3cret"}},
                    .follow_redirects = true};
  EXPECT_EQ(client.send(with_auth).body, "landed");
  with_auth.url = other.url("/landing");
  client.send(with_auth);
  std::lock_guard lock(m);
  EXPECT_EQ(seen_auth, (std::vector<std::string>{"", "Bearer s3cret"}));
}

TEST(CredentialHeader, NamesCredentialsWithoutCatchingOrdinaryHeaders) {
  const char* credentials[] = {"Authorization",  "authorization", "Proxy-Authorization", "COOKIE",
                               "x-api-key",      "X-API-Key",     "api-key",             "X-Goog-Api-Key",
                               "X-Auth-Token",   "x-access-token", "X-Amz-Security-Token"};
  for (const char* name : credentials) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_credential_header(name));
  }
  const char* ordinary[] = {"Accept",       "Content-Type", "X-Marker",      "X-Api-Key-Id", "api-keys",
                            "X-Token-Count", "Set-Cookie2", "Authorization2", "User-Agent",  ""};
  for (const char* name : ordinary) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_credential_header(name));
  }
}

// What a recording server saw of one request.
struct Received {
  std::string method;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

TEST(HttpClient, CrossOriginRedirectDropsCredentialsAndBody) {
  std::mutex m;
  std::vector<Received> landed;  // guarded by m
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    Received r{.method = req.method, .body = req.body};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = value;
    }
    std::lock_guard lock(m);
    landed.push_back(std::move(r));
    res.set_content("landed", "text/plain");
  };
  // Another port is another origin.
  LocalServer other([&](httplib::Server& s) {
    s.Get("/landing", record);
    s.Post("/landing", record);
  });
  const auto bounce = [&](const httplib::Request& req, httplib::Response& res) {
    const int status = std::stoi(req.matches[1]);
    res.set_redirect(req.matches[2] == "same" ? "/landing" : other.url("/landing"), status);
  };
  LocalServer origin([&](httplib::Server& s) {
    s.Get("/landing", record);
    s.Post("/landing", record);
    s.Get(R"(/go/(\d+)/(same|cross))", bounce);
    s.Post(R"(/go/(\d+)/(same|cross))", bounce);
  });
  const std::vector<Header> credentials = {
      {"Authorization", "Bearer s3cret"}, {"Proxy-Authorization", "Basic cHJveHk="},
      {"Cookie", "session=c00kie"},       {"x-api-key", "key-1"},
      {"api-key", "key-2"},               {"X-Goog-Api-Key", "key-3"},
      {"X-Auth-Token", "token-1"},
  };
  std::vector<Header> headers = credentials;
  headers.push_back({"X-Marker", "kept"});

  struct Case {
    const char* method;
    const char* path;
    const char* landed_method;
    bool keeps_body;
    bool keeps_credentials;
  };
  const Case cases[] = {
      {"GET", "/go/302/cross", "GET", false, false},
      {"GET", "/go/302/same", "GET", false, true},
      {"POST", "/go/307/cross", "POST", false, false},
      {"POST", "/go/307/same", "POST", true, true},
      {"POST", "/go/308/cross", "POST", false, false},
      {"POST", "/go/308/same", "POST", true, true},
      {"POST", "/go/303/cross", "GET", false, false},
      {"POST", "/go/302/same", "GET", false, true},
  };
  HttpClient client(loopback_options());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.path);
    const std::string body = std::string(c.method) == "POST" ? "secret payload" : "";
    const Response res = client.send({.method = c.method, .url = origin.url(c.path), .headers = headers,
                                      .body = body, .follow_redirects = true});
    EXPECT_EQ(res.body, "landed");
    EXPECT_EQ(res.redirect_count, 1);
    Received got;
    {
      std::lock_guard lock(m);
      ASSERT_FALSE(landed.empty());
      got = landed.back();
      landed.clear();
    }
    EXPECT_EQ(got.method, c.landed_method);
    EXPECT_EQ(got.body, c.keeps_body ? body : "");
    EXPECT_EQ(got.headers["x-marker"], "kept") << "ordinary headers follow every redirect";
    for (const Header& h : credentials) {
      SCOPED_TRACE(h.name);
      std::string lower = h.name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (c.keeps_credentials) {
        EXPECT_EQ(got.headers[lower], h.value);
      } else {
        EXPECT_EQ(got.headers.count(lower), 0u) << "sent to the other origin: " << got.headers[lower];
      }
    }
  }
}

TEST(HttpClient, StreamsChunksAndBoundsTheBody) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 3 * 4) {
          sink.done();
          return true;
        }
        return sink.write("abcd", 4);
      });
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/net/greeting.txt.gz", std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bytes.str(), "application/octet-stream");
    });
  });
  HttpClient client(loopback_options());

  std::string streamed;
  int chunks = 0;
  const Response res = client.send({.url = server.url("/chunks"), .on_body = [&](std::string_view chunk) {
                                      streamed += chunk;
                                      ++chunks;
                                    }});
  EXPECT_EQ(streamed, "abcdabcdabcd");
  EXPECT_GE(chunks, 1);
  EXPECT_TRUE(res.body.empty());

  const Response bounded = client.send({.url = server.url("/big"), .max_body_bytes = 10});
  EXPECT_EQ(bounded.body, std::string(10, 'x'));
  EXPECT_TRUE(bounded.body_truncated);

  const Response exact = client.send({.url = server.url("/chunks"), .max_body_bytes = 12});
  EXPECT_EQ(exact.body, "abcdabcdabcd");
  EXPECT_FALSE(exact.body_truncated);

  EXPECT_EQ(client.send({.url = server.url("/gzip")}).body, "compressed greeting: hello from a gzip body\n");

  std::string message;
  EXPECT_EQ(code_of([&] {
              client.send({.url = server.url("/chunks"),
                           .on_body = [](std::string_view) { throw std::runtime_error("consumer broke"); }});
            }),
            "callback");
}

// A response that sends one chunk and then never finishes, until the test ends.
class EndlessServer {
 public:
  EndlessServer()
      : server_([this](httplib::Server& s) {
          s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t offset, httplib::DataSink& sink) {
              if (offset == 0) return sink.write("data: first\n\n", 13);
              std::unique_lock lock(m_);
              // Wakes when the test ends; the deadline only lets it notice a closed client.
              changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return finished_; });
              return !finished_ && sink.is_writable();
            });
          });
        }) {}
  ~EndlessServer() {
    {
      std::lock_guard lock(m_);
      finished_ = true;
    }
    changed_.notify_all();
  }
  std::string url() const { return server_.url("/endless"); }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  bool finished_ = false;  // guarded by m_
  LocalServer server_;     // last: stopped before the fields its handler uses
};

TEST(HttpClient, StopTokenEndsANeverFinishingResponsePromptly) {
  EndlessServer server;
  HttpClient client(loopback_options());
  std::stop_source stop;
  std::promise<void> first_chunk;
  bool got_first = false;

  auto sending = std::async(std::launch::async, [&] {
    return code_of([&] {
      client.send({.url = server.url(), .on_body = [&](std::string_view) {
                     if (!got_first) first_chunk.set_value();
                     got_first = true;
                   },
                   .stop = stop.get_token()});
    });
  });
  ASSERT_EQ(first_chunk.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "transfer ignored the stop";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_EQ(sending.get(), "cancelled");
}

TEST(HttpClient, TimeOutEndsANeverFinishingResponse) {
  EndlessServer server;
  HttpClient client(loopback_options());
  std::string message;
  EXPECT_EQ(code_of([&] { client.send({.url = server.url(), .timeout = std::chrono::milliseconds(300)}); },
                    &message),
            "timeout");
}

TEST(HttpClient, UsesTheConfiguredProxyForTheTarget) {
  std::mutex m;
  std::string requested;  // guarded by m
  LocalServer proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      requested = req.target;
      res.set_content("via proxy", "text/plain");
    });
  });
  ClientOptions options;
  options.policy = SsrfPolicy::Strict;
  options.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The target's name is judged by the check before sending (as public here); the
  // connection goes to the configured proxy, which the policy does not judge.
  options.resolver = [](const std::string&, std::uint16_t) {
    return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
  };
  HttpClient client(options);
  EXPECT_EQ(client.send({.url = "http://upstream.test/page"}).body, "via proxy");
  std::lock_guard lock(m);
  EXPECT_EQ(requested, "http://upstream.test/page");
}


// A plain-HTTP proxy on 127.0.0.1 that counts the connections it accepts and records each
// request line. Answers a target ending in "/bounce" with a redirect to
// http://intranet.test/, everything else with "via proxy". Serves one request per
// connection on its own thread; every wait has a deadline, so a broken client cannot hold
// it.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not open the recording proxy");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_and_count_connections();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops serving and returns every connection made so far, including those the kernel
  // completed that the loop had not accepted yet.
  int stop_and_count_connections() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
    }
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      ++connections_;
      ::close(conn);
    }
    return connections_;
  }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++connections_;
      std::string head;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        char buf[1024];
        const ssize_t got = ::read(conn, buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, static_cast<std::size_t>(got));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(m_);
        lines_.push_back(line);
      }
      const std::string answer =
          line.find("/bounce ") != std::string::npos
              ? "HTTP/1.1 302 Found\r\nLocation: http://intranet.test/\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
      [[maybe_unused]] const ssize_t sent = ::write(conn, answer.data(), answer.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> lines_;  // guarded by m_
  std::thread thread_;              // last: started once the fields above exist
};

TEST(HttpClient, ProxyPathRefusesTargetsThePolicyRefusesBeforeConnecting) {
  // The names a test resolver knows; the real resolver answers "localhost".
  const ssrf::Resolver resolver = [](const std::string& host, std::uint16_t port) {
    if (host == "upstream.test") return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
    if (host == "intranet.test") return std::vector<IpAddress>{*IpAddress::parse("10.0.0.5")};
    if (host == "metadata.test") return std::vector<IpAddress>{*IpAddress::parse("169.254.169.254")};
    if (host == "mixed.test") {
      return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34"), *IpAddress::parse("192.168.1.7")};
    }
    return ssrf::system_resolve(host, port);
  };
  struct Case {
    const char* url;
    SsrfPolicy policy;
    std::vector<std::string> trusted;
    const char* expected;  // the error code, or the body when the proxy is reached
  };
  const Case cases[] = {
      {"http://intranet.test/", SsrfPolicy::Default, {}, "blocked"},
      {"http://mixed.test/", SsrfPolicy::Default, {}, "blocked"},  // one private answer is enough
      {"http://192.168.1.10/", SsrfPolicy::Default, {}, "blocked"},
      {"http://localhost/", SsrfPolicy::Strict, {}, "blocked"},    // the system resolver's answer
      {"http://metadata.test/", SsrfPolicy::AllowPrivate, {}, "blocked"},
      {"http://upstream.test/bounce", SsrfPolicy::Default, {}, "blocked"},  // the redirect hop
      // What the policy and its trusted hosts admit does go through the proxy.
      {"http://intranet.test/", SsrfPolicy::AllowPrivate, {}, "via proxy"},
      {"http://intranet.test/", SsrfPolicy::Strict, {"intranet.test"}, "via proxy"},
      {"http://upstream.test/page", SsrfPolicy::Strict, {}, "via proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.url << " " << ssrf::to_string(c.policy));
    RecordingProxy proxy;
    ClientOptions options{.policy = c.policy, .trusted_hosts = c.trusted, .resolver = resolver, .proxy = proxy.url()};
    HttpClient client(options);
    const Request request{.url = c.url, .timeout = std::chrono::seconds(10), .follow_redirects = true};
    const bool reaches_proxy = std::string(c.expected) == "via proxy";
    if (reaches_proxy) {
      EXPECT_EQ(client.send(request).body, "via proxy");
      EXPECT_THAT(proxy.request_lines(), ::testing::ElementsAre(HasSubstr(c.url)));
      EXPECT_EQ(proxy.stop_and_count_connections(), 1);
      continue;
    }
    std::string message;
    EXPECT_EQ(code_of([&] { client.send(request); }, &message), c.expected);
    EXPECT_THAT(message, HasSubstr("SSRF policy"));
    // A redirect's first hop reaches the proxy; the refused target never does.
    const int expected_connections = std::string(c.url).ends_with("/bounce") ? 1 : 0;
    EXPECT_EQ(proxy.stop_and_count_connections(), expected_connections);
    for (const std::string& line : proxy.request_lines()) EXPECT_THAT(line, HasSubstr("/bounce"));
  }
}

}  // namespace
}  // namespace ov::http
