// The TOML configuration file over arbitrary text: never throws, at most a
// warning line, and the settings resolve from whatever was read.
// fuzz-sources: src/engine/app/config.cpp src/base/env.cpp src/base/text.cpp src/base/memory_budget.cpp src/base/processors.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/app/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string warning;
  const EngineConfig cfg =
      parse_engine_config("fuzz.toml", std::string(reinterpret_cast<const char*>(data), size), &warning);
  if (!warning.empty() && warning.rfind("Warning: ", 0) != 0) std::abort();
  const StartupSettings s = resolve_startup_settings(cfg, 4);
  if (s.worker_threads == 0) std::abort();  // 0 workers in the file means "not set"
  return 0;
}
