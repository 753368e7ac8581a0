// Shared by the stream benchmarks: a clock helper and the events of a typical streamed turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ov::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The event at `seq`: a turn that thinks, answers, calls a tool and goes on, ten events a step.
inline std::string turn_event(std::uint64_t seq) {
  const std::uint64_t step = seq / 10;
  switch (seq % 10) {
    case 0:
    case 1:
      return fmt::format(R"({{"content":"weighing option {} ","type":"thinking_delta"}})", seq);
    case 6:
      return fmt::format(R"({{"arguments":"{{\"path\":\"src/file{}.cpp\"}}","call_id":"call-{}","name":"read_file",)"
                         R"("replay_safe":true,"type":"tool_call"}})",
                         step, step);
    case 7:
      return fmt::format(R"({{"call_id":"call-{}","duration_ms":12,"is_error":false,"name":"read_file",)"
                         R"("replay_safe":true,"result":"line one\nline two of file {}","tool_metadata":{{"lines":2}},)"
                         R"("type":"tool_result"}})",
                         step, step);
    case 8:
      return R"({"input_tokens":1200,"output_tokens":40,"type":"usage"})";
    default:
      return fmt::format(R"({{"content":"answer text {} ","type":"text_delta"}})", seq);
  }
}

}  // namespace ov::bench
