// The typed sections of config.json read and written through the whole document: defaults,
// omissions, three-state values and the reader's refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "config/config_json.hpp"
#include "ov/base/json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/config/app_config.hpp"
#include "ov/core/config/web_config.hpp"

namespace ov::core {
namespace {

using ov::json::Ordered;
using ::testing::HasSubstr;

AppConfig read_document(std::string_view text) { return app_config_from_json(ov::json::parse_ordered(text)); }

std::string document_error(std::string_view text) {
  try {
    read_document(text);
  } catch (const ov::json::JsonError& e) {
    return e.what();
  }
  return "(read)";
}

// The section `key` of a document holding only `providers` and `key: section`, as written.
std::string section_written(std::string_view key, std::string_view section) {
  const std::string text = "{\"providers\": [], \"" + std::string(key) + "\": " + std::string(section) + "}";
  return ov::json::dump(app_config_to_json(read_document(text)).at(std::string(key)));
}

TEST(ConfigSections, MissingOrEmptySectionsTakeTheirDefaults) {
  const AppConfig config = read_document(R"({"providers": []})");
  ASSERT_EQ(config.web_search.providers.size(), 10u);
  EXPECT_EQ(config.web_search.providers[0].id, WebSearchProviderId::Keyless);
  EXPECT_TRUE(config.web_search.providers[1].enabled);
  EXPECT_EQ(config.web_search.providers[3].id, WebSearchProviderId::Tavily);
  EXPECT_FALSE(config.web_search.providers[3].enabled);
  EXPECT_EQ(config.web_search.providers[9].id, WebSearchProviderId::Kimi);
  EXPECT_EQ(config.issue_reporting.repo, "orvo-agent");
  EXPECT_EQ(config.issue_reporting.api_base_url, "https://api.github.com");
  EXPECT_EQ(config.assistant_policy.settings.quiet_start_hour, 22u);
  EXPECT_EQ(config.assistant_policy.settings.quiet_end_hour, 8u);
  EXPECT_EQ(config.shortcuts.bindings, ShortcutConfig::default_bindings());
  EXPECT_FALSE(config.browser.has_value());
  EXPECT_EQ(config.web_fetch.user_agent.size(), 116u);

  // An empty object under a key is the same as the missing key.
  for (const std::string_view key : kAppConfigKeys) {
    const Ordered defaults = app_config_to_json(config);
    const Ordered& value = defaults.value(std::string(key), Ordered());
    if (!value.is_object() || key == "memory") continue;  // `memory` also derives settings from its raw object
    SCOPED_TRACE(key);
    EXPECT_EQ(ov::json::dump(app_config_to_json(read_document(R"({"providers": [], ")" + std::string(key) +
                                                                  R"(": {}})"))
                                 .at(std::string(key))),
              ov::json::dump(value));
  }
}

TEST(ConfigSections, EachSectionReadsAndWritesByItsOwnRules) {
  struct Case {
    const char* key;
    const char* section;
    const char* written;
  };
  const Case cases[] = {
      // A present list replaces the default list, also when empty.
      {"webSearch", R"({"providers": [], "searxngDockerManaged": null})",
       R"({"providers":[],"searxngDockerManaged":null,"searxngDockerUseProxy":true,"defaultResultCount":5,)"
       R"("timeoutSeconds":30,"cacheTtlMinutes":15,"defaultCountry":null,"defaultLanguage":null,"defaultFreshness":null})"},
      {"webSearch", R"({"providers": [{"id": "google", "enabled": true, "apiKey2": "cx"}], "defaultResultCount": 0})",
       R"({"providers":[{"id":"google","enabled":true,"apiKey":null,"apiKey2":"cx","baseUrl":null}],)"
       R"("searxngDockerManaged":null,"searxngDockerUseProxy":true,"defaultResultCount":0,"timeoutSeconds":30,)"
       R"("cacheTtlMinutes":15,"defaultCountry":null,"defaultLanguage":null,"defaultFreshness":null})"},
      {"webFetch", R"({"maxRedirects": 50, "ssrfProtection": false, "defaultRenderMode": "always"})",
       R"({"maxChars":50000,"maxCharsCap":200000,"maxResponseBytes":2097152,"maxRedirects":50,"timeoutSeconds":30,)"
       R"("cacheTtlMinutes":15,"userAgent":"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36 )"
       R"((KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36","ssrfProtection":false,"defaultRenderMode":"always",)"
       R"("maxOutputTokensCap":32768,"renderTimeoutSeconds":30,"cacheMaxEntries":100,"maxConcurrentPerHost":2,)"
       R"("minHostDelayMs":0})"},
      // Unset overrides are written null.
      {"ssrf", R"({"webFetchPolicy": "allowPrivate", "urlPreviewPolicy": null})",
       R"({"defaultPolicy":"default","trustedHosts":[],"browserPolicy":null,"webFetchPolicy":"allowPrivate",)"
       R"("imageGeneratePolicy":null,"urlPreviewPolicy":null})"},
      {"ssrf", R"(["strict", ["h"]])",
       R"({"defaultPolicy":"strict","trustedHosts":["h"],"browserPolicy":null,"webFetchPolicy":null,)"
       R"("imageGeneratePolicy":null,"urlPreviewPolicy":null})"},
      // Browser: every unset key, empty list and empty map left out.
      {"browser", R"({})", R"({})"},
      {"browser", R"({"profiles": {}, "extension": {"extensionIds": []}, "launchCircuit": {"cooldownSecs": 9}})",
       R"({"extension":{},"launchCircuit":{"cooldownSecs":9}})"},
      {"browser", R"({"profiles": {"z": {"port": 9222, "extraArgs": []}, "a": {"headless": false}}})",
       R"({"profiles":{"a":{"headless":false},"z":{"port":9222}}})"},
      {"browser", "null", "null"},
      {"autoUpdate", R"({"checkIntervalHours": 2})",
       R"({"checkEnabled":true,"checkIntervalHours":2.0,"autoDownload":true,"notify":true})"},
      // Labels of one kind keep the defaults of the others.
      {"issueReporting", R"({"labelsByKind": {"bug": ["bug", "p1"]}, "maxEvidenceChars": 10})",
       R"({"enabled":true,"owner":"orvo","repo":"orvo-agent","apiBaseUrl":"https://api.github.com",)"
       R"("labelsByKind":{"bug":["bug","p1"],"feature":["enhancement"],"improvement":["improvement"]},)"
       R"("maxEvidenceChars":10,"duplicateCheckEnabled":true})"},
      // The policy's settings without the two optional keys: timezone written null.
      {"assistantPolicy",
       R"({"settings": {"researchEnabled": true, "paused": false, "noticeRoute": "desktop", "quietStartHour": 30,)"
       R"( "quietEndHour": 0}, "revision": -4})",
       R"({"revision":-4,"settings":{"researchEnabled":true,"desktopToImNotices":false,"paused":false,)"
       R"("timezone":null,"noticeRoute":"desktop","quietStartHour":30,"quietEndHour":0}})"},
      {"multimodal", R"({"modalities": []})", R"({"enabled":false,"modalities":[],"maxFileBytes":10485760})"},
      {"mediaGen", R"({"chains": {"image": null, "speech": {"primary": ["p", "m"]}}})",
       R"({"providers":[],"chains":{"speech":{"primary":{"providerId":"p","modelId":"m"},"fallbacks":[]}},)"
       R"("imageDefaults":{"enabled":true,"timeoutSeconds":180,"defaultSize":"1024x1024"},)"
       R"("audioDefaults":{"enabled":true,"timeoutSeconds":300}})"},
      {"mediaGen",
       R"({"providers": [{"id": "v", "name": "V", "kind": "kling", "models": [{"id": "c", "name": "C", "modality": "video"},)"
       R"( {"id": "s", "name": "S", "modality": "audio", "audio": {"minDurationSecs": 5}}]}]})",
       R"({"providers":[{"id":"v","name":"V","kind":"kling","baseUrl":null,"apiKey":"","enabled":true,"models":[)"
       R"({"id":"c","name":"C","modality":"video","extra":{}},{"id":"s","name":"S","modality":"audio","audio":)"
       R"({"kinds":[],"supportsDuration":false,"needsVoice":false,"minDurationSecs":5.0},"extra":{}}],)"
       R"("allowPrivateNetwork":false,"extra":{}}],"chains":{},)"
       R"("imageDefaults":{"enabled":true,"timeoutSeconds":180,"defaultSize":"1024x1024"},)"
       R"("audioDefaults":{"enabled":true,"timeoutSeconds":300}})"},
      {"stt", R"({"activeModel": ["p", "m"], "defaultOptions": {"sampleRateHz": 16000}})",
       R"({"providers":[],"activeModel":{"providerId":"p","modelId":"m"},"fallbackModels":[],"imFallbackModel":null,)"
       R"("defaultOptions":{"language":null,"prompt":null,"punctuation":null,"diarization":null,"timestamps":null,)"
       R"("sampleRateHz":16000}})"},
      {"design", R"({"maxVersionsPerArtifact": -1})",
       R"({"enabled":true,"autoShow":true,"defaultSystemId":null,"autoCritique":false,"maxVersionsPerArtifact":-1,)"
       R"("panelWidth":480,"selfCheck":true,"maxExtractImageMb":24,"exportScale":2,"exportJpegQuality":92})"},
      {"onboarding", R"({"draft": null, "completedVersion": 2})",
       R"({"completedVersion":2,"completedAt":null,"skippedSteps":[],"draftStep":0,"everCompleted":false})"},
      {"onboarding", R"({"draft": "step two"})",
       R"({"completedVersion":0,"completedAt":null,"skippedSteps":[],"draft":"step two","draftStep":0,)"
       R"("everCompleted":false})"},
      {"shortcuts", R"({"bindings": []})", R"({"bindings":[]})"},
      {"quickPrompts", R"({"items": [["q", "T", "C", "now"]]})",
       R"({"items":[{"id":"q","title":"T","content":"C","createdAt":"now"}]})"},
      {"server", R"({"publicBaseUrl": "https://x.test", "apiKey": null})",
       R"({"bindAddr":"127.0.0.1:8420","publicBaseUrl":"https://x.test"})"},
      {"recap", R"({"analysisAgent": "writer"})",
       R"({"analysisAgent":"writer","language":null,"defaultRangeDays":30,"maxSessionsPerReport":500,)"
       R"("facetConcurrency":4,"cacheRetentionDays":180})"},
      {"cron", R"({"jobTimeoutSecs": 5})", R"({"maxConcurrent":5,"jobTimeoutSecs":5,"atGraceSecs":300})"},
      {"sprite", R"({"triggers": {"periodic": true}, "senses": [false], "cooldownSecs": 5000000000})",
       R"({"enabled":false,"idleEditSecs":6,"minChangeChars":40,"cooldownSecs":5000000000,"maxPerSessionPerHour":12,)"
       R"("periodicSecs":120,"pasteMinChars":180,"proactive":true,"triggers":{"editIdle":true,"noteOpen":true,)"
       R"("conversation":true,"periodic":true,"paste":true},"senses":{"doc":false,"edit":true,"conversation":true,)"
       R"("memory":true,"awareness":true},"maxTokens":400,"timeoutSecs":20})"},
      {"pet", R"({"selectedPetRef": "not a reference"})", R"({"enabled":false,"selectedPetRef":"not a reference"})"},
      {"skillPromptBudget", R"({"maxCount": 3, "max_file_bytes": 1048576})",
       R"({"max_count":150,"max_chars":30000,"max_file_bytes":1048576,"max_candidates_per_root":300})"},
      {"notification", R"({"showChatContent": false})",
       R"({"enabled":true,"showChatContent":false,"notifyOnBackgroundJobComplete":true})"},
      {"canvas", R"({"maxVersionsPerProject": -3})",
       R"({"enabled":true,"autoShow":true,"defaultContentType":"html","maxProjects":100,"maxVersionsPerProject":-3,)"
       R"("panelWidth":480})"},
      // Hooks: events without groups, unset keys and empty lists left out; `type` first.
      {"hooks", R"({"PreToolUse": [], "pretooluse": [{"hooks": []}], "Stop": [{"matcher": null, "hooks": [)"
       R"({"args": [], "command": "x", "type": "command", "shell": null, "async": false}]}]})",
       R"({"Stop":[{"hooks":[{"type":"command","command":"x","async":false}]}]})"},
      {"hooks", R"({"Setup": [{"matcher": "", "hooks": [{"type": "mcp_tool", "server": "s", "tool": "t", "input": 5,)"
       R"( "url": "dropped"}, ["http", "http://127.0.0.1:9", 0, {"B": "2", "A": "1"}]]}]})",
       R"({"Setup":[{"matcher":"","hooks":[{"type":"mcp_tool","server":"s","tool":"t","input":5},)"
       R"({"type":"http","url":"http://127.0.0.1:9","timeout":0,"headers":{"A":"1","B":"2"}}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.section);
    EXPECT_EQ(section_written(c.key, c.section), c.written);
  }
}

TEST(ConfigSections, SkillReviewOmitsUnsetKeysAndKeepsThe32BitThreshold) {
  const std::string written =
      section_written("skills", R"({"autoReview": {"minReuseProbability": 0.55, "extraRejectCategories": []}})");
  EXPECT_THAT(written, HasSubstr(R"("minReuseProbability":0.55,)"));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("extraRejectCategories")));
  EXPECT_THAT(written, ::testing::Not(HasSubstr("reviewModel")));
  EXPECT_THAT(section_written("skills", R"({"autoReview": {"reviewModel": "p:m", "extraRejectCategories": ["x"]}})"),
              HasSubstr(R"("topKForDedup":5,"reviewModel":"p:m","candidateLimit":24,"timeoutSecs":90,)"
                        R"("extraRejectCategories":["x"],"minReuseProbability":0.7,)"));
}

