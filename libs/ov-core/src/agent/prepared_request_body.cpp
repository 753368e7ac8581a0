#include "ov/core/agent/prepared_request_body.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "ov/core/session/prompt_cache_key.hpp"

namespace ov::core {

PreparedRequestBody make_prepared_body(PreparedBodyIdentity identity, const nlohmann::json& body) {
  // dump() with the strict error handler refuses text that is not UTF-8 instead of sending a
  // body the provider would read differently from what was fingerprinted.
  std::string bytes = body.dump();
  return make_prepared_body_from_bytes(std::move(identity), std::move(bytes));
}

PreparedRequestBody make_prepared_body_from_bytes(PreparedBodyIdentity identity, std::string bytes) {
  PreparedRequestBody out;
  out.body_fingerprint = audit_fingerprint(kPreparedBodyFingerprintDomain, bytes);
  out.body_len = bytes.size();
  out.body = std::make_shared<const std::string>(std::move(bytes));
  out.model_id = std::move(identity.model_id);
  out.round = identity.round;
  out.request_shape = identity.request_shape;
  out.provider_family = identity.provider_family;
  out.pass_through_text = std::move(identity.pass_through_text);
  out.reasoning_effort = std::move(identity.reasoning_effort);
  out.pass_through_byte = identity.pass_through_byte;
  out.reprepare_state = identity.reprepare_state;
  return out;
}

}  // namespace ov::core
