// ov/testing/loopback_server.hpp: a cpp-httplib server on 127.0.0.1 with a port the system
// picks, a gate a handler waits behind, and client options for talking to it. Test programs
// that include it link ov_httplib.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ov/base/http_client.hpp"

namespace ov::testing {

// Options of a client that may reach the loopback server: the given address policy, and the
// test environment's proxy variables ignored.
inline http::ClientOptions loopback_options(ssrf::SsrfPolicy policy = ssrf::SsrfPolicy::Default) {
  http::ClientOptions o;
  o.policy = policy;
  o.no_proxy = true;
  return o;
}

// Serves on its own thread from construction to destruction.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    server_.Get("/__ready", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // One answered request proves the accept loop runs; a stop() before that point would
    // be lost and the destructor's join would never return.
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(5);
    probe.set_read_timeout(5);
    const auto answer = probe.Get("/__ready");
    if (!answer || answer->status != 204) ADD_FAILURE() << "loopback test server did not answer";
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Closed until the test opens it; waiters give up after their deadline, so a handler
// held behind it can never keep the server from stopping.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by m_
};

}  // namespace ov::testing