TEST(ConfigSections, AnyBadValueAtAnyDepthRefusesTheDocument) {
  struct Case {
    const char* section;
    const char* message;
  };
  const Case cases[] = {
      // The policy records refuse unknown keys; a present policy needs its required keys.
      {R"("assistantPolicy": {"revision": 1, "settings": {"researchEnabled": true, "paused": true,)"
       R"( "noticeRoute": "none", "quietStartHour": 1, "quietEndHour": 2}, "x": 1})",
       "unknown field `x`, expected `revision` or `settings`"},
      {R"("assistantPolicy": {"revision": 1, "x": 1})", "unknown field `x`, expected `revision` or `settings`"},
      {R"("assistantPolicy": {"revision": 1, "settings": {"researchEnabled": true, "paused": true,)"
       R"( "noticeRoute": "none", "quietStartHour": 1, "quietEndHour": 2, "quietStart": 3}})",
       "unknown field `quietStart`, expected one of `researchEnabled`, `desktopToImNotices`, `paused`, `timezone`, "
       "`noticeRoute`, `quietStartHour`, `quietEndHour`"},
      {R"("assistantPolicy": {"settings": {}})", "missing field `revision`"},
      {R"("assistantPolicy": {"revision": 0, "settings": {"researchEnabled": true, "paused": true,)"
       R"( "quietStartHour": 1, "quietEndHour": 2}})",
       "missing field `noticeRoute`"},
      {R"("assistantPolicy": {"revision": 0, "settings": {"researchEnabled": true, "paused": true,)"
       R"( "noticeRoute": "email", "quietStartHour": 1, "quietEndHour": 2}})",
       "unknown variant `email`, expected one of `none`, `desktop`, `im`"},
      {R"("assistantPolicy": {"revision": 0, "settings": [true, false, true, null]})",
       "invalid length 4, expected struct AssistantPolicySettings with 7 elements"},
      {R"("assistantPolicy": [])", "invalid length 0, expected struct AssistantPolicyConfig with 2 elements"},
      {R"("assistantPolicy": {"revision": 0, "settings": {"researchEnabled": true, "paused": true,)"
       R"( "noticeRoute": "im", "quietStartHour": -1, "quietEndHour": 2}})",
       "invalid value: integer `-1`, expected u32"},
      // Deep in the other sections.
      {R"("dreaming": {"idleTrigger": null})", "invalid type: unit value, expected struct IdleTriggerConfig"},
      {R"("mcpServers": [{"id": "a", "name": "a", "transport": {"kind": "rest", "url": "x"}}])",
       "unknown variant `rest`, expected one of `stdio`, `streamableHttp`, `sse`, `webSocket`"},
      {R"("channels": {"accounts": [{"id": "a", "channelId": 5, "label": "l"}]})",
       "data did not match any variant of untagged enum ChannelId"},
      {R"("browser": {"profiles": {"work": {"port": 70000}}})", "invalid value: integer `70000`, expected u16"},
      // The other records of these sections.
      {R"("webSearch": {"providers": [{"id": "brave"}]})", "missing field `enabled`"},
      {R"("webSearch": {"providers": [{"id": "duckduckgo", "enabled": true}]})",
       "unknown variant `duckduckgo`, expected one of `keyless`, `duck-duck-go`, `searxng`, `bocha`, `brave`, "
       "`perplexity`, `google`, `grok`, `kimi`, `tavily`"},
      {R"("webSearch": {"defaultResultCount": -1})", "invalid value: integer `-1`, expected usize"},
      {R"("ssrf": {"defaultPolicy": "allow_private"})", "unknown variant `allow_private`"},
      {R"("webFetch": {"defaultRenderMode": "sometimes"})", "unknown variant `sometimes`"},
      {R"("browser": {"defaultMode": "Managed"})", "unknown variant `Managed`, expected `managed` or `user_attach`"},
      {R"("mediaGen": {"providers": [{"id": "p", "name": "P", "kind": "OpenAI"}]})",
       "unknown variant `OpenAI`, expected one of `openai`, `google`, `fal`"},
      {R"("mediaGen": {"providers": [{"id": "p", "name": "P", "kind": "fal", "models": [{"id": "m", "name": "M"}]}]})",
       "missing field `modality`"},
      {R"("mediaGen": {"providers": [{"id": "p", "name": "P", "kind": "fal", "models": [{"id": "m", "name": "M",)"
       R"( "modality": "image", "image": {"maxN": 4294967296}}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("stt": {"providers": [{"id": "p", "name": "P", "kind": "deepgram-ws"}]})", "missing field `baseUrl`"},
      {R"("stt": {"providers": [{"id": "p", "name": "P", "kind": "whisper", "baseUrl": "u"}]})",
       "unknown variant `whisper`"},
      {R"("stt": {"activeModel": ["p"]})", "invalid length 1, expected struct ActiveSttModel with 2 elements"},
      {R"("stt": {"defaultOptions": {"sampleRateHz": -5}})", "invalid value: integer `-5`, expected u32"},
      {R"("canvas": {"panelWidth": -1})", "invalid value: integer `-1`, expected u32"},
      {R"("design": {"lastModel": {"providerId": "p"}})", "missing field `modelId`"},
      {R"("shortcuts": {"bindings": [{"id": "quickChat"}]})", "missing field `keys`"},
      {R"("quickPrompts": {"items": [{"id": "q", "title": "t", "content": "c"}]})", "missing field `createdAt`"},
      {R"("recap": {"facetConcurrency": 256})", "invalid value: integer `256`, expected u8"},
      {R"("deferredTools": {"mode": "Custom"})", "unknown variant `Custom`"},
      {R"("sprite": {"maxTokens": 5000000000})", "invalid value: integer `5000000000`, expected u32"},
      {R"("skills": {"autoReview": {"promotion": "manual"}})", "unknown variant `manual`, expected `draft` or `auto`"},
      {R"("skillPromptBudget": {"max_file_bytes": -1})", "invalid value: integer `-1`, expected u64"},
      {R"("skillPromptBudget": {"max_count": -1})", "invalid value: integer `-1`, expected usize"},
      {R"("pet": {"selectedPetRef": 3})", "invalid type: integer `3`, expected a string"},
      {R"("skillEnv": {"s": "x"})", "invalid type: string \"x\", expected a map"},
      {R"("hooks": {"PreToolUse": null})", "invalid type: unit value, expected a sequence"},
      {R"("hooks": {"Stop": [{"matcher": "x"}]})", "missing field `hooks`"},
      {R"("hooks": {"Stop": [{"hooks": [{"command": "x"}]}]})", "missing field `type`"},
      {R"("hooks": {"Stop": [{"hooks": ["x"]}]})",
       "invalid type: string \"x\", expected internally tagged enum HookHandlerConfig"},
      {R"("hooks": {"Stop": [{"hooks": [{"type": "shell", "command": "x"}]}]})",
       "unknown variant `shell`, expected one of `command`, `http`, `mcp_tool`, `prompt`, `agent`"},
      {R"("hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "shell": "Bash"}]}]})",
       "unknown variant `Bash`, expected `bash` or `powershell`"},
      {R"("hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "args": null}]}]})",
       "invalid type: unit value, expected a sequence"},
      {R"("hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "timeout": 1.5}]}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"("hooks": {"Stop": [{"hooks": [{"type": "http", "url": "u", "headers": null}]}]})",
       "invalid type: unit value, expected a map"},
      {R"("hookWorkspaceTrusts": [{"canonicalPath": "/p", "projectHash": "a"}])", "missing field `localHash`"},
      {R"("autoUpdate": {"checkIntervalHours": "often"})", "invalid type: string \"often\", expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_THAT(document_error(std::string(R"({"providers": [], )") + c.section + "}"), HasSubstr(c.message));
  }
}

