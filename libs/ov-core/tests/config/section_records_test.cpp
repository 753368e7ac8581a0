// The typed records of the memory, knowledge, embedding, channel, MCP, ACP and proxy
// sections: a golden file read and written back byte for byte, the documented defaults of
// every record, and the refusals of malformed values.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "ov/base/json_reader.hpp"
#include "ov/core/config/acp_config.hpp"
#include "ov/core/config/channel_config.hpp"
#include "ov/core/config/dreaming_config.hpp"
#include "ov/core/config/embedding_config.hpp"
#include "ov/core/config/knowledge_config.hpp"
#include "ov/core/config/mcp_config.hpp"
#include "ov/core/config/memory_provider_config.hpp"
#include "ov/core/config/memory_retrieval_config.hpp"
#include "ov/core/config/proxy_config.hpp"
#include "ov/testing/build_paths.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using config_test::compact;
using config_test::read;
using config_test::written;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using SectionRewrite = std::function<ov::json::Ordered(const ov::json::Value&)>;

template <class T>
SectionRewrite rewrite_as() {
  return [](const ov::json::Value& node) {
    ov::json::NullWordingScope wording(ov::json::kConfigNullWording);
    return written(ov::json::from_value<T>(node));
  };
}

template <class T>
SectionRewrite rewrite_list_as() {
  return [](const ov::json::Value& node) {
    ov::json::NullWordingScope wording(ov::json::kConfigNullWording);
    ov::json::Ordered out = ov::json::Ordered::array();
    for (const T& item : ov::json::from_value<std::vector<T>>(node)) out.push_back(written(item));
    return out;
  };
}

// The golden file holds, under each section key, a list of values of that section: every
// optional key is set in one of them and unset in another.
TEST(SectionRecordsJson, GoldenFileRoundTripsByteForByte) {
  const std::map<std::string, SectionRewrite> readers = {
      {"embeddingModels", rewrite_list_as<EmbeddingModelConfig>()},
      {"memoryEmbedding", rewrite_as<EmbeddingSelection>()},
      {"knowledgeChunk", rewrite_as<ChunkConfig>()},
      {"knowledgeSearch", rewrite_as<KnowledgeSearchConfig>()},
      {"knowledgeCompile", rewrite_as<KnowledgeCompileConfig>()},
      {"knowledgeMaintenance", rewrite_as<MaintenanceConfig>()},
      {"knowledgeVision", rewrite_as<KnowledgeVisionConfig>()},
      {"noteTools", rewrite_as<NoteToolsConfig>()},
      {"knowledgePassiveRecall", rewrite_as<PassiveRecallConfig>()},
      {"knowledgeMediaRetention", rewrite_as<KnowledgeMediaRetentionConfig>()},
      {"knowledgeSourceLimits", rewrite_as<KnowledgeSourceLimitsConfig>()},
      {"dedup", rewrite_as<DedupConfig>()},
      {"memoryProviders", rewrite_as<ExternalMemoryProvidersConfig>()},
      {"hybridSearch", rewrite_as<HybridSearchConfig>()},
      {"temporalDecay", rewrite_as<TemporalDecayConfig>()},
      {"mmr", rewrite_as<MmrConfig>()},
      {"embeddingCache", rewrite_as<EmbeddingCacheConfig>()},
      {"startupNotification", rewrite_as<StartupNotificationConfig>()},
      {"proxy", rewrite_as<ProxyConfig>()},
      {"acpControl", rewrite_as<AcpControlConfig>()},
      {"channels", rewrite_as<ChannelStoreConfig>()},
      {"dreaming", rewrite_as<DreamingConfig>()},
      {"recallSummary", rewrite_as<RecallSummaryConfig>()},
      {"mcpServers", rewrite_list_as<McpServerConfig>()},
      {"mcpGlobal", rewrite_as<McpGlobalSettings>()},
  };
  const std::string text =
      ov::testing::TempDir::read(std::string(OV_TEST_DATA_DIR) + "/config/section_records.json");
  const ov::json::Ordered golden = ov::json::parse_ordered(text);
  ov::json::Ordered out = ov::json::Ordered::object();
  for (const auto& [key, variants] : golden.items()) {
    SCOPED_TRACE(key);
    const auto reader = readers.find(key);
    ASSERT_NE(reader, readers.end());
    ov::json::Ordered& list = out[key];
    list = ov::json::Ordered::array();
    for (const ov::json::Ordered& variant : variants) list.push_back(reader->second(ov::json::Value(variant)));
  }
  EXPECT_EQ(out.size(), readers.size());
  EXPECT_EQ(ov::json::dump_pretty(out), text);
}

