#include "ov/core/failover/failure_classification.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/http_client.hpp"
#include "ov/core/agent/dispatch_guard.hpp"
#include "ov/core/agent/provider_failover.hpp"
#include "ov/core/agent/streaming_adapter.hpp"
#include "ov/core/evaluation/evaluation_context.hpp"
#include "ov/core/failover/provider_api_error.hpp"
#include "ov/testing/loopback_server.hpp"

namespace ov::core::failover {
namespace {

using JsonValue = nlohmann::json;

std::optional<ContextOverflowEvidence> structured(std::optional<std::uint16_t> status, std::optional<std::string> code,
                                                  std::optional<std::string> type,
                                                  std::optional<std::string> pattern,
                                                  std::string provider = "OpenAI Chat") {
  return ContextOverflowEvidence(StructuredProviderEvidence{.provider = std::move(provider),
                                                            .status = status,
                                                            .code = std::move(code),
                                                            .error_type = std::move(type),
                                                            .message_pattern = std::move(pattern)});
}

std::optional<ContextOverflowEvidence> hint(std::string pattern) {
  return ContextOverflowEvidence(TextHintEvidence{std::move(pattern)});
}

std::string evidence_text(const std::optional<ContextOverflowEvidence>& evidence) {
  if (!evidence) return "none";
  if (const auto* s = std::get_if<StructuredProviderEvidence>(&*evidence)) {
    return "structured(" + s->provider + "," + (s->status ? std::to_string(*s->status) : "-") + "," +
           s->code.value_or("-") + "," + s->error_type.value_or("-") + "," + s->message_pattern.value_or("-") + ")";
  }
  if (const auto* h = std::get_if<TextHintEvidence>(&*evidence)) return "hint(" + h->pattern + ")";
  return "local";
}

// Provider error bodies as the providers send them, through the record's body reader.
TEST(FailureClassification, ProviderErrorBodiesGiveTheirKindAndEvidence) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    ProviderFailureKind kind;
    std::optional<ContextOverflowEvidence> evidence;
  };
  const std::string gpt_overflow =
      "This model's maximum context length is 128000 tokens. However, your messages resulted in 130412 tokens. "
      "Please reduce the length of the messages.";
  const std::vector<Case> cases = {
      {"chat completions overflow code", 400,
       JsonValue{{"error",
                  {{"message", gpt_overflow},
                   {"type", "invalid_request_error"},
                   {"param", "messages"},
                   {"code", "context_length_exceeded"}}}}
           .dump(),
       ProviderFailureKind::ContextOverflow,
       structured(400, "context_length_exceeded", "invalid_request_error",
                  "maximum context length with input token count")},
      {"messages api prompt too long", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210443 tokens > 200000 maximum"}})",
       ProviderFailureKind::ContextOverflow, structured(400, std::nullopt, "invalid_request_error", "prompt is too long")},
      {"same words on a 500 are only a hint", 500,
       R"({"type":"error","error":{"type":"api_error","message":"prompt is too long"}})", ProviderFailureKind::Overloaded,
       hint("prompt is too long")},
      {"overflow code wins whatever the status", 500,
       R"({"error":{"code":"context_length_exceeded","message":"internal"}})", ProviderFailureKind::ContextOverflow,
       structured(500, "context_length_exceeded", std::nullopt, std::nullopt)},
      {"overflow in the type field", 429, R"({"error":{"type":"prompt_too_long","message":"too many tokens"}})",
       ProviderFailureKind::ContextOverflow, structured(429, std::nullopt, "prompt_too_long", std::nullopt)},
      {"bad request type and 413 open the gate", 413,
       R"({"error":{"type":"Bad_Request ","message":"Input is too long for this model."}})",
       ProviderFailureKind::ContextOverflow,
       structured(413, std::nullopt, "Bad_Request ", "input is too long for this model")},
      {"gate closed: phrase under another type is a hint", 400,
       R"({"object":"error","message":"This model's maximum context length is 32768 tokens. However, you requested 40000 tokens (39000 in the messages, 1000 in the completion).","type":"BadRequestError","param":null,"code":400})",
       ProviderFailureKind::Unknown, hint("maximum context length")},
      {"gate closed on 404 even with the phrase", 404,
       R"({"error":{"type":"invalid_request_error","message":"context window exceeded"}})",
       ProviderFailureKind::ModelNotFound, hint("context window exceeded")},
      {"request too large is no overflow code", 413,
       R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})",
       ProviderFailureKind::Unknown, std::nullopt},
      {"rate limit", 429,
       R"({"error":{"message":"Rate limit reached for gpt-4o on tokens per min (TPM): Limit 30000, Used 29000.","type":"tokens","param":null,"code":"rate_limit_exceeded"}})",
       ProviderFailureKind::RateLimit, std::nullopt},
      {"quota on a 429 is a rate limit", 429,
       R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","param":null,"code":"insufficient_quota"}})",
       ProviderFailureKind::RateLimit, std::nullopt},
      {"quota without a status word", 400,
       R"({"error":{"message":"You exceeded your current quota.","type":"insufficient_quota"}})",
       ProviderFailureKind::Billing, std::nullopt},
      {"credits", 402, R"({"error":{"message":"Insufficient credits","code":402}})", ProviderFailureKind::Billing,
       std::nullopt},
      {"bad key", 401,
       R"({"error":{"message":"Incorrect API key provided: sk-abc***.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       ProviderFailureKind::Auth, std::nullopt},
      {"not permitted", 403, R"({"error":{"type":"permission_error","message":"Not allowed"}})",
       ProviderFailureKind::Auth, std::nullopt},
      {"unknown model", 404,
       R"({"error":{"message":"The model `gpt-9` does not exist or you do not have access to it.","type":"invalid_request_error","code":"model_not_found"}})",
       ProviderFailureKind::ModelNotFound, std::nullopt},
      {"overloaded 529", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ProviderFailureKind::Overloaded, std::nullopt},
      {"529 with a silent message still overloaded", 529, R"({"error":{"message":"x"}})",
       ProviderFailureKind::Overloaded, std::nullopt},
      {"html from a gateway", 502, "<html><body>Bad Gateway</body></html>", ProviderFailureKind::Overloaded,
       std::nullopt},
      {"request timeout", 408, R"({"error":{"message":"Request timed out."}})", ProviderFailureKind::Timeout,
       std::nullopt},
      {"policy block", 400,
       R"({"error":{"code":"misalignment_policy_violation","message":"prompt is too long","type":"invalid_request_error"}})",
       ProviderFailureKind::ProviderBlocked, std::nullopt},
      {"policy word only in the message", 400,
       R"({"error":{"message":"misalignment_policy_violation","type":"invalid_request_error"}})",
       ProviderFailureKind::Unknown, std::nullopt},
      {"thinking signature", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"messages.1.content.0: Invalid `signature` in `thinking` block"}})",
       ProviderFailureKind::RequestContract, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderApiError error(classify_provider_error_body("OpenAI Chat", c.status, c.body));
    const ProviderFailureClassification got = classify_provider_failure(error);
    EXPECT_EQ(got.kind, c.kind) << failure_kind_name(got.kind);
    EXPECT_EQ(got.evidence, c.evidence) << evidence_text(got.evidence);
    // The error's own kind (what the fail-over executor reads) agrees with the classifier.
    EXPECT_EQ(error.kind(), c.kind);
  }
}

