// ov/eval/model_supervisor/product_server.hpp: what the evaluation program fixes about the
// product server program it starts (the supervisor and the fake-provider smoke): its file
// names, its command line, the environment it is given and its readiness probe. The server
// itself is a separate program; nothing here starts it.
//
// Command line: <server> "server" "start" "--bind" <loopback address with an explicit port>.
// Standard input is the null device; standard output and standard error are the caller's.
// Ready once GET kProductServerHealthPath on the bind address answers 2xx; callers first ask
// whether the process has already exited, then probe kProductServerHealthInterval apart, at
// most kProductServerHealthAttempts times.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace ov::eval {

// File names the supervisor accepts as the last component of the canonical server path,
// compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 5> kSupervisedProductServerNames = {
    "orvo-agent-server", "orvo-agent-server.exe", "orvo-agent", "orvo-agent.exe", "orvo agent"};

// The only file name the fake-provider smoke accepts, compared exactly.
inline constexpr std::string_view kSmokeProductServerName = "orvo-agent-server";

// The arguments before the bind address, in order.
inline constexpr std::array<std::string_view, 3> kProductServerStartArguments = {"server", "start", "--bind"};

// Environment the callers add to their own.
// "1" (both callers).
inline constexpr const char* kProductServerEvalModeVariable = "OV_MODEL_EVAL_MODE";
inline constexpr std::string_view kProductServerEvalModeValue = "1";
// The bearer token the server requires from its clients (both callers).
inline constexpr const char* kProductServerTokenVariable = "OV_MODEL_EVAL_SERVER_TOKEN";
// Base64 (standard alphabet, padded) of a JSON object mapping provider ids to API keys
// (the smoke always; the supervisor only when it was given secrets).
inline constexpr const char* kProductServerProviderSecretsVariable = "OV_MODEL_EVAL_PROVIDER_SECRETS_B64";
// The supervisor's process id in decimal (supervisor only).
inline constexpr const char* kProductServerSupervisorPidVariable = "OV_MODEL_EVAL_SUPERVISOR_PID";
// The supervisor's own control token: never passed on to the server.
inline constexpr const char* kSupervisorTokenVariable = "OV_MODEL_EVAL_SUPERVISOR_TOKEN";
// The server's private data directory holding the smoke's "config.json" (smoke only).
inline constexpr const char* kProductServerDataDirVariable = "OV_DATA_DIR";
// "1": the server approves tool calls without asking (smoke only).
inline constexpr const char* kProductServerAutoApproveVariable = "OV_SERVER_AUTO_APPROVE_TOOLS";
inline constexpr std::string_view kProductServerAutoApproveValue = "1";

// The provider id the smoke's configuration points at the fake chat-completions provider.
inline constexpr std::string_view kSmokeProviderId = "eval-anchor";

// Readiness probe.
inline constexpr std::string_view kProductServerHealthPath = "/api/health";
inline constexpr std::chrono::milliseconds kProductServerHealthInterval{250};
inline constexpr int kProductServerHealthAttempts = 120;

}  // namespace ov::eval
