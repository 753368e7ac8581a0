// ov/eval/model_fake/fake_provider.hpp: the zero-cost fake chat-completions provider. An HTTP
// server on 127.0.0.1 (a port the system picks) that speaks the Chat Completions wire format
// on POST /v1/chat/completions, so the smokes can run a product server end to end without
// any model cost. Every reply is a pure function of the request (fake_replies.hpp).
//
//   ov::eval::FakeProvider provider = ov::eval::run_smoke_fake_provider(artifact_json);
//   config.base_url = provider.base_url();   // "http://127.0.0.1:<port>"
//   ...                                       // drive the product server
//   ov::eval::stop_fake_provider(provider);   // also done by the destructor
//
// Modes:
//  - Smoke: streaming requests get the scripted tool-call conversation; non-streaming ones
//    (the product server's one-shot side calls) get fixed auxiliary replies. No credential.
//  - Cache: every request must carry "Bearer " + kFakeProviderApiKey and gets the prompt-cache
//    fixture.
// Refused before either mode looks at the request (plain-text bodies):
//   415 "Expected request with `Content-Type: application/json`" (not application/json nor
//       application/*+json, or missing), 413 "Failed to buffer the request body: length limit
//       exceeded" (over kFakeProviderBodyLimit), 400 "Failed to buffer the request body: ..."
//       (the body could not be read), 400 "Failed to parse the request body as JSON: ...".
// Other paths and methods get cpp-httplib's empty 404.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ov::eval {

enum class FakeProviderMode { Smoke, Cache };

// The largest request body the provider reads.
inline constexpr std::size_t kFakeProviderBodyLimit = 2 * 1024 * 1024;

// A running fake provider. Thread safety: base_url() from any thread; stop from one thread.
// Requests are served concurrently on the server's own threads and share no mutable state,
// so two providers in one process never affect each other.
class FakeProvider {
 public:
  FakeProvider(FakeProvider&&) noexcept;
  FakeProvider& operator=(FakeProvider&&) noexcept;
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;
  ~FakeProvider();  // stops the server when stop_fake_provider did not

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& base_url() const;

 private:
  friend FakeProvider run_fake_provider(std::string artifact_content, FakeProviderMode mode);
  friend void stop_fake_provider(FakeProvider& provider) noexcept;
  struct Impl;
  explicit FakeProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a provider. `artifact_content` is what the smoke script's "write" step writes into
// the result artifact (empty in cache mode). Throws ov::Error "binding fake Provider" (over
// the cause) when the listener cannot be bound; nothing is started then.
FakeProvider run_fake_provider(std::string artifact_content, FakeProviderMode mode);

// run_fake_provider in smoke mode.
FakeProvider run_smoke_fake_provider(std::string artifact_content);

// Stops accepting connections, lets open requests finish and ends the server thread. Never
// fails; a second call does nothing.
void stop_fake_provider(FakeProvider& provider) noexcept;

}  // namespace ov::eval
