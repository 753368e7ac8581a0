// A session database with a running turn (the journal fixture) plus request plans that hold
// stored exact bodies, for the payload, plan-transition and manual-retry tests.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>

#include "ov/core/session/prompt_cache_key.hpp"
#include "ov/core/session/request_plans.hpp"
#include "stream_journal_fixture.hpp"

namespace ov::core::session::testing {

class RequestPayloadTest : public JournalTest {
 protected:
  // A request body and its prepared identity.
  const std::string body = R"({"messages":[],"model":"m"})";
  const std::string fingerprint = audit_fingerprint("prepared-provider-request-body-v1", body);

  // A UUID text of its own for every call.
  std::string next_uuid() { return fmt::format("00000000-0000-4000-8000-{:012d}", ++uuids_); }

  // An "active" owner for `plan_id`, a committed reservation and one live inline object of the
  // body's size; returns the payload id.
  std::string store_payload(const std::string& plan_id) {
    const std::string payload = next_uuid();
    const std::string reservation = next_uuid();
    payload_reservation_[payload] = reservation;
    exec("INSERT INTO request_payload_owners (owner_id, session_id, owner_state, created_at, updated_at) VALUES ('" +
         plan_id + "', '" + session + "', 'active', 't', 't')");
    exec(fmt::format("INSERT INTO request_payload_reservations (reservation_id, owner_id, payload_id, reserved_bytes, "
                     "quota_state, created_at, updated_at) VALUES ('{}', '{}', '{}', {}, 'committed', 't', 't')",
                     reservation, plan_id, payload, body.size()));
    exec(fmt::format("INSERT INTO request_payload_objects (payload_id, owner_id, reservation_id, storage_kind, "
                     "availability, object_state, quota_state, retention_state, plaintext_bytes, ciphertext_bytes, "
                     "cipher_version, keyed_digest, nonce, inline_ciphertext, created_at, updated_at) VALUES "
                     "('{}', '{}', '{}', 'inline_db', 'stored', 'live', 'committed', 'retained', {}, 40, 1, '{}', "
                     "zeroblob(12), x'00', 't', 't')",
                     payload, plan_id, reservation, body.size(), digest));
    return payload;
  }

  // A prepared plan of `run_id` for the session's current version, optionally naming a stored
  // body.
  PreparedRequestPlan prepared(const std::string& plan_id, const std::string& run_id = "run-1",
                               const std::string& role = "main_continuation",
                               const std::optional<std::string>& payload = std::nullopt) {
    PreparedRequestPlan p;
    p.plan.request_plan_id = plan_id;
    p.plan.session_id = session;
    p.plan.branch_id = session;
    p.plan.run_id = run_id;
    p.plan.attempt_no = 1;
    p.plan.request_role = role;
    p.plan.cache_identity_hash = "cache";
    p.plan.provider_id = "prov";
    p.plan.model_id = "model";
    p.plan.request_shape = "chat_completions";
    p.plan.final_capacity_count_json = "{}";
    p.plan.prepared_body_fingerprint = fingerprint;
    p.plan.prepared_body_bytes = static_cast<std::int64_t>(body.size());
    p.plan.endpoint_kind = "chat";
    p.plan.content_type = "application/json";
    if (payload) {
      p.plan.payload_availability = "stored";
      p.plan.exact_payload_id = *payload;
      p.plan.exact_payload_reservation_id = payload_reservation_.at(*payload);
      p.plan.exact_payload_keyed_digest = digest;
      p.plan.exact_payload_storage_kind = "inline_db";
      p.plan.exact_payload_stored_bytes = static_cast<std::int64_t>(body.size());
    }
    p.body = body;
    return p;
  }

  RequestDispatchClaim claim_for(const std::string& attempt = "attempt-1") const {
    return {.request_attempt_id = attempt,
            .prepared_body_fingerprint = fingerprint,
            .endpoint_kind = "chat",
            .content_type = "application/json",
            .prepared_body_bytes = body.size()};
  }

  // A plan (of `run_id`, with a stored body when `stored`) moved through the real transitions
  // into "send_unknown"; returns its payload id ("" without one).
  // Each branch holds one open main plan at most: pass another `branch` for a second one.
  std::string send_unknown_plan(const std::string& plan_id, const std::string& run_id, bool stored = true,
                                const std::string& branch = "main") {
    const std::string payload = stored ? store_payload(plan_id) : "";
    PreparedRequestPlan p =
        prepared(plan_id, run_id, "main_continuation", stored ? std::optional<std::string>(payload) : std::nullopt);
    p.plan.branch_id = branch;
    persist_prepared_request_plan(*db, p);
    claim_request_dispatch(*db, session, plan_id, claim_for());
    mark_request_send_unknown(*db, session, plan_id, std::nullopt);
    return payload;
  }

  // "object_state/availability/quota/retention/reason" of a payload object.
  std::string object_of(const std::string& payload) {
    return text("SELECT object_state || '/' || availability || '/' || quota_state || '/' || retention_state || '/' "
                "|| COALESCE(scrub_reason, '-') FROM request_payload_objects WHERE payload_id = '" + payload + "'");
  }
  std::string owner_of(const std::string& plan_id) {
    return text("SELECT owner_state FROM request_payload_owners WHERE owner_id = '" + plan_id + "'");
  }
  std::string reservation_of(const std::string& payload) {
    return text("SELECT quota_state FROM request_payload_reservations WHERE payload_id = '" + payload + "'");
  }
  // "state/outcome" of a plan.
  std::string plan_state(const std::string& id) {
    return text("SELECT state || '/' || COALESCE(terminal_outcome, '-') FROM request_projection_plans "
                "WHERE request_plan_id = '" + id + "'");
  }
  // Every row that the plan and payload operations may touch.
  std::string everything() {
    return dump("request_projection_plans") + dump("request_payload_owners") + dump("request_payload_reservations") +
           dump("request_payload_objects") + dump("context_projection_epochs") +
           dump("session_context_compaction_recovery") + dump("session_projection_versions");
  }

  const std::string digest = std::string(64, 'd');

 private:
  int uuids_ = 0;
  std::map<std::string, std::string> payload_reservation_;
};

}  // namespace ov::core::session::testing
