// A process that dies in the middle of a streamed turn, for the crash-recovery test: it opens
// the session store of OV_DATA_DIR, starts a turn with a stream run, journals its deltas in a
// few batches (each also written to the emergency spool), prints
// "ready <session id> <run id> <turn id>" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "ov/base/error.hpp"
#include "ov/base/paths.hpp"
#include "ov/core/session/session_db.hpp"
#include "ov/core/session/stream_spool.hpp"
#include "runtime/stream_recovery_support.hpp"

int main() {
  using namespace ov::core;
  try {
    auto db = session::SessionDB::open(ov::data_root_dir() / "sessions.db");
    const testing::TestRun run = testing::start_test_run(*db);
    const std::vector<session::JournalBatch> batches = {
        testing::journal_batch(run.run_id, 0, 1, {testing::text_delta("Alpha "), testing::text_delta("beta ")}),
        testing::journal_batch(run.run_id, 1, 3, {testing::text_delta("gamma ")}),
        testing::journal_batch(run.run_id, 2, 4, {testing::text_delta("delta")}),
    };
    for (const session::JournalBatch& batch : batches) {
      session::append_journal_batch(*db, batch);
      session::append_stream_spool(run.run_id, batch);
    }
    std::printf("ready %s %s %s\n", run.session_id.c_str(), run.run_id.c_str(), run.turn_id.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "crash child: %s\n", ov::error_text(e).c_str());
    return 1;
  }
}
