#include <gtest/gtest.h>

extern "C" {
#include <quickjs.h>
}

#include <cstring>
#include <string>

TEST(QuickJs, EvaluatesAScript) {
  JSRuntime* runtime = JS_NewRuntime();
  ASSERT_NE(runtime, nullptr);
  JSContext* context = JS_NewContext(runtime);
  ASSERT_NE(context, nullptr);
  const char* script = "[1, 2, 3].map(x => x * 2).join(',') + ':' + JSON.stringify({a: 1})";
  JSValue result = JS_Eval(context, script, std::strlen(script), "<test>", JS_EVAL_TYPE_GLOBAL);
  ASSERT_FALSE(JS_IsException(result));
  const char* text = JS_ToCString(context, result);
  EXPECT_EQ(std::string(text), "2,4,6:{\"a\":1}");
  JS_FreeCString(context, text);
  JS_FreeValue(context, result);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
}