TEST(FailureClassification, StreamErrorsRelyOnTheTransportFlag) {
  struct Case {
    const char* name;
    ProviderApiError::Fields fields;
    ProviderFailureKind kind;
    std::optional<ContextOverflowEvidence> evidence;
  };
  const std::vector<Case> cases = {
      {"overflow phrase under an invalid-request type",
       provider_stream_error("Codex", std::nullopt, "invalid_request_error",
                             "Your input exceeds the context window of this model.", "Codex stream failed"),
       ProviderFailureKind::ContextOverflow,
       structured(std::nullopt, std::nullopt, "invalid_request_error", "exceeds the context window", "Codex")},
      {"overflow code", provider_stream_error("Codex", "context_length_exceeded", std::nullopt, std::nullopt, "x"),
       ProviderFailureKind::ContextOverflow,
       structured(std::nullopt, "context_length_exceeded", std::nullopt, std::nullopt, "Codex")},
      {"phrase under a server error is a hint",
       provider_stream_error("OpenAI Chat", std::nullopt, "server_error", "prompt is too long",
                             "OpenAI Chat stream error"),
       ProviderFailureKind::Unknown, hint("prompt is too long")},
      {"rate limit in the display", provider_stream_error("OpenAI Chat", std::nullopt, std::nullopt, "Rate limit hit",
                                                          "Rate limit hit"),
       ProviderFailureKind::RateLimit, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderFailureClassification got = classify_provider_failure(ProviderApiError(c.fields));
    EXPECT_EQ(got.kind, c.kind) << failure_kind_name(got.kind);
    EXPECT_EQ(got.evidence, c.evidence) << evidence_text(got.evidence);
  }
}

std::exception_ptr thrown_in_context(const std::function<void()>& thrower) {
  try {
    ov::with_context("round 3 failed", [&] { ov::with_context("streaming the reply", thrower); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FailureClassification, TypedErrorsDecideBeforeTheText) {
  compaction::PreflightCapacityProof proof;
  proof.provider = compaction::ProviderKind::OpenAiChat;
  proof.model = "gpt-4o";
  proof.request_shape = compaction::RequestShape::OpenAiChat;
  proof.tokenizer_id = compaction::CounterProfile::O200kBase;
  proof.original_history_fingerprint = "abc";
  proof.original_local_upper_bound = 140000;
  proof.max_input_tokens = 128000;

  struct Case {
    const char* name;
    std::exception_ptr error;
    ProviderFailureKind kind;
    std::optional<ContextOverflowEvidence> evidence;
  };
  const std::vector<Case> cases = {
      {"exhausted fail-over keeps its reason",
       std::make_exception_ptr(FailoverError(ProviderFailureKind::Billing, "exhausted (billing): rate limit 429")),
       ProviderFailureKind::Billing, std::nullopt},
      {"a fail-over that needs compaction is no exhaustion",
       std::make_exception_ptr(FailoverError(ProviderFailureKind::ContextOverflow,
                                             "context overflow → needs compaction",
                                             FailoverError::Variant::NeedsCompaction)),
       ProviderFailureKind::Unknown, std::nullopt},
      {"request contract", std::make_exception_ptr(ProviderRequestContractError("tool_use ids must be unique")),
       ProviderFailureKind::RequestContract, std::nullopt},
      {"dispatch unknown under context lines",
       thrown_in_context([] { throw ProviderDispatchUnknown("connection reset after send"); }),
       ProviderFailureKind::DispatchUnknown, std::nullopt},
      {"current tool group envelope",
       thrown_in_context([] { throw CurrentToolGroupEnvelopeOverflowError(120000, 8000, 128000, 1280); }),
       ProviderFailureKind::CurrentToolGroupOverflow, std::nullopt},
      {"local preflight with its proof",
       thrown_in_context(
           [&] { throw PreflightOverflow(140000, 128000, compaction::CountSource::LocalTokenizer, proof); }),
       ProviderFailureKind::ContextOverflow,
       ContextOverflowEvidence(LocalPreflightEvidence{.capacity_proof = proof,
                                                      .input_tokens = 140000,
                                                      .max_input_tokens = 128000,
                                                      .source = compaction::CountSource::LocalTokenizer})},
      {"an attempt's own kind", std::make_exception_ptr(ProviderCallError(ProviderFailureKind::ModelNotFound, "gone")),
       ProviderFailureKind::ModelNotFound, std::nullopt},
      {"budget refusal", std::make_exception_ptr(evaluation::EvalAdmissionRefused(
                             "evaluation budget exhausted: model call budget of 3 used")),
       ProviderFailureKind::EvaluationBudget, std::nullopt},
      {"admission refusal is a request contract",
       thrown_in_context(
           [] { throw evaluation::EvalAdmissionRefused("evaluation model admission denied: missing trial"); }),
       ProviderFailureKind::RequestContract, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderFailureClassification got = classify_provider_failure(c.error);
    EXPECT_EQ(got.kind, c.kind) << failure_kind_name(got.kind);
    EXPECT_EQ(got.evidence, c.evidence) << evidence_text(got.evidence);
  }
  EXPECT_STREQ(CurrentToolGroupEnvelopeOverflowError(120000, 8000, 128000, 1280).what(),
               "current tool group C0 request does not fit: total_upper=128000, safety=1280, window=128000");
  EXPECT_STREQ(PreflightOverflow(140000, 128000, compaction::CountSource::Heuristic, std::nullopt).what(),
               "maximum context length would be exceeded before provider request: input upper bound 140000 > max "
               "input 128000 (source=heuristic)");
  EXPECT_EQ(CurrentToolGroupEnvelopeOverflowError(UINT64_MAX, 5, 1, 1).total_upper_bound(), UINT64_MAX);
  EXPECT_EQ(classify_provider_failure(std::exception_ptr()), ProviderFailureClassification{});
}

// A context line added around a cause must not hide the cause's status or wording.
TEST(FailureClassification, ContextLinesDoNotHideTheCause) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    ProviderFailureKind kind;
    std::optional<ContextOverflowEvidence> evidence;
  };
  const std::vector<Case> cases = {
      {"provider 500 with an overflow phrase", thrown_in_context([] {
         throw ProviderApiError(classify_provider_error_body("Anthropic", 500,
                                                             R"({"error":{"message":"prompt is too long"}})"));
       }),
       ProviderFailureKind::Overloaded, hint("prompt is too long")},
      {"network failure", thrown_in_context([] { throw ov::Error("error sending request: connection reset by peer"); }),
       ProviderFailureKind::Timeout, std::nullopt},
      {"gateway line", thrown_in_context([] { throw std::runtime_error("HTTP/1.1 503 Service Unavailable"); }),
       ProviderFailureKind::Overloaded, std::nullopt},
      {"overflow hint deep inside",
       thrown_in_context([] { throw ov::Error("upstream said: request too large for this model"); }),
       ProviderFailureKind::Unknown, hint("request too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProviderFailureClassification got = classify_provider_failure(c.error);
    EXPECT_EQ(got.kind, c.kind) << failure_kind_name(got.kind);
    EXPECT_EQ(got.evidence, c.evidence) << evidence_text(got.evidence);
  }
}

TEST(FailureClassification, FreeTextKindsInGroupOrder) {
  struct Case {
    const char* text;
    ProviderFailureKind kind;
  };
  const Case cases[] = {
      {"evaluation budget exhausted: model call budget of 3 used", ProviderFailureKind::EvaluationBudget},
      {"Evaluation model admission denied: Session ended", ProviderFailureKind::RequestContract},
      {"429 Too Many Requests", ProviderFailureKind::RateLimit},
      {"waited 429 ms before giving up", ProviderFailureKind::Unknown},
      {"ThrottlingException: slow down", ProviderFailureKind::RateLimit},
      {"RequestBurstTooFast", ProviderFailureKind::RateLimit},
      {"api 错误: 503", ProviderFailureKind::Overloaded},
      {"The server had an error while processing: An error occurred while processing your request.",
       ProviderFailureKind::Overloaded},
      {"521 Web Server Is Down", ProviderFailureKind::Overloaded},
      {"a 500 ms pause", ProviderFailureKind::Unknown},
      {"timeout after status code 401", ProviderFailureKind::Timeout},
      {"status code 401", ProviderFailureKind::Auth},
      {"error decoding response body: EOF while parsing", ProviderFailureKind::Timeout},
      {"Permission denied for this workspace", ProviderFailureKind::Auth},
      {"status: 429 — quota exceeded", ProviderFailureKind::RateLimit},
      {"QUOTA exceeded", ProviderFailureKind::Billing},
      {"Payment Required", ProviderFailureKind::Billing},
      {"not_found_error: model: claude-9", ProviderFailureKind::ModelNotFound},
      {"ÜBERLASTET: OVERLOADED", ProviderFailureKind::Overloaded},
      {"something odd happened", ProviderFailureKind::Unknown},
      {"", ProviderFailureKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_eval_model_failure(c.text), c.kind) << failure_kind_name(classify_eval_model_failure(c.text));
  }
  // Every kind has its stable name.
  for (const ProviderFailureKind kind : kAllFailureKinds) EXPECT_FALSE(failure_kind_name(kind).empty());
}

TEST(FailureClassification, HttpStatusMentions) {
  struct Case {
    const char* text;
    const char* status;
    bool expected;
  };
  const Case cases[] = {
      {"HTTP 429", "429", true},
      {"http/1.1 503 service unavailable", "503", true},
      {"HTTP/2 502", "502", true},
      {"HTTP429", "429", true},
      {"Status: 500", "500", true},
      {"status code=401", "401", true},
      {"Status Code : 403", "403", true},
      {"response code: 404", "404", true},
      {"OpenAI Chat API error (429): slow down", "429", true},
      {"api error: 500", "500", true},
      {"api 错误: 503", "503", true},
      {"api 错误(503)", "503", true},
      {R"({"status": 404, "message": "x"})", "404", true},
      {"{'status':422}", "422", true},
      {"  429   too   many requests", "429", true},
      {"524 A timeout occurred", "524", true},
      {"first status 400, then status 500", "500", true},
      {"HTTP 503", "500", false},
      {"429 ms", "429", false},
      {"took 500 ms", "500", false},
      {"status 4290", "429", false},
      {"status 429x", "429", false},
      {"xstatus 429", "429", false},
      {"status_code: 429", "429", false},
      {"status 600", "600", false},
      {"error 500", "500", false},
      {"the reason: 429 too many requests", "429", false},
      {"429 slow down", "429", false},
      {"状态status 429", "429", false},
      {"——status 429", "429", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_http_status(c.text, c.status), c.expected);
  }
}

TEST(FailureClassification, OverflowCodesAndPhrases) {
  EXPECT_TRUE(is_context_overflow_code(" Context_Length_Exceeded "));
  EXPECT_TRUE(is_context_overflow_code("input_too_long"));
  EXPECT_FALSE(is_context_overflow_code("context_length"));
  EXPECT_FALSE(is_context_overflow_code(""));
  struct Case {
    const char* lower;
    std::optional<std::string_view> strong;
    std::optional<std::string_view> weak;
  };
  const Case cases[] = {
      {"this model's maximum context length is 8192 tokens. however, your messages resulted in 9000 tokens",
       "maximum context length with input token count", "maximum context length with input token count"},
      {"maximum context length is 8192; 9000 tokens in the messages", "maximum context length with input token count",
       "maximum context length with input token count"},
      {"maximum context length is 8192", std::nullopt, "maximum context length"},
      {"prompt is too long; context window exceeded", "context window exceeded", "context window exceeded"},
      {"your input exceeds the context window", "exceeds the context window", "exceeds the context window"},
      {"hit the token limit", std::nullopt, "token limit"},
      {"max_tokens is too large", std::nullopt, "max_tokens"},
      {"Prompt Is Too Long", std::nullopt, std::nullopt},  // callers lower-case first
      {"all fine", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(match_context_overflow_phrase(c.lower), c.strong);
    EXPECT_EQ(match_context_overflow_hint(c.lower), c.weak);
  }
}

// Whatever bytes a provider or proxy sends, the body reader and the classifier answer.
TEST(FailureClassification, ArbitraryBodiesNeverFailTheClassifier) {
  const std::vector<std::string> seeds = {
      R"({"error":{"message":"prompt is too long","type":"invalid_request_error","code":"context_length_exceeded"}})",
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5",
      "api \xE9\x94\x99\xE8\xAF\xAF: 503 \xFF\xFE status",
  };
  std::mt19937 random(20251217);
  std::size_t classified = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 200; ++round) {
      std::string body = seed;
      const int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits && !body.empty(); ++e) {
        const std::size_t at = random() % body.size();
        switch (random() % 3) {
          case 0:
            body[at] = static_cast<char>(random() % 256);
            break;
          case 1:
            body.erase(at, 1 + random() % 4);
            break;
          default:
            body.insert(at, 1, static_cast<char>(random() % 256));
        }
      }
      const std::uint16_t status = static_cast<std::uint16_t>(100 + random() % 500);
      const ProviderApiError error(classify_provider_error_body("OpenAI Chat", status, body));
      const ProviderFailureClassification got = classify_provider_failure(error);
      ASSERT_LE(static_cast<int>(got.kind), static_cast<int>(ProviderFailureKind::Unknown)) << body;
      ASSERT_EQ(error.kind(), got.kind) << body;
      (void)classify_eval_model_failure(body);
      ++classified;
    }
  }
  EXPECT_EQ(classified, seeds.size() * 200);
}

// The records that real HTTP answers produce, read through the guarded exchange.
TEST(FailureClassification, LoopbackErrorAnswersAreClassified) {
  struct Answer {
    const char* name;
    int status;
    std::string retry_after;
    std::string content_type;
    std::string body;
    ProviderFailureKind kind;
    std::optional<std::uint64_t> retry_after_ms;
    bool overflow_evidence;
  };
  const std::vector<Answer> answers = {
      {"429 with seconds", 429, "20", "application/json",
       R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
       ProviderFailureKind::RateLimit, 20000, false},
      {"503 html with a date in the past", 503, "Sun, 06 Nov 1994 08:49:37 GMT", "text/html",
       "<html>Service Unavailable</html>", ProviderFailureKind::Overloaded, 0, false},
      {"400 overflow", 400, "", "application/json",
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","type":"invalid_request_error","code":"context_length_exceeded"}})",
       ProviderFailureKind::ContextOverflow, std::nullopt, true},
      {"401 bad key", 401, "", "application/json", R"({"error":{"message":"Incorrect API key provided"}})",
       ProviderFailureKind::Auth, std::nullopt, false},
  };
  std::atomic<std::size_t> current{0};
  ov::testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
      const Answer& a = answers[current.load()];
      res.status = a.status;
      if (!a.retry_after.empty()) res.set_header("Retry-After", a.retry_after);
      res.set_content(a.body, a.content_type);
    });
  });
  http::HttpClient client(http::ClientOptions{.policy = ssrf::SsrfPolicy::AllowPrivate, .no_proxy = true});
  const PreparedRequestBody body = make_prepared_body({.request_shape = compaction::RequestShape::OpenAiChat,
                                                       .provider_family = compaction::ProviderKind::OpenAiChat,
                                                       .model_id = "fake-model",
                                                       .round = 0},
                                                      JsonValue{{"model", "fake-model"}, {"stream", true}});
  std::atomic<bool> cancel{false};
  NoopDispatchClaim claim;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    SCOPED_TRACE(a.name);
    current = i;
    std::exception_ptr error;
    try {
      ov::with_context("round 0", [&] {
        DispatchGuard guard(kChatCompletionsDispatchProfile, body, cancel, claim);
        run_guarded_exchange(guard, client,
                             http::Request{.method = "POST",
                                           .url = server.url("/v1/chat/completions"),
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = std::string(body.bytes())},
                             [](DispatchGuard&) -> StreamRoundResult { throw std::logic_error("decoded an error"); });
      });
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    const ProviderFailureClassification got = classify_provider_failure(error);
    EXPECT_EQ(got.kind, a.kind) << failure_kind_name(got.kind);
    const bool structured_evidence =
        got.evidence && std::holds_alternative<StructuredProviderEvidence>(*got.evidence);
    EXPECT_EQ(structured_evidence, a.overflow_evidence) << evidence_text(got.evidence);
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      const auto* api = ov::find_in_chain<ProviderApiError>(e);
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->fields().retry_after_ms, a.retry_after_ms);
      EXPECT_EQ(api->fields().status, a.status);
    }
  }
}

}  // namespace
}  // namespace ov::core::failover
