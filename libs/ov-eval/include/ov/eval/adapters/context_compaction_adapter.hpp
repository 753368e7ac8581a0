// ov/eval/adapters/context_compaction_adapter.hpp: the adapter of suites that check the
// core's context compaction against its built-in conformance cases.
//
// A case names one conformance case by its id; the adapter runs it and turns its report into
// the case's result. It needs no runtime, session database, fixture file or network.
//
//   CaseResult r = run_context_compaction_case(suite, planned_case);
//
// Thread safety: any thread; every case works on its own values.
#pragma once

#include "ov/eval/adapters/case_adapter.hpp"

namespace ov::eval::adapters {

// The conformance case named by `planned_case.id` (compared exactly): one check per contract
// check in the runner's order, with its name, detail and metric; the status is the report's
// own flag. An unknown id throws "unknown context compaction eval case <id>", which the case
// child records as "infra_error", as it does any failure of the runner.
CaseResult run_context_compaction_case(const PlannedSuite& suite, const PlannedCase& planned_case);

}  // namespace ov::eval::adapters
