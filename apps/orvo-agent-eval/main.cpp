// Process entry of orvo-agent-eval. The command line is built in the next step.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("orvo-agent-eval %s\n", OV_VERSION);
    return 0;
  }
  return 2;
}
