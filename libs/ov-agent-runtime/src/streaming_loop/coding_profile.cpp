#include "ov/agent_runtime/streaming_loop/coding_profile.hpp"

#include <cstddef>
#include <span>

#include "ov/base/unicode_text.hpp"

namespace ov::agent_runtime::streaming_loop {
namespace {

// The keyword lists decide the classification: order and spelling are fixed. Spaces inside
// an entry are significant (" pr " must not match "prompt").
constexpr std::string_view kCodingCodingWords[] = {
    "code", "coding", "source", "repo", "commit", "branch", "diff", "pull request", " pr ", "api",
    "frontend", "backend", "function", "class", "module", "crate", "runtime", "parser", "helper",
    "component", "button", "page", "service", "database", "file", "sql", "css", "react", "rust",
    "typescript", "python", "test", "bug", "代码", "编码", "源码", "仓库", "提交", "分支", "接口", "前端", "后端",
    "函数", "模块", "组件", "按钮", "页面", "界面", "服务", "数据库", "文件", "字段", "逻辑", "状态机", "应用", "测试", "改动",
    "改代码",
};
constexpr std::string_view kCodingWorkflowScriptWords[] = {
    "workflow.js", "workflow script", "durable replay", "工作流脚本",
};
constexpr std::string_view kCodingWorkflowWords[] = {
    "workflow", "dynamic workflow", "工作流", "动态工作流",
};
constexpr std::string_view kCodingCodeReviewWords[] = {
    "code review", "检查未提交", "检查我未提交", "代码审查",
};
constexpr std::string_view kCodingReviewWords[] = {
    "review", "复核", "审查", "检查当前改动", "检查更改",
};
constexpr std::string_view kCodingDebugWords[] = {
    "debug", "root cause", "bug", "crash", "stack trace", "regression", "flaky", "failing test",
    "回归",
};
constexpr std::string_view kCodingDiagnoseWords[] = {
    "diagnose", "reproduce", "报错", "失败", "崩溃", "复现", "排查", "定位",
};
constexpr std::string_view kCodingVerifyWords[] = {
    "verify", "verification", "test plan", "what should we run", "测试什么", "收尾检查", "是否完成", "还差什么",
    "验证",
};
constexpr std::string_view kCodingImplementWords[] = {
    "implement", "implementation", "feature", "add ", "build ", "fix ", "refactor", "optimize",
    "实现", "新增", "修复", "优化", "重构", "功能", "改代码", "完成phase", "完成 phase",
};
constexpr std::string_view kCodingGeneralCodingWords[] = {
    "code", "coding", "commit", "branch", "diff", "repo", "代码", "编码", "提交", "分支",
};
constexpr std::string_view kCodingComplexityWords[] = {
    " v2", " v3", " v4", "phase", "multi-step", "cross-module", "cross-crate", "migration",
    "architecture", "end-to-end", "complete implementation", "复杂", "完整", "全面", "跨模块", "跨 crate",
    "迁移", "架构", "端到端", "阶段",
};

bool coding_matches_any(std::string_view text, std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string coding_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t coding_char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

constexpr std::size_t kCodingComplexLength = 240;

constexpr std::string_view kFeatureVerification =
    "select test-first, regression-first, characterization, or direct verification according to risk; do not "
    "default to full suites";
constexpr std::string_view kFeatureSecondLine =
    "Track progress truthfully for multi-step work and preserve unrelated user changes.";
constexpr std::string_view kFeatureThirdLine = "Keep edits scoped and finish with direct verification evidence.";

CodingSessionProfile coding_profile_of(CodingTaskKind kind, bool complex) {
  CodingSessionProfile p;
  p.task_kind = kind;
  switch (kind) {
    case CodingTaskKind::General:
      p.task_flow = "light_coding";
      p.requires_task_truth = true;
      p.recommended_skills = {"ov-coding-common", "ov-verify"};
      p.discipline = {"Inspect existing code before editing.",
                      "Keep the diff narrow and preserve unrelated user changes.",
                      "Explain verification or why it was skipped."};
      p.verification_policy = "use targeted verification that matches the touched surface";
      p.risk_level = "low";
      break;
    case CodingTaskKind::Feature:
      p.requires_task_truth = true;
      p.verification_policy = kFeatureVerification;
      if (complex) {
        p.task_flow = "plan_implement";
        p.requires_plan = true;
        p.recommended_skills = {"ov-coding-common", "ov-coding-plan", "ov-verify"};
        p.discipline = {
            "Ground a concise implementation plan in the current code, then continue when execution is allowed.",
            kFeatureSecondLine, kFeatureThirdLine};
        p.risk_level = "medium";
      } else {
        p.task_flow = "light_coding";
        p.recommended_skills = {"ov-coding-common", "ov-test-strategy", "ov-verify"};
        p.discipline = {
            "The change appears small and direct: inspect the owning path, then implement without plan ceremony.",
            kFeatureSecondLine, kFeatureThirdLine};
        p.risk_level = "low";
      }
      break;
    case CodingTaskKind::Debug:
      p.task_flow = "evidence_debug";
      p.requires_task_truth = true;
      p.recommended_skills = {"ov-debug", "ov-test-strategy", "ov-verify"};
      p.discipline = {"Gather evidence before patching: failing output, logs, stack trace, or a minimal reproduction.",
                      "Patch the smallest credible root cause; avoid broad rewrites before proof.",
                      "State the targeted regression check and whether it ran."};
      p.verification_policy = "reproduce or characterize the failure first; verify with the narrowest regression check";
      p.risk_level = "medium";
      break;
    case CodingTaskKind::Review:
      p.task_flow = "review_only";
      p.recommended_skills = {"ov-code-review", "ov-verify"};
      p.discipline = {"Review-only mode: do not implement fixes unless the user explicitly asks for repair.",
                      "Findings first; prefer no finding over speculative feedback.",
                      "Tie each actionable issue to changed behavior and the smallest useful file/line reference."};
      p.verification_policy =
          "inspect the review target; run only cheap targeted checks if they materially improve confidence";
      p.risk_level = "medium";
      break;
    case CodingTaskKind::Verify:
      p.task_flow = "verify_only";
      p.recommended_skills = {"ov-verify"};
      p.discipline = {"Do not treat weak or indirect evidence as completion.",
                      "Choose checks based on changed behavior and project instructions.",
                      "Ask before full suites unless the repo requires them or the user requested them."};
      p.verification_policy = "map each requirement to direct evidence; run the smallest allowed checks";
      p.risk_level = "low";
      break;
    case CodingTaskKind::WorkflowScript:
      p.task_flow = "workflow_script";
      p.requires_plan = true;
      p.requires_script = true;
      p.requires_task_truth = true;
      p.recommended_skills = {"ov-workflow-script", "ov-multi-agent-coding", "ov-verify"};
      p.discipline = {"Draft scripts as durable host-API orchestration, not raw fs/network/process code.",
                      "Use labels only for display; task updates must use handles and op identity must remain "
                      "runtime-derived.",
                      "Keep repair cycles runtime-controlled with explicit stop conditions."};
      p.verification_policy = "review script gates, replay safety, stop conditions, and targeted validation commands";
      p.risk_level = "high";
      break;
  }
  return p;
}

}  // namespace

std::string_view to_string(CodingTaskKind kind) {
  switch (kind) {
    case CodingTaskKind::General:
      return "general";
    case CodingTaskKind::Feature:
      return "feature";
    case CodingTaskKind::Debug:
      return "debug";
    case CodingTaskKind::Review:
      return "review";
    case CodingTaskKind::Verify:
      return "verify";
    case CodingTaskKind::WorkflowScript:
      return "workflow_script";
  }
  return "general";
}

std::optional<CodingSessionProfile> classify_coding_profile(std::string_view message) {
  if (ov::trim_unicode_space(message).empty()) return std::nullopt;
  const std::string text = coding_ascii_lower(message);
  const auto has = [&](std::span<const std::string_view> words) { return coding_matches_any(text, words); };
  const bool coding = has(kCodingCodingWords);
  if (has(kCodingWorkflowScriptWords) || (has(kCodingWorkflowWords) && coding)) {
    return coding_profile_of(CodingTaskKind::WorkflowScript, false);
  }
  if (has(kCodingCodeReviewWords) || (has(kCodingReviewWords) && coding)) {
    return coding_profile_of(CodingTaskKind::Review, false);
  }
  if (has(kCodingDebugWords) || (has(kCodingDiagnoseWords) && coding)) {
    return coding_profile_of(CodingTaskKind::Debug, false);
  }
  if (has(kCodingVerifyWords) && coding) return coding_profile_of(CodingTaskKind::Verify, false);
  if (has(kCodingImplementWords) && coding) {
    const bool complex = coding_char_count(text) > kCodingComplexLength || has(kCodingComplexityWords);
    return coding_profile_of(CodingTaskKind::Feature, complex);
  }
  if (has(kCodingGeneralCodingWords)) return coding_profile_of(CodingTaskKind::General, false);
  return std::nullopt;
}

std::string render_coding_profile(const CodingSessionProfile& profile) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out =
      "## Coding Session Profile\n\n"
      "This is a per-turn coding policy hint. It does not override user instructions or project AGENTS.md.\n\n";
  out += "- task_kind: ";
  out += to_string(profile.task_kind);
  out += "\n- task_flow: ";
  out += profile.task_flow;
  out += "\n- requires_plan: ";
  out += flag(profile.requires_plan);
  out += "\n- requires_script: ";
  out += flag(profile.requires_script);
  out += "\n- requires_task_truth: ";
  out += flag(profile.requires_task_truth);
  out += "\n- recommended_skills: ";
  for (std::size_t i = 0; i < profile.recommended_skills.size(); ++i) {
    if (i > 0) out += ", ";
    out += profile.recommended_skills[i];
  }
  out += "\n- verification_policy: ";
  out += profile.verification_policy;
  out += "\n- risk_level: ";
  out += profile.risk_level;
  out += "\n- discipline:\n";
  for (const std::string_view line : profile.discipline) {
    out += "  - ";
    out += line;
    out += "\n";
  }
  return out;
}

std::optional<std::string> coding_profile_hint(std::string_view message) {
  const std::optional<CodingSessionProfile> profile = classify_coding_profile(message);
  if (!profile) return std::nullopt;
  return render_coding_profile(*profile);
}

std::string_view coding_profile_message(const std::optional<std::string>& stored_message,
                                        std::string_view call_message) {
  return stored_message ? std::string_view(*stored_message) : call_message;
}

std::optional<std::string> CodingProfileSlot::update_for_turn(const std::optional<std::string>& stored_message,
                                                              std::string_view call_message, bool restricted_view) {
  const std::lock_guard lock(m_);
  if (restricted_view) return hint_;
  hint_ = coding_profile_hint(coding_profile_message(stored_message, call_message));
  return hint_;
}

std::optional<std::string> CodingProfileSlot::hint_for_round(bool restricted_view) const {
  if (restricted_view) return std::nullopt;
  const std::lock_guard lock(m_);
  return hint_;
}

}  // namespace ov::agent_runtime::streaming_loop
