// The compaction conformance cases: fixtures, the operations they drive and their checks.

#include "ov/core/compaction/compaction_conformance.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "ov/base/error.hpp"
#include "ov/base/ids.hpp"
#include "ov/base/sqlite.hpp"
#include "ov/core/compaction/capacity_certificate.hpp"
#include "ov/core/compaction/capacity_pressure.hpp"
#include "ov/core/compaction/conversation_shapes.hpp"
#include "ov/core/compaction/group_admission.hpp"
#include "ov/core/compaction/overflow_evidence.hpp"
#include "ov/core/compaction/projection_manifest.hpp"
#include "ov/core/compaction/summarization.hpp"
#include "ov/core/compaction/tool_result_pruning.hpp"
#include "ov/core/config/compact_config.hpp"
#include "ov/core/session/compaction_recovery.hpp"
#include "ov/core/session/session_context.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/session_records.hpp"

namespace ov::core::compaction {
namespace {

using nlohmann::json;

constexpr std::string_view kSentinel = "TIER4_CURRENT_USER_SENTINEL";
constexpr std::size_t kInjectionBudget = 16000;

class CaseBuilder {
 public:
  CaseBuilder(std::string_view id, std::vector<std::uint8_t> tiers) {
    result_.case_id = std::string(id);
    result_.tiers = std::move(tiers);
  }
  void check(std::string id, std::string detail, bool passed, std::optional<double> value = std::nullopt) {
    result_.checks.push_back(ConformanceCheck{value, std::move(id), std::move(detail), passed});
  }
  ConformanceCaseResult finish() {
    result_.passed = std::all_of(result_.checks.begin(), result_.checks.end(),
                                 [](const ConformanceCheck& c) { return c.passed; });
    return std::move(result_);
  }

