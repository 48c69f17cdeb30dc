/*
 * Keeps the list of SoundFont paths and answers the text commands that load, list and unload them.
 * Loading stores a resolved path, while lookup and unloading compare lower-cased text, with
 * soundfont_file_name deciding what counts as an entry's name. The list is reached only through
 * the cell's read and write callbacks, and results leave them as owned values, not as references
 * into the list.
 */
#include "engine/midi/soundfont_registry.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace velmora {

// The result is a view into entry and lives no longer than its text. "/a/b.sf2/./" loses "/", then
// "/.", and yields "b.sf2".
std::optional<std::string_view> soundfont_file_name(std::string_view entry) {
  // Trailing slashes and "." components do not end a path's name.
  while (true) {
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.size() >= 2 && entry.substr(entry.size() - 2) == "/.") {
      // What remains may end in a slash again, as "a//." does, so the loop starts over.
      entry.remove_suffix(2);
      continue;
    }
    if (entry == ".") return std::nullopt;
    break;
  }
  if (entry.empty()) return std::nullopt;
  const auto slash = entry.rfind('/');
  std::string_view last = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

std::string soundfont_display_name(std::string_view entry) {
  if (auto n = soundfont_file_name(entry)) return std::string(*n);
  return std::string(entry);
}

Result<std::string> register_soundfont(SoundfontRegistryCell& registry, const std::string& path) {
  auto fail = [&](int e) { return err("Error resolving soundfont '" + path + "': " + os_error_text(e)); };
  // c_str() would stop at the NUL and resolve a shorter path.
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  // Resolved before any lock is taken.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  // realpath fails for a path that does not exist, so a missing file is not registered.
  if (!real) return fail(errno);
  std::string canonical(real.get());
  if (!is_valid_utf8(canonical)) return err("Soundfont path contained invalid UTF-8");
  // Search and append share one write call, so two simultaneous loads of one file cannot both add
  // it. A path already present still counts as success.
  registry.write([&](SoundfontRegistry& r) {
    for (const auto& p : r.paths)
      if (p == canonical) return;
    r.paths.push_back(canonical);
  });
  return canonical;
}

bool soundfont_entry_matches(std::string_view lowered, std::string_view entry) {
  if (auto name = soundfont_file_name(entry); name && unicode_lower(*name) == lowered) return true;
  return unicode_lower(entry) == lowered;
}

std::optional<std::string> find_soundfont_by_name(const SoundfontRegistryCell& registry, std::string_view name) {
  const std::string lowered = unicode_lower(name);
  // Returns a copy of the path, since the list may change once the read ends. If two folders hold
  // the same file name, the one registered first wins.
  return registry.read([&](const SoundfontRegistry& r) -> std::optional<std::string> {
    for (const auto& p : r.paths)
      if (auto n = soundfont_file_name(p); n && unicode_lower(*n) == lowered) return p;
    return std::nullopt;
  });
}

std::string cmd_load_soundfont(SoundfontRegistryCell& registry, const std::string& path) {
  if (path.empty()) return "Error: soundfont path required";
  auto r = register_soundfont(registry, path);
  if (!r.ok()) return r.error();
  return "OK: soundfont registered '" + r.value() + "'";
}

std::string cmd_list_soundfonts(const SoundfontRegistryCell& registry) {
  return registry.read([](const SoundfontRegistry& r) -> std::string {
    if (r.paths.empty()) return "No soundfonts loaded";
    std::string out = "Soundfonts: ";
    for (std::size_t i = 0; i < r.paths.size(); ++i) {
      if (i) out += ", ";
      out += soundfont_display_name(r.paths[i]);
    }
    return out;
  });
}

std::string cmd_unload_soundfont(SoundfontRegistryCell& registry, const std::string& arg) {
  if (arg.empty()) return "Error: soundfont path or name required";
  const std::string lowered = unicode_lower(arg);
  const bool removed = registry.write([&](SoundfontRegistry& r) {
    const auto before = r.paths.size();
    // Removes every match: "piano.sf2" drops both "/a/Piano.sf2" and "/b/piano.sf2". The argument
    // is compared as text and not resolved, so a path must be the full canonical one.
    std::erase_if(r.paths, [&](const std::string& p) { return soundfont_entry_matches(lowered, p); });
    return r.paths.size() != before;
  });
  if (removed) return "OK: unloaded soundfont '" + arg + "'";
  return "Error: soundfont '" + arg + "' not loaded";
}

}  // namespace velmora
