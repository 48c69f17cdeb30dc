// Command files (a JSON array, one command, or JSON lines with comments) read
// from a file, and scripts with weighted random choices.
// fuzz-sources: src/engine/app/command_file_reader.cpp src/engine/protocol/*.cpp src/base/text.cpp src/base/file_text.cpp src/base/float_text.cpp src/base/duration.cpp src/base/replace_file.cpp
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/app/command_files.hpp"
#include "engine/protocol/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const int fd = ::memfd_create("commands", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  RangeRng rng(7);
  (void)read_command_file("/proc/self/fd/" + std::to_string(fd), rng);
  ::close(fd);
  if (auto value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size))) {
    RangeRng script_rng(11);
    (void)expand_script(std::move(*value), script_rng);
  }
  return 0;
}
