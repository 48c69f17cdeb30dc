/*
 * Keeps the shared list of loaded sound banks in step with the archives on disk. An archive is
 * parsed before the list's write lock is taken, so a failed parse leaves the list as it was.
 * Directory operations first gather the .vbank paths by a recursive walk and then treat them one
 * by one, each under its own lock, so other threads can see a pass half done. Whether a path means
 * a listed bank is decided by same_bank_path alone.
 */
#include "engine/loading/bank_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "base/text.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Looks only at what follows the last dot, in any case: "a.VBANK" passes, "a.vbank.bak" does not,
// and neither does a file named just ".vbank", whose dot is at position 0.
bool has_vbank_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_iequals(std::string_view(name).substr(dot + 1), "vbank");
}

// Since stat follows links, a directory is known by its device and inode pair; without that set, a
// link back to a parent would recurse without end. A path that is gone or is no directory counts
// as success with nothing added. On an error, paths already found stay in out.
Result<Unit> scan_dir(const fs::path& dir, std::vector<std::string>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Unit{};
  if (!seen.insert({st.st_dev, st.st_ino}).second) return Unit{};  // already searched
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec.value()));
    const fs::path p = it->path();
    struct stat est {};
    if (::stat(p.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) {
      if (auto r = scan_dir(p, out, seen); !r) return r;
    } else if (has_vbank_extension(p)) {
      out.push_back(p.string());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before its own
  // check runs. Without this test a listing cut short would pass for a complete one.
  if (ec) return err(os_error_text(ec.value()));
  return Unit{};
}

bool any_loaded(const BankList& banks, const std::string& path) {
  return banks.read([&](const std::vector<Bank>& v) {
    return std::any_of(v.begin(), v.end(), [&](const Bank& b) { return same_bank_path(b.path, path); });
  });
}

}  // namespace

bool is_existing_directory(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends without looking for an entry of the same path, so loading a bank twice lists it twice.
Result<Unit> load_bank(BankList& banks, const std::string& path, bool announce, const BankLogFn& log) {
  auto bank = parse_bank(path, log);
  if (!bank) return err(bank.error());
  // Read before the lambda below moves the bank out of the result.
  const std::uint32_t n = bank->num_sounds;
  banks.write([&](std::vector<Bank>& v) { v.push_back(std::move(*bank)); });
  put_bank_log(log, "load_bank: successfully loaded bank '" + path + "' with " + std::to_string(n) + " sounds");
  if (announce) {
    std::printf("Loaded bank '%s' with %u sounds\n", path.c_str(), n);
    std::fflush(stdout);
  }
  return Unit{};
}

Result<std::uint32_t> reload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (has_nul(path)) return err(os_error_text(EINVAL));
  if (!any_loaded(banks, path)) return err("Bank '" + path + "' is not loaded");
  auto bank = parse_bank(path, log);
  if (!bank) return err(bank.error());
  const std::uint32_t n = bank->num_sounds;
  // Removal and append share one write lock, so no reader sees the list without the bank.
  // Duplicates of the path shrink to one entry, which moves to the end of the list.
  banks.write([&](std::vector<Bank>& v) {
    std::erase_if(v, [&](const Bank& b) { return same_bank_path(b.path, path); });
    v.push_back(std::move(*bank));
  });
  put_bank_log(log, "reload_bank: reloaded bank '" + path + "' (" + std::to_string(n) + " sounds)");
  std::printf("Reloaded bank '%s' with %u sounds\n", path.c_str(), n);
  std::fflush(stdout);
  return n;
}

std::size_t remove_loaded_bank(BankList& banks, const std::string& path) {
  return banks.write([&](std::vector<Bank>& v) {
    return static_cast<std::size_t>(std::erase_if(v, [&](const Bank& b) { return same_bank_path(b.path, path); }));
  });
}

// A path that is not a directory is matched against the list without needing its file, so a bank
// whose archive was deleted can still be unloaded. For a directory, only the .vbank files present
// now are tried.
Result<std::size_t> unload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (has_nul(path)) return err(os_error_text(EINVAL));
  if (!is_existing_directory(path)) {
    const std::size_t n = remove_loaded_bank(banks, path);
    if (n == 0) return err("Bank '" + path + "' is not loaded");
    put_bank_log(log, "unload_bank: removed bank '" + path + "'");
    return n;
  }
  put_bank_log(log, "unload_bank_directory: scanning directory '" + path + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(path, files); !r) return err(r.error());
  put_bank_log(log, "unload_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  std::size_t total = 0;
  for (const auto& f : files) {
    const std::size_t n = remove_loaded_bank(banks, f);
    if (n > 0) {
      put_bank_log(log, "unload_bank_directory: unloaded '" + f + "'");
      total += n;
    }
  }
  if (total == 0) return err("No loaded banks found in directory '" + path + "'");
  return total;
}

// Canonical paths make relative and linked spellings equal, but exist only for files on disk, so
// the lower-cased text is compared as a fallback. Paths that differ only in case therefore count
// as one bank. Text holding a NUL skips the file system, where it would be cut short at that byte.
bool same_bank_path(const std::string& a, const std::string& b) {
  if (!has_nul(a) && !has_nul(b)) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb && ca == cb) return true;
  }
  return unicode_lower(a) == unicode_lower(b);
}

Result<Unit> find_bank_files(const std::string& dir, std::vector<std::string>& out) {
  if (!is_existing_directory(dir)) return Unit{};
  std::set<std::pair<dev_t, ino_t>> seen;
  return scan_dir(fs::path(dir), out, seen);
}

// Fails only when the scan fails or when files were found and none loaded. With three files and
// one bad, the result is a success with found 3, loaded 2 and one failure text; with no files,
// found is 0.
Result<BankDirLoadResult> load_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log) {
  put_bank_log(log, "load_bank_directory: scanning directory '" + dir + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(dir, files); !r) return err(r.error());
  put_bank_log(log, "load_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  BankDirLoadResult res;
  res.found = files.size();
  for (const auto& f : files) {
    if (auto r = load_bank(banks, f, false, log)) {
      put_bank_log(log, "load_bank_directory: loaded '" + f + "'");
      ++res.loaded;
    } else {
      res.failures.push_back("Failed to load '" + f + "': " + r.error());
    }
  }
  if (!res.failures.empty() && res.loaded == 0)
    return err("Failed to load any banks: " + join_texts(res.failures, "\n"));
  if (!res.failures.empty()) {
    put_bank_log(log, "load_bank_directory: " + std::to_string(res.failures.size()) +
                          " error(s) loading banks: " + join_texts(res.failures, " | "));
  }
  return res;
}

Result<std::size_t> reload_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log) {
  put_bank_log(log, "reload_bank_directory: scanning directory '" + dir + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(dir, files); !r) return err(r.error());
  put_bank_log(log, "reload_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  std::size_t count = 0;
  for (const auto& f : files) {
    // Archives that are on disk but not in the list are passed over, so a reload never adds new
    // banks.
    if (!any_loaded(banks, f)) continue;
    if (auto r = reload_bank(banks, f, log)) {
      put_bank_log(log, "reload_bank_directory: reloaded '" + f + "'");
      ++count;
    } else {
      put_bank_log(log, "reload_bank_directory: failed to reload '" + f + "': " + r.error());
      std::fprintf(stderr, "Failed to reload '%s': %s\n", f.c_str(), r.error().c_str());
    }
  }
  if (count == 0) return err("No loaded banks found in directory '" + dir + "'");
  return count;
}

}  // namespace velmora