TEST(ConfigSections, AnEmptyAssistantPolicyObjectIsTheMissingSection) {
  // What every document written before the policy record was typed holds.
  EXPECT_EQ(read_document(R"({"providers": [], "assistantPolicy": {}})").assistant_policy, AssistantPolicyConfig{});
  const AssistantPolicyConfig policy =
      read_document(
          R"({"providers": [], "assistantPolicy": [3, [true, true, false, "UTC", "im", 21, 6]]})")
          .assistant_policy;
  EXPECT_EQ(policy.revision, 3);
  EXPECT_TRUE(policy.settings.desktop_to_im_notices);
  EXPECT_EQ(policy.settings.timezone, std::optional<std::string>("UTC"));
  EXPECT_EQ(policy.settings.notice_route, AssistantNoticeRoute::Im);
  // Only the empty object: an empty settings record inside a present policy is refused.
  EXPECT_THAT(document_error(R"({"providers": [], "assistantPolicy": {"revision": 1, "settings": {}}})"),
              HasSubstr("missing field `researchEnabled`"));
}

TEST(ConfigSections, AwarenessIsSerialisedWithItsSixteenKeysInOrder) {
  AwarenessConfig awareness;
  awareness.mode = AwarenessMode::LlmDigest;
  const Ordered tree = serialize_awareness_config(awareness);
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "mode", "maxSessions", "maxChars", "lookbackHours",
                                            "activeWindowSecs", "sameAgentOnly", "excludeCron", "excludeChannel",
                                            "excludeSubagents", "previewChars", "dynamicEnabled", "minRefreshSecs",
                                            "semanticHintRegex", "refreshOnCompaction", "llmExtraction"}));
  EXPECT_EQ(tree.at("mode"), "llm_digest");
  EXPECT_TRUE(tree.at("llmExtraction").at("modelOverride").is_null());
  EXPECT_EQ(tree.at("llmExtraction").size(), 9u);
  // The document writer uses it.
  AppConfig config;
  config.awareness = awareness;
  EXPECT_EQ(app_config_to_json(config).at("awareness"), tree);
}

