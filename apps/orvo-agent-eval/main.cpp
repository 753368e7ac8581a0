// Process entry of orvo-agent-eval: prepare the process, then run the evaluation main
// with the command-line parser of this program.
#include "cli.hpp"
#include "ov/eval/eval_main.hpp"

int main(int argc, char** argv) {
  ov::eval::prepare_process();
  return ov::eval::run_async_main([&] { return ov::eval::app::parse_cli(argc, argv); });
}
