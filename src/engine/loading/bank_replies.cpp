/*
 * Runs the bank actions and words their outcome as a single reply string. The work on the list is
 * done by the bank_list functions; the code here chooses between the directory and the single-file
 * route for loading and reloading, and turns results and errors into text that opens with OK,
 * Warning or Error. Listing and an empty list are answered in plain text.
 */
#include "engine/loading/bank_replies.hpp"

#include <cerrno>

#include "base/replace_file.hpp"
#include "base/text.hpp"

namespace velmora {

std::string cmd_list_banks(const BankList& banks) {
  return banks.read([](const std::vector<Bank>& v) -> std::string {
    if (v.empty()) return "No banks loaded";
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += '\n';
      // This is the size of the id map, not the header's count that load_bank prints.
      out += v[i].path + " (" + std::to_string(v[i].sounds.size()) + " sounds)";
    }
    return out;
  });
}

std::string cmd_dump_bank_paths(const BankList& banks, const std::string& path) {
  // The list is taken under the lock, the file written after it.
  std::size_t count = 0;
  const std::string text = banks.read([&](const std::vector<Bank>& v) {
    // Taken under the same lock as the text, so the number in the reply matches the lines written.
    count = v.size();
    std::string t;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) t += '\n';
      t += v[i].path;
    }
    return t;
  });
  // Leaves before the file is touched, so an empty list does not replace an earlier dump.
  if (count == 0) return "No banks loaded";
  if (path.find('\0') != std::string::npos) return "Error: failed to write '" + path + "': " + os_error_text(EINVAL);
  if (auto w = replace_file_contents(path, text); !w)
    return write_failure_reply("Error: failed to write '" + path + "': ", w.error());
  return "OK: dumped " + std::to_string(count) + " bank path(s) to '" + path + "'";
}

std::string reply_load_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (is_existing_directory(path)) {
    auto r = load_bank_directory(banks, path, log);
    if (!r) return "Error: failed to load banks from directory '" + path + "': " + r.error();
    // Has to come before the test for failures: an empty directory has none and would be answered
    // with "OK: loaded 0/0".
    if (r->found == 0) return "Warning: no .vbank files found in '" + path + "'";
    if (r->failures.empty()) {
      return "OK: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" + path +
             "'";
    }
    return "Warning: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" + path +
           "' but failed to load " + std::to_string(r->failures.size()) + ": " + join_texts(r->failures, "; ");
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

// Needs no directory test of its own, because unload_bank tells the two cases apart and returns
// the number of entries removed for both.
std::string reply_unload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  auto r = unload_bank(banks, path, log);
  if (!r) return "Error: failed to unload '" + path + "': " + r.error();
  return "OK: unloaded " + std::to_string(*r) + " " + (*r == 1 ? "bank" : "banks") + " from '" + path + "'";
}

}  // namespace velmora