// Each record read from an empty object, an empty array and a default-constructed value
// agree, and write the documented defaults in the documented order.
template <class T>
void expect_defaults(const char* name, const char* expected) {
  SCOPED_TRACE(name);
  EXPECT_EQ(read<T>("{}"), T{});
  EXPECT_EQ(read<T>("[]"), T{});
  EXPECT_EQ(compact(T{}), expected);
}

TEST(SectionRecordsJson, EmptyRecordsReadAsTheirDocumentedDefaults) {
  expect_defaults<DreamingConfig>(
      "dreaming",
      R"({"enabled":true,"idleTrigger":{"enabled":true,"idleMinutes":30},)"
      R"("cronTrigger":{"enabled":false,"cronExpr":"0 0 3 * * *"},"manualEnabled":true,)"
      R"("promotion":{"minScore":0.75,"maxPromote":5},"scopeDays":1,"candidateLimit":50,)"
      R"("narrativeMaxTokens":2048,"narrativeTimeoutSecs":60,"profileSynthesis":{"enabled":true,"maxLinesPerScope":12},)"
      R"("deepResolver":{"autoExpireOnLightCycle":true,"autoResolveOnLightCycle":true,"autoResolveMaxGroups":8,)"
      R"("autoResolveMinConfidence":0.92,"autoMergeNearDuplicates":true,"autoMergeSimilarity":0.84}})");
  expect_defaults<DedupConfig>("dedup", R"({"thresholdHigh":0.02,"thresholdMerge":0.012})");
  expect_defaults<HybridSearchConfig>("hybridSearch", R"({"vectorWeight":0.6,"textWeight":0.4,"rrfK":60.0})");
  expect_defaults<TemporalDecayConfig>("temporalDecay", R"({"enabled":false,"halfLifeDays":30.0})");
  expect_defaults<MmrConfig>("mmr", R"({"enabled":true,"lambda":0.7})");
  expect_defaults<RecallSummaryConfig>(
      "recallSummary",
      R"({"enabled":false,"minHits":3,"contextCharBudget":20000,"timeoutSecs":30,"maxTokens":1024,"includeHistory":true})");
  expect_defaults<EmbeddingSelection>(
      "embedding selection",
      R"({"enabled":false,"modelConfigId":null,"activeSignature":null,"lastReembeddedSignature":null})");
  expect_defaults<EmbeddingCacheConfig>("embeddingCache", R"({"enabled":true,"maxEntries":10000})");
  expect_defaults<ExternalMemoryProvidersConfig>("memoryProviders", R"({"enabled":false,"providers":[]})");
  expect_defaults<ChunkConfig>("knowledgeChunk", R"({"maxChars":1500,"overlapChars":80})");
  expect_defaults<KnowledgeSearchConfig>(
      "knowledgeSearch",
      R"({"textWeight":0.4,"vectorWeight":0.6,"rrfK":60.0,"mmrLambda":0.7,"candidateMultiplier":3})");
  expect_defaults<KnowledgeCompileConfig>("knowledgeCompile", R"({"agentId":null})");
  expect_defaults<MaintenanceConfig>(
      "knowledgeMaintenance",
      R"({"enabled":false,"idleTrigger":{"enabled":false,"idleMinutes":45},)"
      R"("cronTrigger":{"enabled":false,"cronExpr":"0 30 3 * * *"},"manualEnabled":true,)"
      R"("tasks":{"autoLink":true,"orphanRescue":true,"frontmatterFill":true,"dedupMerge":true,"knowledgeGap":true,)"
      R"("autoTag":true,"mocUpkeep":true,"memoryToNote":true,"sourceCompile":true,"sourceConflict":true,)"
      R"("openQuestionsMoc":true,"forAgentSummary":true},"autoApprove":false,"maxProposalsPerCycle":20,)"
      R"("dedupSimilarity":0.86,"llmTimeoutSecs":60,"llmMaxTokens":2048})");
  expect_defaults<KnowledgeVisionConfig>(
      "knowledgeVision", R"({"timeoutSecs":90,"maxTokens":4096,"ocrConcurrency":3,"maxOcrPages":40})");
  expect_defaults<NoteToolsConfig>("noteTools", "{}");
  expect_defaults<PassiveRecallConfig>(
      "knowledgePassiveRecall", R"({"enabled":true,"topN":5,"maxChars":800,"cacheTtlSecs":120,"showSnippet":false})");
  expect_defaults<KnowledgeMediaRetentionConfig>(
      "knowledgeMediaRetention",
      R"({"enabled":false,"maxTotalBytes":2147483648,"maxSourceBytes":104857600,"thumbnailMaxEdgePx":512,)"
      R"("pruneWhenOverQuota":true})");
  expect_defaults<KnowledgeSourceLimitsConfig>(
      "knowledgeSourceLimits", R"({"maxTextSourceMb":5,"maxBinarySourceMb":24,"maxUrlResponseMb":2})");
  expect_defaults<ChannelStoreConfig>("channels", R"({"accounts":[],"defaultAgentId":null,"defaultModel":null})");
  expect_defaults<SecurityConfig>(
      "security", R"({"dmPolicy":"open","groupAllowlist":[],"userAllowlist":[],"adminIds":[],"groupPolicy":"open"})");
  expect_defaults<TelegramGroupConfig>("group entry", "{}");
  expect_defaults<TelegramTopicConfig>("topic entry", "{}");
  expect_defaults<TelegramChannelConfig>("channel entry", "{}");
  expect_defaults<StartupNotificationConfig>(
      "startupNotification",
      R"({"enabled":true,"windowSecs":259200,"globalMax":30,"cooldownSecs":1800,"crashLoopThreshold":3})");
  expect_defaults<ProxyConfig>("proxy", R"({"mode":"system","url":null})");
  expect_defaults<McpGlobalSettings>(
      "mcpGlobal",
      R"({"enabled":true,"maxConcurrentCalls":8,"backoffInitialSecs":5,"backoffMaxSecs":300,)"
      R"("consecutiveFailureCircuitBreaker":10,"autoReconnectAfterCircuitSecs":1800,"deniedServers":[]})");
  expect_defaults<McpOAuthConfig>("oauth", R"({"scopes":[],"extraParams":{}})");
  expect_defaults<AcpControlConfig>(
      "acpControl",
      R"({"enabled":false,"backends":[)"
      R"j({"id":"claude-code","name":"Claude Code (ACP adapter)","binary":"claude-agent-acp","acpArgs":[],)j"
      R"("protocol":"v1","distribution":{"source":"package_adapter","package":"@agentclientprotocol/claude-agent-acp",)"
      R"("platformFiles":[],"authMethod":"inherited_environment"},"enabled":true,"defaultModel":null,"env":{}},)"
      R"j({"id":"codex-cli","name":"Codex (ACP adapter)","binary":"codex-acp","acpArgs":[],)j"
      R"("protocol":"v1","distribution":{"source":"package_adapter","package":"@agentclientprotocol/codex-acp",)"
      R"("platformFiles":[],"authMethod":"inherited_environment"},"enabled":true,"defaultModel":null,"env":{}},)"
      R"({"id":"gemini-cli","name":"Gemini CLI","binary":"gemini","acpArgs":["--acp"],)"
      R"("protocol":"v1","distribution":{"source":"native","package":"gemini-cli",)"
      R"("platformFiles":[],"authMethod":"inherited_environment"},"enabled":true,"defaultModel":null,"env":{}}],)"
      R"("maxConcurrentSessions":5,"defaultTimeoutSecs":0,"runtimeTtlSecs":1800,"autoDiscover":true})");
}

