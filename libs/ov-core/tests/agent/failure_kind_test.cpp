#include "ov/core/agent/failure_kind.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov/base/json.hpp"
#include "ov/core/compaction/overflow_evidence.hpp"

namespace ov::core {
namespace {

TEST(FailureKindTest, StoredValuesAndNamesRoundTrip) {
  struct Case {
    FailureKind kind;
    std::uint8_t stored;
    const char* name;
  };
  const Case cases[] = {
      {FailureKind::ProviderBlocked, 0, "provider_blocked"},
      {FailureKind::RequestContract, 1, "request_contract"},
      {FailureKind::RetryDeferred, 2, "retry_deferred"},
      {FailureKind::EvaluationBudget, 3, "evaluation_budget"},
      {FailureKind::RateLimit, 4, "rate_limit"},
      {FailureKind::Overloaded, 5, "overloaded"},
      {FailureKind::Timeout, 6, "timeout"},
      {FailureKind::Auth, 7, "auth"},
      {FailureKind::Billing, 8, "billing"},
      {FailureKind::ModelNotFound, 9, "model_not_found"},
      {FailureKind::ContextOverflow, 10, "context_overflow"},
      {FailureKind::CurrentToolGroupOverflow, 11, "current_tool_group_overflow"},
      {FailureKind::DispatchUnknown, 12, "dispatch_unknown"},
      {FailureKind::Unknown, 13, "unknown"},
  };
  ASSERT_EQ(std::size(cases), kAllFailureKinds.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::uint8_t>(c.kind), c.stored);
    EXPECT_EQ(kAllFailureKinds[c.stored], c.kind);
    EXPECT_EQ(failure_kind_name(c.kind), c.name);
    EXPECT_EQ(parse_failure_kind(c.name), c.kind);
    EXPECT_EQ(failure_kind_from_byte(c.stored), c.kind);
    EXPECT_EQ(ov::json::dump(nlohmann::json(c.kind)), std::string("\"") + c.name + "\"");
    EXPECT_EQ(nlohmann::json(c.name).get<FailureKind>(), c.kind);
    EXPECT_EQ(nlohmann::ordered_json(c.name).get<FailureKind>(), c.kind);
  }
}

TEST(FailureKindTest, RefusesUnknownNamesAndBytes) {
  for (const char* text : {"Unknown", "rate-limit", "", "auth ", "RATE_LIMIT"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_failure_kind(text), std::nullopt);
  }
  EXPECT_EQ(failure_kind_from_byte(14), std::nullopt);
  EXPECT_EQ(failure_kind_from_byte(255), std::nullopt);
  EXPECT_EQ(failure_kind_name(static_cast<FailureKind>(200)), "unknown");
  try {
    (void)nlohmann::json("rate-limit").get<FailureKind>();
    FAIL() << "no error";
  } catch (const ov::json::JsonError& e) {
    EXPECT_STREQ(e.what(), "unknown failure kind `rate-limit`");
  }
  EXPECT_THROW((void)nlohmann::json(4).get<FailureKind>(), ov::json::JsonError);
}

TEST(FailureKindTest, TransientAndRotatingGroups) {
  for (const FailureKind kind : kAllFailureKinds) {
    SCOPED_TRACE(failure_kind_name(kind));
    const bool transient =
        kind == FailureKind::RateLimit || kind == FailureKind::Overloaded || kind == FailureKind::Timeout;
    const bool rotates = kind == FailureKind::RateLimit || kind == FailureKind::Overloaded ||
                         kind == FailureKind::Auth || kind == FailureKind::Billing;
    EXPECT_EQ(is_transient_failure(kind), transient);
    EXPECT_EQ(failure_rotates_auth_profile(kind), rotates);
  }
}

TEST(FailureKindTest, CompactionClassifiesIntoTheSameKinds) {
  const auto c = compaction::classify_overflow_evidence(compaction::LocalPreflightOverflow(2, 1));
  const FailureKind kind = c.failure_class;  // one enum, no conversion
  EXPECT_EQ(failure_kind_name(kind), "context_overflow");
}

}  // namespace
}  // namespace ov::core
