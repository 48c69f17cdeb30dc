// Some jobs have exactly one door in the source tree, so their rules are
// applied in one place: this test reads every file below src/ and names each
// one outside the door that calls what only the door may call.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Door {
  std::string_view job;
  std::string_view file;  // relative to src/: the only file that may call them
  std::vector<std::string_view> calls;
};

const Door kDoors[] = {
    {"starting a program",
     "engine/loading/child_process.cpp",
     {"posix_spawn", "fork(", "vfork(", "execv", "execl", "popen(", "std::system("}},
    {"opening encoded audio through FFmpeg",
     "engine/loading/ffmpeg_input.cpp",
     {"avformat_open_input", "avio_alloc_context", "avcodec_open2", "swr_alloc"}},
};

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SingleDoors, OnlyTheDoorCallsWhatItGuards) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  std::ostringstream found;
  std::size_t doors_seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string rel = fs::relative(e.path(), src).generic_string();
    const std::string text = text_of(e.path());
    for (const Door& d : kDoors) {
      const bool is_door = rel == d.file;
      for (std::string_view call : d.calls) {
        if (text.find(call) == std::string::npos) continue;
        if (is_door)
          ++doors_seen;
        else
          found << "  " << rel << " calls " << call << " (" << d.job << " belongs to " << d.file << ")\n";
      }
    }
  }
  EXPECT_GE(doors_seen, std::size(kDoors)) << "a door no longer calls what it guards; is VELMORA_SOURCE_DIR right?";
  EXPECT_TRUE(found.str().empty()) << found.str();
}

}  // namespace
}  // namespace velmora
