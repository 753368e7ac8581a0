#include "ov/core/evaluation/evaluation_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov::core::evaluation {
namespace {

std::string eval_refusal_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EvalAdmissionRefused& e) {
    EXPECT_EQ(e.code(), "evaluation_admission_refused");
    return e.what();
  }
  return "";
}

TEST(EvaluationContextTest, SessionsOutsideEvaluationAreAdmittedWithNothingToHold) {
  EXPECT_FALSE(evaluation_context_of("eval-ctx-none").has_value());
  EXPECT_FALSE(admit_eval_model_call(std::nullopt).has_value());
  EXPECT_FALSE(admit_eval_model_call(std::string_view("eval-ctx-none")).has_value());
  EXPECT_FALSE(check_eval_model_admission("eval-ctx-none").has_value());
  EXPECT_FALSE(admit_eval_model_automation("eval-ctx-none").holds());
  EXPECT_EQ(end_evaluation_session("eval-ctx-none"), 0u);
  // Ending a session that was never registered does not put it under evaluation.
  EXPECT_FALSE(evaluation_context_of("eval-ctx-none").has_value());
}

TEST(EvaluationContextTest, RegistrationIsVisibleUntilDroppedAndRefusesADuplicate) {
  const EvaluationContext context{.session_id = "eval-ctx-reg", .trial_id = "trial-1", .model_call_budget = 5};
  {
    EvaluationContextRegistration registration = register_evaluation_context(context);
    EXPECT_EQ(evaluation_context_of("eval-ctx-reg"), context);
    try {
      (void)register_evaluation_context(context);
      ADD_FAILURE() << "a second registration of the same session was accepted";
    } catch (const ov::Error& e) {
      EXPECT_STREQ(e.what(), "evaluation context is already registered for session 'eval-ctx-reg'");
    }
    EvaluationContextRegistration moved = std::move(registration);
    registration.reset();  // the moved-from handle owns nothing
    EXPECT_TRUE(evaluation_context_of("eval-ctx-reg").has_value());
  }
  EXPECT_FALSE(evaluation_context_of("eval-ctx-reg").has_value());
  EXPECT_THROW(register_evaluation_context(EvaluationContext{}), ov::Error);
}

TEST(EvaluationContextTest, AdmissionsAreHeldUntilDroppedAndCountAgainstTheBudget) {
  auto registration = register_evaluation_context(
      {.session_id = "eval-ctx-budget", .trial_id = "trial-2", .model_call_budget = 2});
  std::optional<EvalModelAdmission> call = admit_eval_model_call(std::string_view("eval-ctx-budget"));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->holds());
  {
    EvalModelAdmission automation = admit_eval_model_automation("eval-ctx-budget");
    EXPECT_TRUE(automation.holds());
    EXPECT_EQ(check_eval_model_admission("eval-ctx-budget"),
              "evaluation budget exhausted: model call budget of 2 used");
  }
  EXPECT_EQ(eval_refusal_text([] { (void)admit_eval_model_call(std::string_view("eval-ctx-budget")); }),
            "evaluation budget exhausted: model call budget of 2 used");
  // One admission is still held after the automation was dropped.
  EXPECT_EQ(end_evaluation_session("eval-ctx-budget"), 1u);
  call->release();
  EXPECT_FALSE(call->holds());
  EXPECT_EQ(end_evaluation_session("eval-ctx-budget"), 0u);
}

TEST(EvaluationContextTest, RefusalTexts) {
  auto no_trial = register_evaluation_context({.session_id = "eval-ctx-no-trial"});
  auto ended = register_evaluation_context({.session_id = "eval-ctx-ended", .trial_id = "t"});
  EXPECT_EQ(end_evaluation_session("eval-ctx-ended"), 0u);

  struct Case {
    const char* name;
    std::function<void()> admit;
    const char* text;
  };
  const Case cases[] = {
      {"call without trial", [] { (void)admit_eval_model_call(std::string_view("eval-ctx-no-trial")); },
       "evaluation model admission denied: missing trial"},
      {"automation without trial", [] { (void)admit_eval_model_automation("eval-ctx-no-trial"); },
       "evaluation model admission denied: missing trial"},
      {"call after end", [] { (void)admit_eval_model_call(std::string_view("eval-ctx-ended")); },
       "evaluation model admission denied: Session ended before call retention"},
      {"automation after end", [] { (void)admit_eval_model_automation("eval-ctx-ended"); },
       "evaluation model admission denied: Session ended before automation retention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eval_refusal_text(c.admit), c.text);
  }
  EXPECT_EQ(check_eval_model_admission("eval-ctx-ended"),
            "evaluation model admission denied: Session ended before call retention");
}

TEST(EvaluationContextTest, AnAdmissionOutlivingItsRegistrationLeavesTheNextOneAlone) {
  std::optional<EvalModelAdmission> stale;
  {
    auto first = register_evaluation_context({.session_id = "eval-ctx-reuse", .trial_id = "a"});
    stale = admit_eval_model_call(std::string_view("eval-ctx-reuse"));
  }
  auto second = register_evaluation_context({.session_id = "eval-ctx-reuse", .trial_id = "b"});
  auto fresh = admit_eval_model_call(std::string_view("eval-ctx-reuse"));
  stale.reset();  // releases against the first registration: the second keeps its count
  EXPECT_EQ(end_evaluation_session("eval-ctx-reuse"), 1u);
}

TEST(EvaluationContextTest, ConcurrentAdmissionsNeverExceedTheBudget) {
  auto registration = register_evaluation_context(
      {.session_id = "eval-ctx-race", .trial_id = "t", .model_call_budget = 50});
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        try {
          if (admit_eval_model_call(std::string_view("eval-ctx-race"))) ++granted;
        } catch (const EvalAdmissionRefused&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_EQ(end_evaluation_session("eval-ctx-race"), 0u);
}

}  // namespace
}  // namespace ov::core::evaluation
