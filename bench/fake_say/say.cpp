// A speech program that answers at once, for bench_speech: it writes the
// short loud clip of the monitor benchmarks to the path after "-o" and exits.
#include <cstring>
#include <string>

#include "../monitor_support.hpp"

using namespace velmora_bench;

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-o") == 0) {
      write_clip(argv[i + 1]);
      return 0;
    }
  return 2;
}
