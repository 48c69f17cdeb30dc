// The lookup tool's line format: the first line is the search text (a leading
// "s:" asks for strict matching), the rest is the key file, scanned whole and
// fed in small pieces; both must give the same result.
// fuzz-sources: src/bin/velmora_db/block_filter.cpp src/bin/velmora_db/entry.cpp src/bin/velmora_db/match.cpp src/bin/velmora_db/text.cpp src/base/*.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/velmora_db/match.hpp"
#include "bin/velmora_db/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::db;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nl = all.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view search = all.substr(0, nl);
  const std::string_view file = all.substr(nl + 1);
  // The tool reads only valid UTF-8 files and arguments.
  if (!is_valid_utf8(file) || !is_valid_utf8(search)) return 0;
  const bool strict = search.starts_with("s:");
  if (strict) search.remove_prefix(2);
  const Query query{std::string(search), strict};
  const std::string whole = search_text(file, query);
  // Fed in pieces that each end with a line feed, as the reader does.
  Scanner scanner(query);
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    for (int lines = 1; end != std::string_view::npos && lines < 3; ++lines) {
      const std::size_t next = file.find('\n', end + 1);
      if (next == std::string_view::npos) break;
      end = next;
    }
    end = end == std::string_view::npos ? file.size() : end + 1;
    scanner.feed(file.substr(start, end - start));
    start = end;
  }
  if (scanner.result() != whole) std::abort();
  return 0;
}
