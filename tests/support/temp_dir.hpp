#pragma once
// A fresh directory under /tmp for one scope.
#include <filesystem>
#include <string_view>

namespace velmora::test {

// A fresh directory under /tmp (short, so socket paths below it fit), removed
// with everything in it on destruction, even where a test took permissions
// away below it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `content` to `name` (creating parent directories) and returns the path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test
