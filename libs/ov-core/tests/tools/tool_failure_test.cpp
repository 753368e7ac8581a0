#include "ov/core/tools/tool_failure.hpp"

#include <gtest/gtest.h>

namespace ov::core::tools {
namespace {

TEST(ToolFailureTest, InterruptedCallsWarnOfSideEffects) {
  EXPECT_EQ(tool_failure_side_effect_note({ToolFailureClass::InterruptedWhileRunning, "cancelled by user"}),
            "Tool error: cancelled by user. Any side effects already in progress may have completed and cannot be "
            "assumed to be rolled back. STOP what you are doing and wait for the user to tell you how to proceed.");
  EXPECT_EQ(tool_failure_side_effect_note({ToolFailureClass::NotExecuted, "denied"}),
            "Tool error: denied. The tool did not execute and no side effects occurred. STOP what you are doing "
            "and wait for the user to tell you how to proceed.");
}

}  // namespace
}  // namespace ov::core::tools