// Records whose keys are partly required: the smallest accepted value, with its defaults.
TEST(SectionRecordsJson, MinimalEntriesTakeTheirDefaults) {
  struct Case {
    const char* name;
    std::function<std::string()> rewrite;
    std::string expected;
  };
  const Case cases[] = {
      {"embedding model with only a name", [] { return compact(read<EmbeddingModelConfig>(R"({"name":"n"})")); },
       R"({"id":"","name":"n","providerType":"openai-compatible","apiBaseUrl":null,"apiKey":null,"apiModel":null,)"
       R"("apiDimensions":null,"source":null})"},
      {"memory provider with its three keys",
       [] { return compact(read<ExternalMemoryProviderConfig>(R"({"id":"a","kind":"zep","displayName":"Z"})")); },
       R"({"id":"a","kind":"zep","displayName":"Z","enabled":false,"syncPolicy":"off","endpointConfigured":false})"},
      {"account with its three keys",
       [] { return compact(read<ChannelAccountConfig>(R"({"id":"a","channelId":"telegram","label":"L"})")); },
       R"({"id":"a","channelId":"telegram","label":"L","enabled":true,"credentials":null,"settings":null,)"
       R"("security":{"dmPolicy":"open","groupAllowlist":[],"userAllowlist":[],"adminIds":[],"groupPolicy":"open"},)"
       R"("autoApproveTools":false,"notifySessionEviction":true,"notifyStartup":true})"},
      {"backend with its three keys",
       [] { return compact(read<AcpBackendConfig>(R"({"id":"b","name":"B","binary":"bin"})")); },
       R"({"id":"b","name":"B","binary":"bin","acpArgs":[],"protocol":"legacy02","distribution":null,"enabled":true,)"
       R"("defaultModel":null,"env":{}})"},
      {"distribution with its two keys",
       [] { return compact(read<AcpDistributionDescriptor>(R"({"source":"custom","package":"p"})")); },
       R"({"source":"custom","package":"p","platformFiles":[],"authMethod":"inherited_environment"})"},
      {"server with its three keys",
       [] {
         return compact(read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"kind":"sse","url":"u"}})"));
       },
       R"({"id":"s","name":"s","enabled":true,"transport":{"kind":"sse","url":"u"},"env":{},"headers":{},)"
       R"("allowedTools":[],"deniedTools":[],"connectTimeoutSecs":30,"callTimeoutSecs":0,"healthCheckIntervalSecs":60,)"
       R"("maxConcurrentCalls":4,"autoApprove":false,"trustLevel":"untrusted","eager":false,"deferredTools":false,)"
       R"("projectPaths":[],"createdAt":0,"updatedAt":0})"},
      {"oauth with a client id only", [] { return compact(read<McpOAuthConfig>(R"({"clientId":"c"})")); },
       R"({"clientId":"c","scopes":[],"extraParams":{}})"},
      {"dreaming without its optional keys",
       [] { return compact(read<DreamingConfig>(R"({"narrativeModel":null,"modelOverride":null})")); },
       compact(DreamingConfig{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rewrite(), c.expected);
  }
}