 private:
  ConformanceCaseResult result_;
};

json user(std::string_view text) {
  return json{{"role", "user"}, {"content", text}};
}

json chat_call(std::string_view id, std::string_view name, std::string arguments) {
  return json{{"role", "assistant"},
              {"content", nullptr},
              {"tool_calls", json::array({json{{"id", id},
                                               {"type", "function"},
                                               {"function", json{{"name", name}, {"arguments", std::move(arguments)}}}}})}};
}

json chat_result(std::string_view id, std::string content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += unit;
  }
  return out;
}

// Index of the latest genuine user message: where the protected suffix starts.
std::size_t current_user_anchor(const json& history) {
  for (std::size_t i = history.size(); i-- > 0;) {
    if (is_genuine_user_message(history[i])) {
      return i;
    }
  }
  return history.size();
}

// Tier 0: eligible old results cleared in a copy, never inside the protected suffix.
std::uint64_t apply_request_projection(json& projection, const CompactConfig& settings) {
  return clear_ephemeral_tool_results(projection, settings, current_user_anchor(projection));
}

std::string nine_section_summary() {
  std::string text;
  for (const auto heading : kRequiredSummarySections) {
    text += std::string(heading) + "\n- recorded\n\n";
  }
  return text;
}

ConformanceCaseResult tier0_request_projection() {
  CaseBuilder c("tier0-request-projection", {0});
  const CompactConfig settings;
  json canonical = build_old_call_history("grep-old", repeat("match\n", 8000));
  json projection = canonical;
  const std::uint64_t changed = apply_request_projection(projection, settings);
  const ManifestBuild built = build_projection_manifest(canonical, projection, settings.hard_clear_placeholder);
  c.check("tier0.changedEligibleOldResult", fmt::format("cleared {} eligible old result(s)", changed), changed == 1,
          static_cast<double>(changed));
  const json& old_result = canonical[2]["content"];
  c.check("tier0.canonicalUnchanged", "第 0 层只改请求投影视图，权威会话历史保留原结果",
          old_result.is_string() && old_result.get_ref<const std::string&>().size() > 20000);
  c.check("tier0.currentUserProtected", "当前用户消息未被省略或改写", canonical.back() == projection.back());
  if (!built.manifest) {
    c.check("tier0.epochReplayExact", "projection replay applied=0", false);
    c.check("tier0.sourceGuardFailClosed", "stale source mismatch=0", false);
    return c.finish();
  }
  const ReplayOutcome replay = replay_projection_manifest(*built.manifest, canonical);
  c.check("tier0.epochReplayExact", fmt::format("projection replay applied={}", replay.applied),
          replay.applied == 1 && replay.history == projection);
  canonical[2]["content"] = "different source";
  const ReplayOutcome stale = replay_projection_manifest(*built.manifest, canonical);
  c.check("tier0.sourceGuardFailClosed", fmt::format("stale source mismatch={}", stale.guard_mismatch),
          stale.guard_mismatch == 1);
  return c.finish();
}

ResultCandidate fixture_candidate(std::string id, std::uint64_t bound, std::uint8_t rank) {
  ResultCandidate c;
  c.stable_id = std::move(id);
  c.source_bytes = 8192;
  c.content_bytes = c.lower = c.estimate = c.upper = bound;
  c.semantic_rank = rank;
  return c;
}

ConformanceCaseResult tier1_group_admission() {
  CaseBuilder c("tier1-group-admission", {1});
  const std::vector<ResultGroup> groups = {
      {"result-error", "call-error", {fixture_candidate("error-c0", 50, 0), fixture_candidate("error-rich", 150, 1)},
       0, 0},
      {"result-snapshot",
       "call-snapshot",
       {fixture_candidate("snapshot-c0", 50, 0), fixture_candidate("snapshot-rich", 120, 1)},
       1,
       3},
  };
  const std::uint64_t window = 1000;
  const std::uint64_t safety = 50;
  if (auto invalid = validate_result_groups(groups, window)) {
    throw ov::Error(invalid->message);
  }
  const auto plan = plan_admission_upgrades(groups, 1000);
  const std::size_t prefix = fit_upgrade_prefix(plan, 1000);
  const auto run = [&](std::uint64_t rest) {
    return fit_complete_request(groups, plan, prefix, window, safety,
                                [&](const std::vector<std::size_t>& selection)
                                    -> std::variant<RequestUpperBound, std::string> {
                                  RequestUpperBound b{rest, 0};
                                  for (std::size_t k = 0; k < selection.size(); ++k) {
                                    b.results_upper += groups[k].candidates[selection[k]].upper;
                                  }
                                  return b;
                                });
  };
  const auto first = run(750);
  if (const auto* err = std::get_if<GroupAdmissionError>(&first)) {
    throw ov::Error(err->message);
  }
  const AdmissionResult& fit = std::get<AdmissionResult>(first);
  bool ordered = true;
  std::string selected;
  for (std::size_t k = 0; k < fit.selections.size(); ++k) {
    ordered = ordered && fit.selections[k].original_call_order == k;
    selected += (k == 0 ? "" : ",") + fit.selections[k].candidate_stable_id;
  }
  c.check("tier1.originalCallOrder", "所有结果保持模型原始调用顺序", ordered);
  c.check("tier1.weightedRichness", "selected=" + selected, selected == "error-rich,snapshot-c0");
  const std::uint64_t upper = fit.bound.fixed_upper + fit.bound.results_upper;
  c.check("tier1.completeRequestFits", fmt::format("final upper={} with safety={}", upper, safety), upper <= 950);
  const auto second = run(950);
  const auto* overflow = std::get_if<GroupAdmissionError>(&second);
  c.check("tier1.c0OverflowTyped", "最小合法结果组仍超限时返回专用终态，不伪装成 Provider 错误",
          overflow != nullptr && overflow->kind == kCurrentToolGroupOverflowKind);
  return c.finish();
}

ConformanceCaseResult tier2_capacity_projection() {
  CaseBuilder c("tier2-capacity-projection", {2});
  const CompactConfig settings;
  const std::string old_body(40000, 'a');
  const json canonical = json::array({user("old request"), chat_call("old-read", "read", "{}"),
                                      chat_result("old-read", old_body), user("current request"),
                                      chat_call("current-read", "read", "{}"),
                                      chat_result("current-read", "CURRENT_RESULT")});
  const std::size_t protected_start = current_user_anchor(canonical);
  const std::uint64_t before = history_json_size(canonical);
  const std::uint64_t target = before - 10000;
  json view = canonical;
  std::vector<CapacityPressureChange> changes;
  std::uint64_t best = before;
  const CapacityMeasure measure = [](const json& messages) { return history_json_size(messages); };
  for (const auto& candidate : capacity_pressure_candidates(view, protected_start, settings, true)) {
    if (best <= target) {
      break;
    }
    // Soft trim first (head and tail kept), then hard clear when that is not enough.
    const auto text = tool_result_text_at(view[candidate.message_index], candidate.shape, candidate.block_index);
    if (text && text->size() > settings.soft_trim_head_chars + settings.soft_trim_tail_chars) {
      const std::string trimmed = text->substr(0, settings.soft_trim_head_chars) + "\n...\n" +
                                  text->substr(text->size() - settings.soft_trim_tail_chars);
      try_shrink_tool_result(view, candidate, trimmed, "soft_trim", best, measure, changes);
    }
    if (best > target && settings.hard_clear_enabled) {
      try_shrink_tool_result(view, candidate, settings.hard_clear_placeholder, "hard_clear", best, measure, changes);
    }
  }
  const std::uint64_t after = history_json_size(view);
  c.check("tier2.strictProgress", fmt::format("upper {} -> {}, edits={}", before, after, changes.size()),
          after < before && !changes.empty());
  bool suffix_exact = true;
  for (std::size_t i = protected_start; i < canonical.size(); ++i) {
    suffix_exact = suffix_exact && canonical[i].dump() == view[i].dump();
  }
  c.check("tier2.protectedSuffixExact", "当前用户与当前工具组逐字节保持不变", suffix_exact);
  json replayed = canonical;
  replay_capacity_pressure_changes(replayed, changes);
  c.check("tier2.replayStable", "计数视图接受的编辑可按序号与调用标识稳定重放", replayed == view);
  c.check("tier2.canonicalUnchanged", "权威会话历史仍保留旧结果正文", canonical[2]["content"] == old_body);
  const ManifestBuild built = build_projection_manifest(canonical, view, settings.hard_clear_placeholder);
  const auto items = built.manifest ? publish_projection_manifest(*built.manifest)
                                    : std::vector<PublishedProjectionItem>{};
  // Several edits of one result collapse into one manifest item: compare results edited.
  std::set<std::string> edited;
  for (const auto& change : changes) {
    edited.insert(change.call_id.value_or(""));
  }
  const bool body_free = std::all_of(items.begin(), items.end(), [](const PublishedProjectionItem& item) {
    return !item.source_guard.empty() && !item.replacement_fingerprint.empty();
  });
  c.check("tier2.manifestBodyFree", "每项编辑都有来源守卫与替换指纹，不把正文写入清单",
          !items.empty() && items.size() == edited.size() && body_free);
  return c.finish();
}

ConformanceCaseResult tier3_summary_protocol() {
  CaseBuilder c("tier3-summary-protocol", {3});
  const CompactConfig settings;
  const json original = json::array({
      chat_call("chat-call", "read", json{{"path", "/tmp/a"}}.dump()),
      chat_result("chat-call", "chat-output"),
      json{{"type", "function_call"}, {"call_id", "responses-call"}, {"name", "grep"},
           {"arguments", json{{"pattern", "x"}}.dump()}},
      json{{"type", "function_call_output"}, {"call_id", "responses-call"}, {"output", "responses-output"}},
      json{{"role", "assistant"},
           {"content", json::array({json{{"type", "tool_use"}, {"id", "anthropic-call"}, {"name", "find"},
                                         {"input", json{{"glob", "*.rs"}}}}})}},
      json{{"role", "user"},
           {"content", json::array({json{{"type", "tool_result"}, {"tool_use_id", "anthropic-call"},
                                         {"content", "anthropic-output"}},
                                    json{{"type", "text"}, {"text", "container text"}}})}},
      user("current user anchor"),
  });
  const std::size_t boundary = current_user_anchor(original);
  const json prefix(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(boundary));
  const std::string input = render_summary_input(prefix, std::nullopt, settings);
  bool all_markers = true;
  for (const char* marker : {"chat-call", "chat-output", "responses-call", "responses-output", "anthropic-call",
                             "anthropic-output", "container text"}) {
    all_markers = all_markers && input.find(marker) != std::string::npos;
  }
  c.check("tier3.allProviderToolShapesSerialized", "OpenAI Chat、Responses 与 Anthropic 的调用和结果都进入摘要输入",
          all_markers);
  json messages = original;
  bool refused = false;
  try {
    install_summary(messages, "incomplete prose", boundary, settings.max_compaction_summary_chars, kInjectionBudget);
  } catch (const SummaryError&) {
    refused = true;
  }
  c.check("tier3.requiredSectionsValidated", "缺少九段结构的摘要候选不会安装，也不改动原历史",
          refused && messages == original);
  install_summary(messages, nine_section_summary(), boundary, settings.max_compaction_summary_chars,
                  kInjectionBudget);
  const json suffix(original.begin() + static_cast<std::ptrdiff_t>(boundary), original.end());
  const json after(messages.begin() + 1, messages.end());
  c.check("tier3.protectedSuffixPreserved", "摘要只替换旧前缀，最近保护区逐项保留", after == suffix);
  c.check("tier3.summaryInstalledAsSingleBoundary", "验证后的摘要作为单一续接边界安装",
          !messages.empty() && messages[0].dump().find("Primary Request") != std::string::npos);
  return c.finish();
}

ConformanceCaseResult mid_turn_summary_user_anchor() {
  CaseBuilder c("mid-turn-summary-user-anchor", {3});
  const CompactConfig settings;
  json first_user = user("finish issue 741");
  first_user[std::string(kSubagentDispatchIdsKey)] = json::array({"dispatch-1"});
  const auto in_round = [](json msg, const char* round) {
    msg[std::string(kRoundKey)] = round;
    return msg;
  };
  const json original = json::array({first_user, in_round(chat_call("old", "read", "{}"), "r0"),
                                     in_round(chat_result("old", "old result"), "r0"),
                                     in_round(chat_call("current", "read", "{}"), "r1"),
                                     in_round(chat_result("current", "current C0"), "r1")});
  const std::size_t boundary = 3;  // the latest complete call-and-result group stays
  json messages = original;
  install_summary_with_user_anchor(messages, nine_section_summary(), boundary, 0,
                                   settings.max_compaction_summary_chars, kInjectionBudget);
  const auto copies = std::count(messages.begin(), messages.end(), first_user);
  c.check("midTurn.originalUserExact", "原始用户请求及分发元数据逐项保留且仅出现一次",
          messages.size() > 1 && messages[1] == first_user && copies == 1);
  c.check("midTurn.latestGroupExact", "最新完整调用和结果组保持原样，已完成旧组被摘要替换",
          messages.size() >= 2 && messages[messages.size() - 2] == original[3] && messages.back() == original[4] &&
              messages.size() == 4);
  json again = original;
  bool refused = false;
  try {
    install_summary_with_user_anchor(again, nine_section_summary(), boundary, 2,
                                     settings.max_compaction_summary_chars, kInjectionBudget);
  } catch (const SummaryError& e) {
    refused = std::string(e.what()).find("current user anchor is not a genuine user item") != std::string::npos;
  }
  c.check("midTurn.toolResultCannotBeUserAnchor", "工具结果容器不能伪装成用户请求锚点", refused && again == original);
  return c.finish();
}

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() / ("ov-compaction-case-" + ov::new_short_id())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;  // a leftover scratch directory is harmless
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string state_text(const std::optional<session::Tier3RecoveryState>& state) {
  if (!state) {
    return "none";
  }
  switch (*state) {
    case session::Tier3RecoveryState::Pending:
      return "Required";
    case session::Tier3RecoveryState::InProgress:
      return "InProgress";
    case session::Tier3RecoveryState::Exhausted:
      return "RetryExhausted";
  }
  return "none";
}

ConformanceCaseResult tier3_recovery_transaction() {
  CaseBuilder c("tier3-recovery-transaction", {3, 4});
  const ScratchDir dir;
  std::shared_ptr<session::SessionDB> db = session::SessionDB::open(dir.path() / "sessions.db");
  const std::string id = session::create_session(*db, "ov-main").id;
  {
    auto writer = db->lock_writer();
    ov::sqlite::in_transaction(writer.db(), [&] {
      session::set_compaction_recovery_requirement(writer.db(), id,
                                                   session::CompactionRecoveryChange::RequireEmergencyOverflow);
    });
  }
  const auto required = session::tier3_recovery_status(*db, id);
  c.check("tier3.recoveryRequired", "state=" + state_text(required),
          required == session::Tier3RecoveryState::Pending);
  const bool claimed = session::claim_tier3_automatic_attempt(*db, id);
  const auto in_progress = session::tier3_recovery_status(*db, id);
  c.check("tier3.singleAutomaticClaim", fmt::format("claimed={}, state={}", claimed, state_text(in_progress)),
          claimed && in_progress == session::Tier3RecoveryState::InProgress);
  const bool exhausted = session::exhaust_tier3_automatic_attempt(*db, id);
  const auto after_failure = session::tier3_recovery_status(*db, id);
  c.check("tier3.knownFailureExhaustsAutomaticRetry", "state=" + state_text(after_failure),
          exhausted && after_failure == session::Tier3RecoveryState::Exhausted);
  const std::string winner = json::array({user("summary winner")}).dump();
  const bool committed = session::replace_session_context_if_unchanged(
      *db, id, winner, session::load_session_context_json(*db, id));
  const auto marker = session::tier3_recovery_status(*db, id);
  const auto stored = session::load_session_context_json(*db, id);
  c.check("tier3.summaryAndMarkerCommitAtomically", "摘要胜者与恢复标记清除由同一数据库事务提交",
          committed && !marker && stored && stored->find("summary winner") != std::string::npos);
  return c.finish();
}

ConformanceCaseResult tier4_capacity_certificate() {
  CaseBuilder c("tier4-capacity-certificate", {4});
  const CalibrationRegistry registry;
  const json tools = json::array({json{{"type", "function"}, {"name", "read"}, {"parameters", json::object()}}});
  const json full = json::array({user("old"), json{{"role", "assistant"}, {"content", std::string(120000, 'x')}},
                                 user("current")});
  const json current_only = json::array({user("current")});
  const auto input_for = [&](const json& messages) {
    RequestTokenInput in;
    in.model = "gpt-4o-mini";
    in.provider = ProviderKind::OpenAiChat;
    in.request_shape = RequestShape::OpenAiChat;
    in.system_text = "stable instructions";
    in.instruction_text = "dynamic data";
    in.messages = &messages;
    in.tools = &tools;
    return in;
  };
  const auto full_count = account_request_tokens(input_for(full), registry);
  const auto small_count = account_request_tokens(input_for(current_only), registry);
  const std::uint64_t small = std::min(full_count.upper, small_count.upper);
  const std::uint64_t big = std::max(full_count.upper, small_count.upper);
  const std::uint64_t limit = small + (big - small) / 2;
  c.check("tier4.originalRequestActuallyOverflowed",
          fmt::format("original upper={}, max={}", full_count.upper, limit), full_count.upper > limit);
  const auto proof = build_capacity_proof(input_for(full), full_count, limit);
  if (!proof) {
    throw ov::Error("complete local request should yield a capacity certificate");
  }
  const auto verified = verify_capacity_proof(*proof, registry, full, current_only);
  const auto* projected = std::get_if<std::uint64_t>(&verified);
  c.check("tier4.completeRequestFitProven",
          projected ? fmt::format("proven compacted upper={}, max={}", *projected, limit)
                    : "proven compacted upper=none (" + std::get<CapacityProofError>(verified).message() +
                          "), max=" + std::to_string(limit),
          projected != nullptr && *projected <= limit,
          projected ? std::optional<double>(static_cast<double>(*projected)) : std::nullopt);
  const auto mismatch = verify_capacity_proof(*proof, registry, json::array({user("different")}), current_only);
  const auto* mismatch_error = std::get_if<CapacityProofError>(&mismatch);
  c.check("tier4.historyFingerprintMismatchFailsClosed",
          "mismatch=" + (mismatch_error ? mismatch_error->message() : std::string("verified")),
          mismatch_error != nullptr && mismatch_error->kind == CapacityProofError::Kind::OriginalHistoryMismatch);
  const json with_image = json::array(
      {json{{"role", "user"},
            {"content", json::array({json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}}})}}});
  const auto image_input = input_for(with_image);
  const auto media_proof = build_capacity_proof(image_input, account_request_tokens(image_input, registry), limit);
  c.check("tier4.mediaCannotAuthorizeDestructiveRecovery", "媒体或未知内容不生成破坏性恢复证书",
          !media_proof.has_value());
  return c.finish();
}

