#include "ov/eval/feature_wiring.hpp"

#include "ov/updater/wire.hpp"
#include "ov/agent_runtime/wire.hpp"
#include "ov/memory/wire.hpp"
#include "ov/goal/wire.hpp"
#include "ov/assistant/wire.hpp"
#include "ov/workflow/wire.hpp"
#include "ov/weather/wire.hpp"
#include "ov/acp/wire.hpp"
#include "ov/mac/wire.hpp"
#include "ov/design/wire.hpp"
#include "ov/browser/wire.hpp"
#include "ov/vcs/wire.hpp"
#include "ov/mcp/wire.hpp"
#include "ov/pet/wire.hpp"
#include "ov/media/wire.hpp"
#include "ov/local_llm/wire.hpp"
#include "ov/dash/wire.hpp"
#include "ov/channel/wire.hpp"
#include "ov/knowledge/wire.hpp"
#include "ov/skills/wire.hpp"
#include "ov/improve/wire.hpp"
#include "ov/cron/wire.hpp"

namespace ov::eval {

void wire_all_features() {
  // The order is fixed: a library may rely on registrations of those before it. Each wire()
  // keeps its own once-flag, so a second call costs one flag test per library.
  ov::updater::wire();
  ov::agent_runtime::wire();
  ov::memory::wire();
  ov::goal::wire();
  ov::assistant::wire();
  ov::workflow::wire();
  ov::weather::wire();
  ov::acp::wire();
  ov::mac::wire();
  ov::design::wire();
  ov::browser::wire();
  ov::vcs::wire();
  ov::mcp::wire();
  ov::pet::wire();
  ov::media::wire();
  ov::local_llm::wire();
  ov::dash::wire();
  ov::channel::wire();
  ov::knowledge::wire();
  ov::skills::wire();
  ov::improve::wire();
  ov::cron::wire();
}

}  // namespace ov::eval
