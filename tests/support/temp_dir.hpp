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

// A file the engine writes at a fixed path (its default logs): removed on
// destruction when it was not there before, so that a test leaves nothing
// behind, while a file that was already there (another engine's log) stays.
class FileIfNew {
 public:
  explicit FileIfNew(std::filesystem::path path);
  ~FileIfNew();
  FileIfNew(const FileIfNew&) = delete;
  FileIfNew& operator=(const FileIfNew&) = delete;

 private:
  std::filesystem::path path_;
  bool existed_;
};

}  // namespace velmora::test