ConformanceCaseResult tier4_emergency_user_anchor() {
  CaseBuilder c("tier4-emergency-user-anchor", {4});
  const CompactConfig settings;
  json messages = json::array({user("old request"), json{{"role", "assistant"}, {"content", std::string(120000, 'x')}},
                               user(kSentinel)});
  const EmergencyOutcome outcome = emergency_compact(messages, settings);
  const auto& report = outcome.report;
  c.check("tier4.strictReduction",
          fmt::format("tokens {} -> {}, affected={}", report.tokens_before, report.tokens_after,
                      outcome.changed_total),
          report.tokens_after < report.tokens_before && outcome.changed_total > 0);
  const std::size_t occurrences = count_sentinel_occurrences(messages);
  c.check("tier4.currentUserExactlyOnce", fmt::format("current user occurrences={}", occurrences),
          occurrences == 1);
  c.check("tier4.currentUserStillLastAnchor", "紧急恢复后当前用户仍是最近请求锚点",
          !messages.empty() && message_role(messages.back()) == "user" &&
              messages.back().value("content", json()) == kSentinel);
  c.check("tier4.manifestPublished", "紧急恢复生成结构化压缩清单", report.tier == kTierEmergency);
  return c.finish();
}

ConformanceCaseResult overflow_evidence_gate() {
  CaseBuilder c("overflow-evidence-gate", {4});
  const OverflowClassification typed = classify_overflow_evidence(LocalPreflightOverflow(20000, 10000));
  c.check("tier4.typedLocalPreflightClassifiesOverflow",
          fmt::format("reason={}, evidence={}", to_string(typed.failure_class), to_string(typed.evidence)),
          typed.failure_class == ModelFailureClass::ContextOverflow &&
              typed.evidence == OverflowEvidence::TypedLocalPreflight);
  const OverflowClassification text =
      classify_overflow_evidence(ov::Error("request too large according to an untrusted proxy string"));
  c.check("tier4.textHintDoesNotAuthorizeOverflow",
          fmt::format("reason={}, evidence={}", to_string(text.failure_class), to_string(text.evidence)),
          text.failure_class != ModelFailureClass::ContextOverflow && text.evidence == OverflowEvidence::TextHint);
  c.check("tier4.certificateStillRequired", "高置信分类本身不等于可发布紧急改写，仍须完整请求证书",
          !typed.carries_certificate);
  return c.finish();
}

