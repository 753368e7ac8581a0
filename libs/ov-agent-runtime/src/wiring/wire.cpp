#include "ov/agent_runtime/wire.hpp"

#include <mutex>

#include "ov/agent_runtime/provider_adapters/chat_completions_adapter.hpp"
#include "ov/core/agent/side_query.hpp"

namespace ov::agent_runtime {

void wire() {
  static std::once_flag wired;
  std::call_once(wired, [] {
    // The one-shot provider runtime (summaries, titles, judges, side queries) over the
    // Chat Completions shape; the other request shapes are added as their adapters land.
    core::set_one_shot_runtime(make_chat_completions_one_shot_runtime());
  });
}

}  // namespace ov::agent_runtime
