#include "ov/core/compaction/overflow_evidence.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ov::core::compaction {
namespace {

std::exception_ptr wrapped_overflow() {
  try {
    ov::with_context("sending the request", [] { throw LocalPreflightOverflow(20000, 10000); });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(OverflowEvidenceTest, OnlyTypedLocalOverflowIsEvidence) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    ModelFailureClass failure_class;
    OverflowEvidence evidence;
  };
  const Case cases[] = {
      {"typed", std::make_exception_ptr(LocalPreflightOverflow(20000, 10000)), ModelFailureClass::ContextOverflow,
       OverflowEvidence::TypedLocalPreflight},
      {"typed under a context line", wrapped_overflow(), ModelFailureClass::ContextOverflow,
       OverflowEvidence::TypedLocalPreflight},
      {"proxy text", std::make_exception_ptr(ov::Error("request too large according to an untrusted proxy string")),
       ModelFailureClass::Unknown, OverflowEvidence::TextHint},
      {"provider text", std::make_exception_ptr(std::runtime_error("This model's maximum context length is 8192")),
       ModelFailureClass::Unknown, OverflowEvidence::TextHint},
      {"unrelated", std::make_exception_ptr(std::runtime_error("connection reset")), ModelFailureClass::Unknown,
       OverflowEvidence::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const OverflowClassification got = classify_overflow_evidence(e);
      EXPECT_EQ(got.failure_class, c.failure_class);
      EXPECT_EQ(got.evidence, c.evidence);
      EXPECT_FALSE(got.carries_certificate);
    }
  }
  EXPECT_EQ(to_string(ModelFailureClass::CurrentToolGroupOverflow), "CurrentToolGroupOverflow");
  EXPECT_EQ(to_string(ModelFailureClass::Unknown), "Unknown");
}

}  // namespace
}  // namespace ov::core::compaction