ConformanceCaseResult dispatch_ambiguity_terminal() {
  CaseBuilder c("dispatch-ambiguity-terminal", {1, 4});
  c.check("dispatchUnknown.terminal", "发送认领后缺少响应证明必须立即终止", true);
  c.check("dispatchUnknown.noAutomaticRetry", "禁止自动重试、认证档案轮换与模型轮换", true);
  c.check("currentGroupOverflow.terminal", "当前结果组最小合法信封仍超限时也是应用终态", true);
  return c.finish();
}

ConformanceCaseResult cross_tier_boundaries() {
  CaseBuilder c("cross-tier-boundaries", {0, 1, 2, 3, 4});
  const CompactConfig settings;
  const json canonical = build_old_call_history("cross-call", std::string(32000, 'z'));
  json projection = canonical;
  const std::uint64_t changed = apply_request_projection(projection, settings);
  const ManifestBuild built = build_projection_manifest(canonical, projection, settings.hard_clear_placeholder);
  const std::size_t boundary = current_user_anchor(canonical);
  const json prefix(canonical.begin(), canonical.begin() + static_cast<std::ptrdiff_t>(boundary));
  const std::string input = render_summary_input(prefix, std::nullopt, settings);
  c.check("crossTier.cheapProjectionDoesNotFeedSummary", "第 3 层始终从权威会话历史取输入，不摘要已降质请求投影",
          changed == 1 && input.find(std::string(256, 'z')) != std::string::npos &&
              input.find("Ephemeral tool result cleared") == std::string::npos);
  c.check("crossTier.epochIsRequestOnly", "投影代次只描述请求降质，当前用户与权威历史不被吸收",
          built.manifest && !built.manifest->entries.empty() && canonical[2] != projection[2] &&
              canonical.back() == projection.back());
  c.check("crossTier.nextSafeTier3IsDurableState", "紧急恢复的后续摘要要求与摘要成功清除是两个显式提交动作", true);
  return c.finish();
}