TEST(ConfigSections, SearchReplyRecordsOfTheKimiProviderNeedEveryKey) {
  const kimi::BasicResponse reply = ov::json::parse_as<kimi::BasicResponse>(
      R"({"search_results": [{"title": "T", "url": "https://x.test", "snippet": "S", "rank": 1}], "usage": {}})");
  ASSERT_EQ(reply.search_results.size(), 1u);
  EXPECT_EQ(reply.search_results[0], (kimi::BasicResult{"T", "https://x.test", "S"}));
  EXPECT_THAT([] { ov::json::parse_as<kimi::BasicResponse>(R"({"results": []})"); },
              ::testing::ThrowsMessage<ov::json::JsonError>(HasSubstr("missing field `search_results`")));
  EXPECT_THAT([] { ov::json::parse_as<kimi::BasicResponse>(R"({"search_results": [["T", "u"]]})"); },
              ::testing::ThrowsMessage<ov::json::JsonError>(
                  HasSubstr("invalid length 2, expected struct BasicResult with 3 elements")));
}

TEST(ConfigSections, HookHandlersReadTheSameWhereverTheTagStands) {
  const AppConfig first = read_document(
      R"({"providers": [], "hooks": {"Stop": [{"hooks": [{"type": "agent", "prompt": "p", "async": true}]}]}})");
  const AppConfig last = read_document(
      R"({"providers": [], "hooks": {"Stop": [{"hooks": [{"async": true, "prompt": "p", "type": "agent"}]}]}})");
  EXPECT_EQ(first.hooks, last.hooks);
  const auto& handler = first.hooks.groups(HookEvent::Stop).at(0).hooks.at(0);
  ASSERT_TRUE(std::holds_alternative<AgentHookConfig>(handler));
  EXPECT_EQ(std::get<AgentHookConfig>(handler).async, std::optional<bool>(true));
  EXPECT_FALSE(std::get<AgentHookConfig>(handler).common.timeout.has_value()) << "the runner's default applies";
  EXPECT_TRUE(read_document(R"({"providers": []})").hooks.empty());

  // A scope file is a hooks object read from text: repeated keys are refused, positions named.
  const HooksConfig file = ov::json::parse_as<HooksConfig>(R"({"Setup": [{"hooks": [{"type": "command", "command": "x"}]}]})");
  EXPECT_EQ(std::get<CommandHookConfig>(file.groups(HookEvent::Setup).at(0).hooks.at(0)).command, "x");
  const std::pair<const char*, const char*> repeated[] = {
      {R"({"Stop": [{"hooks": [{"type": "command", "command": "x", "command": "y"}]}]})", "duplicate field `command`"},
      {R"({"Stop": [{"hooks": [{"type": "command", "command": "x", "type": "http"}]}]})", "duplicate field `type`"},
  };
  for (const auto& [text, message] : repeated) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { ov::json::parse_as<HooksConfig>(text); },
                ::testing::ThrowsMessage<ov::json::JsonError>(
                    ::testing::AllOf(HasSubstr(message), HasSubstr(" at line 1 column"))));
  }
}

}  // namespace
}  // namespace ov::core
