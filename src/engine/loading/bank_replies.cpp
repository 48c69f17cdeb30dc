#include "engine/loading/bank_replies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace velmora {

std::string cmd_list_banks(const BankList& banks) {
  return banks.read([](const std::vector<Bank>& v) -> std::string {
    if (v.empty()) return "No banks loaded";
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += '\n';
      out += v[i].path + " (" + std::to_string(v[i].sounds.size()) + " sounds)";
    }
    return out;
  });
}

std::string cmd_dump_bank_paths(const BankList& banks, const std::string& path) {
  return banks.read([&](const std::vector<Bank>& v) -> std::string {
    if (v.empty()) return "No banks loaded";
    if (path.find('\0') != std::string::npos) return "Error: failed to write '" + path + "': " + os_error_text(EINVAL);
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) text += '\n';
      text += v[i].path;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "Error: failed to write '" + path + "': " + os_error_text(errno);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        ::close(fd);
        return "Error: failed to write '" + path + "': " + os_error_text(e);
      }
      done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return "Error: failed to write '" + path + "': " + os_error_text(errno);
    return "OK: dumped " + std::to_string(v.size()) + " bank path(s) to '" + path + "'";
  });
}

std::string reply_load_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (is_existing_directory(path)) {
    auto r = load_bank_directory(banks, path, log);
    if (!r) return "Error: failed to load banks from directory '" + path + "': " + r.error();
    if (r->found == 0) return "Warning: no .vbank files found in '" + path + "'";
    if (r->failures.empty()) {
      return "OK: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" + path +
             "'";
    }
    return "Warning: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" +
           path + "' but failed to load " + std::to_string(r->failures.size()) + ": " + join_texts(r->failures, "; ");
  }
  if (auto r = load_bank(banks, path, true, log); !r) {
    return "Error: failed to load bank '" + path + "': " + r.error();
  }
  return "OK: loaded bank '" + path + "'";
}

std::string reply_reload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (is_existing_directory(path)) {
    auto r = reload_bank_directory(banks, path, log);
    if (!r) return "Error: failed to reload banks from directory '" + path + "': " + r.error();
    return "OK: reloaded " + std::to_string(*r) + " bank(s) from '" + path + "'";
  }
  if (auto r = reload_bank(banks, path, log); !r) return "Error: failed to reload bank '" + path + "': " + r.error();
  return "OK: reloaded bank '" + path + "'";
}

std::string reply_unload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  auto r = unload_bank(banks, path, log);
  if (!r) return "Error: failed to unload '" + path + "': " + r.error();
  return "OK: unloaded " + std::to_string(*r) + " " + (*r == 1 ? "bank" : "banks") + " from '" + path + "'";
}

}  // namespace velmora