TEST(SectionRecordsJson, RefusesMalformedValuesWithTheReadersWording) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  const Case cases[] = {
      // Nested records are not optional: null is refused with the record's name.
      {"null idle trigger", [] { read<DreamingConfig>(R"({"idleTrigger":null})"); },
       "invalid type: unit value, expected struct IdleTriggerConfig"},
      {"null maintenance tasks", [] { read<MaintenanceConfig>(R"({"tasks":null})"); },
       "invalid type: unit value, expected struct MaintenanceTasks"},
      {"null knowledge search", [] { read<KnowledgeSearchConfig>("null"); },
       "invalid type: unit value, expected struct KnowledgeSearchConfig"},
      {"null embedding cache", [] { read<EmbeddingCacheConfig>("null"); },
       "invalid type: unit value, expected struct EmbeddingCacheConfig"},
      {"null provider list", [] { read<ExternalMemoryProvidersConfig>(R"({"providers":null})"); },
       "invalid type: unit value, expected a sequence"},
      // Integer widths.
      {"negative scope days", [] { read<DreamingConfig>(R"({"scopeDays":-1})"); },
       "invalid value: integer `-1`, expected u32"},
      {"idle minutes beyond u32", [] { read<IdleTriggerConfig>(R"({"idleMinutes":4294967296})"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"fraction for a count", [] { read<KnowledgeSearchConfig>(R"({"candidateMultiplier":3.0})"); },
       "invalid type: floating point `3.0`, expected usize"},
      {"fraction for chunk size", [] { read<ChunkConfig>(R"({"maxChars":1.5})"); },
       "invalid type: floating point `1.5`, expected usize"},
      {"ocr concurrency beyond u8", [] { read<KnowledgeVisionConfig>(R"({"ocrConcurrency":256})"); },
       "invalid value: integer `256`, expected u8"},
      {"dimensions fraction", [] { read<EmbeddingModelConfig>(R"({"name":"n","apiDimensions":1536.5})"); },
       "invalid type: floating point `1536.5`, expected u32"},
      {"negative window", [] { read<StartupNotificationConfig>(R"({"windowSecs":-1})"); },
       "invalid value: integer `-1`, expected u64"},
      {"fractional window", [] { read<StartupNotificationConfig>(R"({"windowSecs":1.5})"); },
       "invalid type: floating point `1.5`, expected u64"},
      // Numbers.
      {"text for a 32-bit number", [] { read<MmrConfig>(R"({"lambda":"high"})"); },
       "invalid type: string \"high\", expected f32"},
      {"text for a 64-bit number", [] { read<HybridSearchConfig>(R"({"rrfK":"60"})"); },
       "invalid type: string \"60\", expected f64"},
      {"text for a similarity", [] { read<MaintenanceConfig>(R"({"dedupSimilarity":"x"})"); },
       "invalid type: string \"x\", expected f32"},
      // Required keys.
      {"embedding model without name", [] { read<EmbeddingModelConfig>(R"({"id":"x"})"); }, "missing field `name`"},
      {"provider without anything", [] { read<ExternalMemoryProviderConfig>("{}"); }, "missing field `id`"},
      {"provider without display name", [] { read<ExternalMemoryProviderConfig>(R"({"id":"a","kind":"zep"})"); },
       "missing field `displayName`"},
      {"positional provider too short", [] { read<ExternalMemoryProviderConfig>(R"(["a","zep"])"); },
       "invalid length 2, expected struct ExternalMemoryProviderConfig with 8 elements"},
      {"chain without primary", [] { read<RecallSummaryConfig>(R"({"modelOverride":{"fallbacks":[]}})"); },
       "missing field `primary`"},
      {"dreaming chain without primary", [] { read<DreamingConfig>(R"({"modelOverride":{}})"); },
       "missing field `primary`"},
      {"account without label", [] { read<ChannelAccountConfig>(R"({"id":"a","channelId":"slack"})"); },
       "missing field `label`"},
      {"backend without binary", [] { read<AcpBackendConfig>(R"({"id":"a","name":"A"})"); },
       "missing field `binary`"},
      {"distribution without package", [] { read<AcpDistributionDescriptor>(R"({"source":"native"})"); },
       "missing field `package`"},
      {"platform file without digest",
       [] { read<AcpDistributionFile>(R"({"platform":"linux","architecture":"arm64","file":"f"})"); },
       "missing field `sha256`"},
      {"server without transport", [] { read<McpServerConfig>(R"({"id":"s","name":"s"})"); },
       "missing field `transport`"},
      {"server without id", [] { read<McpServerConfig>(R"({"name":"s","transport":{"kind":"sse","url":"u"}})"); },
       "missing field `id`"},
      {"target without chat", [] { read<CronDeliveryTarget>(R"({"channelId":"slack","accountId":"a"})"); },
       "missing field `chatId`"},
      // Enumerations: exact spellings only.
      {"provider type case", [] { read<EmbeddingModelConfig>(R"({"name":"n","providerType":"Google"})"); },
       "unknown variant `Google`, expected `openai-compatible` or `google`"},
      {"provider kind hyphen", [] { read<ExternalMemoryProviderConfig>(R"({"id":"a","kind":"open-viking","displayName":"V"})"); },
       "unknown variant `open-viking`, expected one of `mem0`, `zep`, `supermemory`, `honcho`, `hindsight`, "
       "`open_viking`, `custom`"},
      {"sync policy", [] { read<ExternalMemoryProviderConfig>(R"({"id":"a","kind":"zep","displayName":"Z","syncPolicy":"pull"})"); },
       "unknown variant `pull`, expected one of `off`, `manual`, `pull_only`, `push_only`, `bidirectional`"},
      {"enum object with two keys",
       [] { read<ExternalMemoryProviderConfig>(R"({"id":"a","kind":{"zep":null,"mem0":null},"displayName":"Z"})"); },
       "invalid value: map, expected map with a single key"},
      {"pairing as a group policy", [] { read<TelegramGroupConfig>(R"({"groupPolicy":"pairing"})"); },
       "unknown variant `pairing`, expected one of `open`, `allowlist`, `disabled`"},
      {"disabled as a direct-message policy", [] { read<SecurityConfig>(R"({"dmPolicy":"disabled"})"); },
       "unknown variant `disabled`, expected one of `open`, `allowlist`, `pairing`"},
      {"proxy mode case", [] { read<ProxyConfig>(R"({"mode":"System"})"); },
       "unknown variant `System`, expected one of `system`, `none`, `custom`"},
      {"distribution source", [] { read<AcpDistributionDescriptor>(R"({"source":"npm","package":"p"})"); },
       "unknown variant `npm`, expected one of `native`, `package_adapter`, `custom`"},
      {"protocol", [] { read<AcpBackendConfig>(R"({"id":"a","name":"A","binary":"b","protocol":"v2"})"); },
       "unknown variant `v2`, expected `v1` or `legacy02`"},
      {"trust level", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":["sse","u"],"trustLevel":"full"})"); },
       "unknown variant `full`, expected `untrusted` or `trusted`"},
      // Channel ids are any text, never another kind of value.
      {"number as channel id", [] { read<ChannelAccountConfig>(R"({"id":"a","channelId":5,"label":"L"})"); },
       "data did not match any variant of untagged enum ChannelId"},
      {"null as channel id", [] { read<ChannelAccountConfig>(R"({"id":"a","channelId":null,"label":"L"})"); },
       "data did not match any variant of untagged enum ChannelId"},
      // Maps and switches.
      {"groups as a list", [] { read<SecurityConfig>(R"({"groups":[]})"); }, "invalid type: sequence, expected a map"},
      {"group entry as text", [] { read<SecurityConfig>(R"({"groups":{"g":"x"}})"); },
       "invalid type: string \"x\", expected struct TelegramGroupConfig"},
      {"deferred tools as a list", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":["sse","u"],"deferredTools":[]})"); },
       "invalid type: sequence, expected a boolean"},
      {"env value not text", [] { read<AcpBackendConfig>(R"({"id":"a","name":"A","binary":"b","env":{"K":1}})"); },
       "invalid type: integer `1`, expected a string"},
      // The transport's own tag.
      {"transport kind rest", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"kind":"rest"}})"); },
       "unknown variant `rest`, expected one of `stdio`, `streamableHttp`, `sse`, `webSocket`"},
      {"transport without kind", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"url":"u"}})"); },
       "missing field `kind`"},
      {"transport kind not text", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"kind":1}})"); },
       "invalid type: integer `1`, expected variant identifier"},
      {"transport as text", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":"stdio"})"); },
       "invalid type: string \"stdio\", expected internally tagged enum McpTransportSpec"},
      {"empty positional transport", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":[]})"); },
       "missing field `kind`"},
      {"stdio without command", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"kind":"stdio"}})"); },
       "missing field `command`"},
      {"network kind without url", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":{"kind":"webSocket"}})"); },
       "missing field `url`"},
      {"positional stdio without command", [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":["stdio"]})"); },
       "invalid length 0, expected struct variant McpTransportSpec::Stdio with 3 elements"},
      {"positional network transport too long",
       [] { read<McpServerConfig>(R"({"id":"s","name":"s","transport":["sse","u","v"]})"); },
       "invalid length 2, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.read, ThrowsMessage<ov::Error>(HasSubstr(c.message)));
  }
}

}  // namespace
}  // namespace ov::core