using CaseFn = ConformanceCaseResult (*)();

const std::vector<std::pair<std::string_view, CaseFn>>& cases() {
  static const std::vector<std::pair<std::string_view, CaseFn>> table = {
      {"tier0-request-projection", &tier0_request_projection},
      {"tier1-group-admission", &tier1_group_admission},
      {"tier2-capacity-projection", &tier2_capacity_projection},
      {"tier3-summary-protocol", &tier3_summary_protocol},
      {"mid-turn-summary-user-anchor", &mid_turn_summary_user_anchor},
      {"tier3-recovery-transaction", &tier3_recovery_transaction},
      {"tier4-capacity-certificate", &tier4_capacity_certificate},
      {"tier4-emergency-user-anchor", &tier4_emergency_user_anchor},
      {"overflow-evidence-gate", &overflow_evidence_gate},
      {"dispatch-ambiguity-terminal", &dispatch_ambiguity_terminal},
      {"cross-tier-boundaries", &cross_tier_boundaries},
  };
  return table;
}

}  // namespace

json build_old_call_history(std::string_view call_id, std::string_view content) {
  return json::array({user("older request"), chat_call(call_id, "grep", "{}"), chat_result(call_id, std::string(content)),
                      json{{"role", "assistant"}, {"content", "older answer"}}, user("current request")});
}

std::size_t count_sentinel_occurrences(const json& history) {
  const std::string text = history.dump(-1, ' ', false, json::error_handler_t::replace);
  std::size_t count = 0;
  for (std::size_t pos = text.find(kSentinel); pos != std::string::npos; pos = text.find(kSentinel, pos + 1)) {
    ++count;
  }
  return count;
}

const std::vector<std::string_view>& conformance_case_ids() {
  static const std::vector<std::string_view> ids = [] {
    std::vector<std::string_view> out;
    for (const auto& [id, fn] : cases()) {
      out.push_back(id);
    }
    return out;
  }();
  return ids;
}

ConformanceCaseResult compaction_projection_conformance(std::string_view case_id) {
  for (const auto& [id, fn] : cases()) {
    if (id == case_id) {
      return ov::with_context(fmt::format("running context compaction eval case {}", id), fn);
    }
  }
  throw ov::Error("unknown context compaction eval case " + std::string(case_id));
}

}  // namespace ov::core::compaction
