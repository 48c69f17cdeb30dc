// Bank index parsing over arbitrary file contents, plus reading every sound
// the index names.
// fuzz-sources: src/engine/loading/bank_*.cpp src/engine/loading/decode.cpp src/engine/loading/ffmpeg_policy.cpp src/engine/loading/ogg_reader.cpp src/engine/loading/vwav/*.cpp src/engine/protocol/json_reader.cpp src/engine/protocol/value_readers.cpp src/base/float_text.cpp src/base/text.cpp src/engine/loading/ffmpeg_input.cpp src/base/replace_file.cpp
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/loading/bank_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool key_set = [] { return ::setenv(velmora::kBankKeyEnv, "fuzz-key", 1) == 0; }();
  (void)key_set;
  int fd = ::memfd_create("vbank", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto bank = velmora::parse_bank(path, [](std::string_view) {});
  if (bank) {
    for (const auto& [id, entry] : bank->sounds) {
      auto bytes = velmora::read_bank_sound(*bank, entry);
      if (bytes && bytes->size() != entry.length) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
