#include "ov/agent_runtime/wire.hpp"

#include <mutex>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/agent_runtime/turn_executor.hpp"
#include "ov/base/error.hpp"
#include "ov/core/agent/side_query.hpp"
#include "ov/core/chat_engine/turn_kernel.hpp"

namespace ov::agent_runtime {

void wire() {
  static std::once_flag wired;
  std::call_once(wired, [] {
    // The one-shot provider runtime first (summaries, titles, judges, side queries; over the
    // Chat Completions shape until the other adapters land), then the turn executor.
    if (!core::try_register_one_shot_runtime(make_chat_completions_one_shot_runtime())) {
      ov::fatal("ov-agent-runtime one-shot Provider runtime must register exactly once");
    }
    if (!core::chat_engine::agent_turn_executor().set(make_agent_turn_executor())) {
      ov::fatal("ov-agent-runtime executor must be registered exactly once");
    }
  });
}

}  // namespace ov::agent_runtime
