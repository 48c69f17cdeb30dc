/*
 * Takes two figures from the process's status file by key, then counts the entries of its fd
 * directory, telling sockets by the target of their links.
 */
#include "support/proc_stats.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::test {

std::optional<ProcStats> proc_stats(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  ProcStats s;
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:")
      status >> s.rss_kib;
    else if (key == "Threads:")
      status >> s.threads;
    // Drops the rest of the line, such as a unit, so that the next word read is a key.
    std::string rest;
    std::getline(status, rest);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
    // Separate from ec: a descriptor closed during the walk must not end the loop.
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    if (!lec && target.string().rfind("socket:", 0) == 0) ++s.socket_fds;
  }
  return s;
}

}  // namespace velmora::test
