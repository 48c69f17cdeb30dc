/*
 * Makes and clears away what tests leave on disk. TempDir owns a directory with a unique name, and
 * FileIfNew notes at the start whether a file exists and removes it at the end if it did not. Both
 * destructors use error codes, as an exception from them would end the program.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests may drop permissions).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so they are skipped to leave targets outside untouched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

FileIfNew::FileIfNew(fs::path path) : path_(std::move(path)) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as present.
  existed_ = fs::exists(fs::symlink_status(path_, ec));
}

FileIfNew::~FileIfNew() {
  std::error_code ec;
  if (!existed_) fs::remove(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::string_view content) const {
  fs::path p = path_ / name;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

}  // namespace velmora::test