namespace ov::core {
namespace {

// 32-bit numbers are written in their own shortest form, 64-bit ones always with a fraction
// part; a whole number is accepted for either.
TEST(SectionRecordsJson, NumbersKeepTheirWidthsShortestText) {
  EXPECT_EQ(compact(read<MmrConfig>(R"({"lambda":0.7})")), R"({"enabled":true,"lambda":0.7})");
  EXPECT_EQ(compact(read<DedupConfig>(R"({"thresholdHigh":0.1,"thresholdMerge":3})")),
            R"({"thresholdHigh":0.1,"thresholdMerge":3.0})");
  EXPECT_EQ(compact(read<HybridSearchConfig>(R"({"rrfK":60})")), R"({"vectorWeight":0.6,"textWeight":0.4,"rrfK":60.0})");
  EXPECT_EQ(compact(read<PromotionThresholds>(R"({"minScore":1})")), R"({"minScore":1.0,"maxPromote":5})");
  // A 64-bit key keeps what a 32-bit one would round away.
  EXPECT_EQ(compact(read<KnowledgeSearchConfig>(R"({"textWeight":0.1234567891234,"mmrLambda":0.1234567891234})")),
            R"({"textWeight":0.1234567891234,"vectorWeight":0.6,"rrfK":60.0,"mmrLambda":0.12345679,)"
            R"("candidateMultiplier":3})");
}

// A present record with some keys keeps the defaults of the others, in both forms.
TEST(SectionRecordsJson, PartlyGivenRecordsKeepTheOtherDefaults) {
  const auto mmr = read<MmrConfig>(R"({"lambda":0.5})");
  EXPECT_TRUE(mmr.enabled);
  EXPECT_EQ(mmr.lambda, 0.5f);
  const auto decay = read<TemporalDecayConfig>(R"({"halfLifeDays":14})");
  EXPECT_FALSE(decay.enabled);
  EXPECT_EQ(decay.half_life_days, 14.0);
  EXPECT_EQ(read<CronTriggerConfig>(R"({"enabled":true})").cron_expr, "0 0 3 * * *");
  EXPECT_EQ(read<MaintenanceCronTrigger>(R"({"enabled":true})").cron_expr, "0 30 3 * * *");
  EXPECT_TRUE(read<IdleTriggerConfig>(R"({"idleMinutes":10})").enabled);

  MaintenanceTasks tasks;
  tasks.auto_tag = false;
  EXPECT_EQ(read<MaintenanceTasks>(R"({"autoTag":false})"), tasks);
  EXPECT_EQ(written(tasks).size(), 12u);

  const auto hybrid = read<HybridSearchConfig>("[0.5, 0.25]");
  EXPECT_EQ(hybrid.vector_weight, 0.5f);
  EXPECT_EQ(hybrid.text_weight, 0.25f);
  EXPECT_EQ(hybrid.rrf_k, 60.0);
  const auto search = read<KnowledgeSearchConfig>("[0.1, 0.2, 30]");
  EXPECT_EQ(search.rrf_k, 30.0);
  EXPECT_EQ(search.mmr_lambda, 0.7f);
  EXPECT_EQ(search.candidate_multiplier, 3u);
  const auto promotion = read<PromotionThresholds>("[0.5]");
  EXPECT_EQ(promotion.min_score, 0.5f);
  EXPECT_EQ(promotion.max_promote, 5u);

  const auto selection = read<EmbeddingSelection>(R"({"modelConfigId":"emb"})");
  EXPECT_FALSE(selection.enabled);
  EXPECT_EQ(selection.model_config_id, "emb");
  EXPECT_FALSE(selection.active_signature.has_value());

  const auto retention = read<KnowledgeMediaRetentionConfig>("{}");
  EXPECT_FALSE(retention.enabled);
  EXPECT_TRUE(retention.prune_when_over_quota);
}

// Keys the records do not know are skipped at any depth and gone after the next write;
// optional values given as null are unset and follow their record's omission rule.
TEST(SectionRecordsJson, UnknownKeysAndNullOptionalsAreDroppedOnWrite) {
  EXPECT_EQ(compact(read<DreamingConfig>(R"({"future":1,"promotion":{"minScore":0.5,"extra":[1]}})")),
            compact(read<DreamingConfig>(R"({"promotion":{"minScore":0.5}})")));
  EXPECT_EQ(compact(read<RecallSummaryConfig>(R"({"modelOverride":null})")), compact(RecallSummaryConfig{}));
  EXPECT_EQ(compact(read<KnowledgeCompileConfig>(R"({"agentId":null,"modelOverride":null})")), R"({"agentId":null})");
  EXPECT_EQ(compact(read<ExternalMemoryProviderConfig>(
                R"({"id":"a","kind":"zep","displayName":"Z","lastSyncAt":null,"lastError":"boom"})")),
            R"({"id":"a","kind":"zep","displayName":"Z","enabled":false,"syncPolicy":"off","endpointConfigured":false,)"
            R"("lastError":"boom"})");
  // An enum given as a one-key object reads like its plain text and is written as text.
  EXPECT_EQ(read<ExternalMemoryProviderConfig>(
                R"({"id":"a","kind":"zep","displayName":"Z","syncPolicy":{"push_only":null}})")
                .sync_policy,
            ExternalMemorySyncPolicy::PushOnly);
}

}  // namespace
}  // namespace ov::core
