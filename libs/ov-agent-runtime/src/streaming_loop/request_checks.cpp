// Decisions taken from tool results: discovery tools, activations, started jobs, digests.

#include "ov/agent_runtime/streaming_loop/request_checks.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "ov/agent_runtime/streaming_loop/round_preparation.hpp"
#include "ov/base/crypto.hpp"
#include "ov/base/error.hpp"
#include "ov/base/log.hpp"
#include "ov/core/stores/side_stores.hpp"

namespace ov::agent_runtime::streaming_loop {

namespace {

// A copy of `value` with every integral finite floating-point number turned into an integer,
// so that 1.0 and 1 digest alike.
nlohmann::json request_checks_canonical(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = request_checks_canonical(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& item : value) out.push_back(request_checks_canonical(item));
    return out;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) {
      if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
      if (d < 0 && d >= -9223372036854775808.0) return static_cast<std::int64_t>(d);
    }
  }
  return value;
}

std::string_view request_checks_trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

bool is_discovery_tool(std::string_view name) {
  return name == "tool_search" || name == "mcp_resource" || name == "mcp_prompt";
}

bool request_has_tool_search(bool enabled, const std::vector<nlohmann::json>& tool_definitions) {
  return enabled && offers_tool_search(tool_definitions);
}

bool apply_tool_search_activation(const nlohmann::json& result, std::vector<std::string>& activated) {
  if (!result.is_object()) return false;
  const auto kind = result.find("kind");
  if (kind == result.end() || !kind->is_string() || *kind != "tool_search_activation") return false;
  const auto names = result.find("activatedToolNames");
  if (names == result.end() || !names->is_array()) return false;
  for (const nlohmann::json& name : *names) {
    if (!name.is_string()) continue;
    const std::string& text = name.get_ref<const std::string&>();
    if (std::find(activated.begin(), activated.end(), text) == activated.end()) activated.push_back(text);
  }
  return true;
}

std::optional<ToolCeilingDelta> parse_skill_activation_delta(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  const auto kind = result.find("kind");
  if (kind == result.end() || !kind->is_string() || *kind != "skill_activation_delta") return std::nullopt;
  const auto ceiling = result.find("toolCeiling");
  if (ceiling == result.end()) return std::nullopt;

  std::string name;
  const nlohmann::json* allowed = nullptr;
  if (ceiling->is_string()) {
    name = ceiling->get<std::string>();
    if (auto it = result.find("allowedTools"); it != result.end()) allowed = &*it;
  } else if (ceiling->is_object()) {
    const auto inner = ceiling->find("kind");
    if (inner == ceiling->end() || !inner->is_string()) return std::nullopt;
    name = inner->get<std::string>();
    if (auto it = ceiling->find("allowedTools"); it != ceiling->end()) allowed = &*it;
  } else {
    return std::nullopt;
  }

  if (name == "unspecified") return ToolCeilingDelta{.kind = ToolCeilingDelta::Kind::Unspecified};
  if (name == "deny_all") return ToolCeilingDelta{.kind = ToolCeilingDelta::Kind::DenyAll};
  if (name != "restricted" || allowed == nullptr || !allowed->is_array() || allowed->empty()) return std::nullopt;
  ToolCeilingDelta delta{.kind = ToolCeilingDelta::Kind::Restricted};
  for (const nlohmann::json& tool : *allowed) {
    // One element of another type makes the whole list unusable, not just that element.
    if (!tool.is_string()) return std::nullopt;
    delta.allowed_tools.push_back(tool.get<std::string>());
  }
  return delta;
}

std::optional<std::string> started_job_id(std::string_view result_text) {
  const nlohmann::json value =
      nlohmann::json::parse(request_checks_trim(result_text), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto status = value.find("status");
  const auto job = value.find("job_id");
  if (status == value.end() || job == value.end() || !status->is_string() || !job->is_string()) return std::nullopt;
  if (*status != "started") return std::nullopt;
  std::string id = job->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

bool started_job_owned_by_call(std::string_view job_id, const ToolCallOwner& owner) {
  if (job_id.empty() || owner.session_id.empty() || owner.call_id.empty()) return false;
  const std::shared_ptr<core::stores::SideStore> store =
      core::stores::side_store(core::stores::SideStoreKind::BackgroundJobs);
  if (!store) return false;
  bool owned = false;
  try {
    store->with_connection([&](SQLite::Database& db) {
      SQLite::Statement st(db,
                           "SELECT 1 FROM background_jobs WHERE job_id = ?1 AND session_id = ?2 "
                           "AND tool_call_id = ?3 AND created_at >= ?4");
      st.bind(1, std::string(job_id));
      st.bind(2, owner.session_id);
      st.bind(3, owner.call_id);
      st.bind(4, static_cast<std::int64_t>(owner.started_unix_secs));
      owned = st.executeStep();
    });
  } catch (const std::exception& e) {
    OV_LOG_WARN("async_jobs", "cancel", "could not read the owner of background job {}: {}", job_id,
                ov::error_text(e));
    return false;
  }
  return owned;
}

std::string json_digest(const nlohmann::json& value) {
  std::string text;
  try {
    text = request_checks_canonical(value).dump();
  } catch (const std::exception&) {
    // Not writable canonically (a string that is not UTF-8): its compact text with the bad
    // bytes replaced.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return ov::crypto::sha256_hex(text);
}

}  // namespace ov::agent_runtime::streaming_loop
