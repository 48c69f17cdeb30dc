/*
 * Expands a bank reference, web address, file name or wildcard pattern into source texts that a
 * load accepts. resolve_file_all_with tests the forms in a fixed order and collects the matches;
 * resolve_file_with picks one of them at random. Both take their surroundings from a ResolveEnv,
 * which engine_env fills from the engine. Banks are read under the list's read lock and results
 * are plain strings, so nothing points into the list afterwards. The checked variants add a flag
 * that a wildcard walk raises on passing the entry limit, and turn it into an error.
 */
#include "engine/loading/resolve.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "base/exe_dir.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"
#include "engine/loading/loading_state.hpp"

namespace velmora {

namespace {

// C file calls stop at the first NUL, so a name holding one would be tested as its shorter front
// part; the tests below refuse it instead.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Accepts whatever stat finds, directories included, and follows symbolic links.
bool path_exists(const std::string& p) {
  if (has_nul(p)) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory(const std::string& p) {
  if (has_nul(p)) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// '[' does not count here, so "a[1].wav" is looked up as an exact name and does not reach the
// glob.
bool is_wild(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Lower-cased, backslashes turned into '/'.
std::string bank_key(const std::string& path) {
  std::string k = unicode_lower(utf8_lossy(path));
  std::replace(k.begin(), k.end(), '\\', '/');
  return k;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One generator per thread, seeded on first use, so concurrent resolutions need no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Returns null for text that is not a valid expression, or too big for the memory bound; callers
// take that as no match.
std::unique_ptr<RE2> compile_sound_regex(const std::string& text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(8 << 20);  // client patterns: bounded memory
  auto re = std::make_unique<RE2>(text, opts);
  if (!re->ok()) return nullptr;
  return re;
}

// One state serves both walks of a pattern, so the visit limit covers their sum. walked stops a
// repeated walk of the same text, and found removes duplicate paths while result keeps the order
// of discovery.
struct GlobState {
  std::set<std::string> walked;
  std::set<std::string> found;
  std::vector<std::string> result;
  std::size_t visited = 0;  // directory entries read, over every walk
  bool too_broad = false;
};

// Empty components vanish: "/a//b/" gives "a" and "b". The leading '/' is lost too, so the caller
// supplies it as the starting prefix.
std::vector<std::string> split_components(const std::string& pattern) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= pattern.size()) {
    std::size_t j = pattern.find('/', i);
    if (j == std::string::npos) j = pattern.size();
    if (j > i) out.push_back(pattern.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool component_is_wild(const std::string& c) { return c.find_first_of("*?[") != std::string::npos; }

void glob_expand(const std::vector<std::string>& comps, std::size_t idx, const std::string& prefix, GlobState& st) {
  const bool last = idx + 1 == comps.size();
  const std::string& c = comps[idx];
  std::vector<std::string> next;
  if (c == "." || c == "..") {
    // Taken as written, because the listing below skips these two entries.
    next.push_back(join_path(prefix, c));
  } else {
    // Every component matches regardless of ASCII case; a literal one is
    // also taken as written when the directory cannot be listed.
    const std::string dir = prefix.empty() ? "." : prefix;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        // Counts entries read, not entries matched, so a pattern that scans a huge tree and finds
        // nothing is stopped as well.
        if (++st.visited > kPatternVisitLimit) {
          st.too_broad = true;
          break;
        }
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // FNM_PERIOD keeps "*" from matching names that begin with a dot, and FNM_NOESCAPE makes a
        // backslash an ordinary character.
        if (::fnmatch(c.c_str(), n.c_str(), FNM_PERIOD | FNM_CASEFOLD | FNM_NOESCAPE) == 0) names.push_back(n);
      }
      ::closedir(d);
    } else if (!component_is_wild(c)) {
      // A directory may allow passage without allowing listing; the file tests below still decide
      // whether the name exists.
      names.push_back(c);
    }
    // readdir gives no fixed order, so sorting makes the result order repeatable.
    std::sort(names.begin(), names.end());
    for (auto& n : names) next.push_back(join_path(prefix, n));
  }
  for (auto& p : next) {
    // Once the limit is passed, each level returns here and the whole recursion unwinds;
    // glob_unique_in then drops the partial result.
    if (st.too_broad) return;
    if (last) {
      // The last component must name a regular file, while the earlier ones are followed through
      // directories only.
      if (!is_regular_file(p)) continue;
      if (st.found.insert(p).second) st.result.push_back(p);
    } else if (is_directory(p)) {
      glob_expand(comps, idx + 1, p, st);
    }
  }
}

void glob_pattern_walk(const std::string& pattern, GlobState& st) {
  if (!st.walked.insert(pattern).second) return;
  // A pattern ending in '/' could name only directories, which are not results.
  if (pattern.empty() || has_nul(pattern) || pattern.back() == '/') return;
  auto comps = split_components(pattern);
  if (comps.empty()) return;
  glob_expand(comps, 0, pattern[0] == '/' ? "/" : "", st);
}

// Refers to the caller's function, so it must not outlive it. Callers test it first to avoid
// building messages nobody reads.
struct Logger {
  const ResolveLogFn& fn;
  void operator()(const std::string& s) const {
    if (fn) fn(s);
  }
  explicit operator bool() const { return static_cast<bool>(fn); }
};

// Takes just the explicit form, path ':' id, where the path may be a tail of the bank's full path.
// A missing colon, or one that belongs to a drive letter, gives no matches.
std::vector<std::string> resolve_bank_reference(const ResolveEnv& env, const std::string& pattern) {
  std::vector<std::string> out;
  const std::string rest = pattern.substr(7);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return out;
  if (colon == 1 && rest.size() > 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
      (rest[2] == '/' || rest[2] == '\\'))
    return out;
  std::string key = unicode_lower(utf8_lossy(rest.substr(0, colon)));
  std::replace(key.begin(), key.end(), '\\', '/');
  const std::string sound = rest.substr(colon + 1);
  if (!env.banks) return out;
  env.banks->read([&](const std::vector<Bank>& banks) {
    const Bank* bank = nullptr;
    for (const auto& b : banks) {
      // The first bank in list order that fits is used; later ones are not tried, even if it lacks
      // the sound.
      if (ends_with(bank_key(b.path), key)) {
        bank = &b;
        break;
      }
    }
    if (!bank) return;
    const std::string bank_path = utf8_lossy(bank->path);
    if (!is_wild(sound)) {
      std::string id = unicode_lower(sound);
      // The answer carries the bank's full path, which the loader's explicit form then matches as
      // a whole.
      if (bank->sounds.count(id)) out.push_back("bank://" + bank_path + ":" + id);
      return;
    }
    auto re = compile_sound_regex(sound_pattern_regex(sound));
    if (!re) return;
    // Ids are compared as stored against a lowered pattern, so matching counts on ids kept in
    // lower case.
    for (const auto& [id, entry] : bank->sounds)
      if (RE2::FullMatch(id, *re)) out.push_back("bank://" + bank_path + ":" + id);
  });
  return out;
}

}  // namespace

bool has_audio_extension(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  std::string l = ascii_lower(*ext);
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), l) != kAudioExtensions.end();
}

bool is_regular_file(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> first_existing_path_in(const std::optional<std::string>& dir, const std::string& name) {
  for (auto& c : asset_path_candidates_in(dir, name))
    if (is_regular_file(c)) return c;
  return std::nullopt;
}

std::optional<std::string> first_existing_path(const std::string& name) {
  return first_existing_path_in(exe_dir(), name);
}

// Within one candidate the bare name comes first, then the extensions in list order; only then is
// the next candidate tried. So an earlier location beats an earlier extension.
std::optional<std::string> find_with_audio_extension_in(const std::optional<std::string>& dir,
                                                        const std::string& name) {
  if (path_extension(name)) return std::nullopt;
  for (auto& c : asset_path_candidates_in(dir, name)) {
    if (is_regular_file(c)) return c;
    for (auto ext : kAudioExtensions) {
      std::string p = c + "." + std::string(ext);
      if (is_regular_file(p)) return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_with_audio_extension(const std::string& name) {
  return find_with_audio_extension_in(exe_dir(), name);
}

// Walks the pattern as given and, if it is relative, once more under dir. too_broad may be null
// and is only ever set to true here, so the caller must clear it beforehand.
std::vector<std::string> glob_unique_in(const std::optional<std::string>& dir, const std::string& pattern,
                                        bool* too_broad) {
  GlobState st;
  glob_pattern_walk(pattern, st);
  if ((pattern.empty() || pattern[0] != '/') && dir && !st.too_broad) glob_pattern_walk(join_path(*dir, pattern), st);
  if (st.too_broad) {
    if (too_broad) *too_broad = true;
    // A partial list would look complete, so nothing is returned.
    return {};
  }
  return std::move(st.result);
}

std::string pattern_too_broad_error(const std::string& pattern) {
  return "Error: pattern '" + pattern + "' matches too much (more than " + std::to_string(kPatternVisitLimit) +
         " entries visited)";
}

std::vector<std::string> glob_unique(const std::string& pattern) { return glob_unique_in(exe_dir(), pattern); }

// Lowers the pattern and anchors it at both ends: "Shot?_*" becomes "^shot._.*$". Other characters
// are copied as they stand.
std::string sound_pattern_regex(std::string_view pattern) {
  std::string lowered = unicode_lower(pattern);
  std::string out;
  out.reserve(lowered.size() + 8);
  for (char c : lowered) {
    if (c == '*')
      out += ".*";
    else if (c == '?')
      out += '.';
    else
      out += c;
  }
  return "^" + out + "$";
}

std::vector<std::string> resolve_file_all_with(const ResolveEnv& env, const std::string& pattern) {
  const Logger log{env.log};
  if (log) log("resolve_file_all ENTER: pattern='" + pattern + "'");

  // 1. Bank sound reference.
  if (pattern.size() >= 7 && pattern.compare(0, 7, "bank://") == 0) return resolve_bank_reference(env, pattern);
  // 2. Web address: handed on unchecked.
  if (pattern.rfind("http://", 0) == 0 || pattern.rfind("https://", 0) == 0) return {pattern};

  std::vector<std::string> result;
  const bool wild = is_wild(pattern);
  if (!wild) {
    // Regular files only; the first candidate location that has one decides, and the banks are not
    // asked.
    if (auto p = first_existing_path_in(env.exe_dir, pattern)) return {utf8_lossy(*p)};
    if (!path_extension(pattern)) {
      if (auto p = find_with_audio_extension_in(env.exe_dir, pattern)) return {utf8_lossy(*p)};
    }
    // Reached by names that exist without being a regular file, such as a directory; they are
    // passed on unchanged and also keep the banks from being searched.
    if (path_exists(pattern)) {
      if (log) log("resolve_file_all: exact path found in filesystem '" + pattern + "'");
      result.push_back(pattern);
    } else {
      if (log) log("resolve_file_all: exact path not in filesystem");
      // The lambda's return leaves just the lambda, so this flag carries the decision to end with
      // no matches out of the locked read.
      bool early_empty = false;
      auto strict = [&](const std::vector<Bank>& banks) {
        if (log)
          log("resolve_file_all: checking " + std::to_string(banks.size()) + " loaded bank(s) for pattern match");
        if (pattern.find('/') == std::string::npos) {
          if (log) log("resolve_file_all: pattern '" + pattern + "' has no '/', skipping bank lookup (strict mode)");
          early_empty = true;
          return;
        }
        if (log) log("resolve_file_all: parsing as dir/bank/soundid pattern");
        // Each inner '/' is tried as the border between bank and sound: "sfx/guns/shot" is read as
        // "sfx" with "guns/shot", then as "sfx/guns" with "shot". Matches of every split are kept,
        // and a final '/' is skipped because it leaves no id.
        for (std::size_t i = 0; i < pattern.size(); ++i) {
          if (pattern[i] != '/' || i + 1 == pattern.size()) continue;
          const std::string bank_path = unicode_lower(utf8_lossy(pattern.substr(0, i)));
          const std::string sound_id = unicode_lower(utf8_lossy(pattern.substr(i + 1)));
          if (log)
            log("resolve_file_all: potential_bank_path='" + bank_path + "', potential_sound_id='" + sound_id + "'");
          const std::string expected = unicode_lower(bank_path + ".vbank");
          for (const auto& b : banks) {
            const bool matches = ends_with(bank_key(b.path), expected);
            if (log)
              log("resolve_file_all: bank '" + utf8_lossy(b.path) + "' - expected_suffix='" + expected +
                  "', matches=" + (matches ? "true" : "false"));
            if (!matches) continue;
            if (b.sounds.count(sound_id)) {
              std::string s = "bank://" + utf8_lossy(b.path) + ":" + sound_id;
              if (log) log("resolve_file_all: STRICT MATCH - '" + s + "'");
              result.push_back(std::move(s));
            } else if (log) {
              log("resolve_file_all: bank matches path but doesn't contain sound '" + sound_id + "'");
            }
          }
        }
      };
      // With no bank list the same steps run over an empty one, so the rule for names without '/'
      // still holds.
      if (env.banks)
        env.banks->read(strict);
      else
        strict(std::vector<Bank>{});
      if (early_empty) return {};
    }
  } else {
    if (log) log("resolve_file_all: wildcard detected in pattern");
    std::size_t kept = 0;
    for (auto& p : glob_unique_in(env.exe_dir, pattern, env.too_broad)) {
      if (!has_audio_extension(p)) continue;
      result.push_back(utf8_lossy(p));
      ++kept;
    }
    if (log) log("resolve_file_all: filesystem glob found " + std::to_string(kept) + " matches");
    auto banks_step = [&](const std::vector<Bank>& banks) {
      if (log) log("resolve_file_all: checking " + std::to_string(banks.size()) + " loaded bank(s)");
      if (pattern.find('/') == std::string::npos) {
        if (log) log("resolve_file_all: pattern has no '/', checking filesystem only");
        // Unlike the exact branch, this keeps the file matches already collected.
        return;
      }
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '/' || i + 1 == pattern.size()) continue;
        const std::string bank_path = pattern.substr(0, i);
        const std::string sound_pattern = pattern.substr(i + 1);
        if (log)
          log("resolve_file_all: dir/bank/pattern - bank_path='" + bank_path + "', sound_pattern='" + sound_pattern +
              "'");
        const std::string expected = unicode_lower(utf8_lossy(bank_path) + ".vbank");
        for (const auto& b : banks) {
          if (!ends_with(bank_key(b.path), expected)) continue;
          const std::string shown = utf8_lossy(b.path);
          if (log) log("resolve_file_all: bank '" + shown + "' matches strict path");
          if (!is_wild(sound_pattern)) continue;
          std::string re_text = sound_pattern_regex(sound_pattern);
          if (log) log("resolve_file_all: sound regex pattern = '" + re_text + "'");
          auto re = compile_sound_regex(re_text);
          if (!re) continue;
          std::size_t n = 0;
          for (const auto& [id, entry] : b.sounds) {
            if (!RE2::FullMatch(id, *re)) continue;
            if (log) log("resolve_file_all: sound ID '" + id + "' matches pattern");
            result.push_back("bank://" + shown + ":" + id);
            ++n;
          }
          if (log) log("resolve_file_all: found " + std::to_string(n) + " matches in bank");
        }
      }
    };
    if (env.banks)
      env.banks->read(banks_step);
    else
      banks_step(std::vector<Bank>{});
  }
  if (log) log("resolve_file_all: returning " + std::to_string(result.size()) + " total matches");
  return result;
}

std::optional<std::string> resolve_file_with(const ResolveEnv& env, const std::string& pattern) {
  if (env.log) env.log("resolve_file ENTER: pattern='" + pattern + "'");
  auto matches = resolve_file_all_with(env, pattern);
  if (matches.empty()) {
    if (env.log) env.log("resolve_file: no matches found");
    return std::nullopt;
  }
  // The bounds are inclusive, and the empty case must have returned already, or size() - 1 would
  // wrap to a huge index.
  std::uniform_int_distribution<std::size_t> pick(0, matches.size() - 1);
  // Moving the string out leaves the vector's size unchanged, so the count logged below is still
  // right.
  std::string chosen = std::move(matches[pick(rng())]);
  if (env.log)
    env.log("resolve_file: randomly selected '" + chosen + "' from " + std::to_string(matches.size()) +
            " total matches");
  return chosen;
}

namespace {
// The result points into the engine and its log function captures it by reference, so it must not
// outlive the engine; callers here use it within one call.
ResolveEnv engine_env(const LoadContext& engine) {
  ResolveEnv env;
  env.banks = &engine.banks;
  env.exe_dir = exe_dir();
  // The switch is read once per resolution; when it is off, log stays empty and the message
  // building is skipped.
  if (debug_log_enabled(engine.log)) env.log = [&engine](std::string_view m) { debug_log(engine.log, m); };
  return env;
}
}  // namespace

// Sets no flag, so a pattern that is too broad simply contributes no files;
// resolve_file_all_checked reports it as an error.
std::vector<std::string> resolve_file_all(const LoadContext& engine, const std::string& pattern) {
  return resolve_file_all_with(engine_env(engine), pattern);
}

std::optional<std::string> resolve_file(const LoadContext& engine, const std::string& pattern) {
  return resolve_file_with(engine_env(engine), pattern);
}

namespace {
// A resolution over the engine's environment that notes a walk past the
// limit and answers with its refusal instead.
template <class Walk>
auto checked(const LoadContext& engine, const std::string& pattern, Walk walk)
    -> Result<decltype(walk(std::declval<const ResolveEnv&>(), pattern))> {
  // Lives on this stack frame, which is enough because env, the holder of its address, ends with
  // the same call.
  bool too_broad = false;
  ResolveEnv env = engine_env(engine);
  env.too_broad = &too_broad;
  auto found = walk(env, pattern);
  // Tested before the matches are handed out, so bank matches found after a stopped file walk are
  // refused with it.
  if (too_broad) return err(pattern_too_broad_error(pattern));
  return found;
}
}  // namespace

Result<std::vector<std::string>> resolve_file_all_checked(const LoadContext& engine, const std::string& pattern) {
  return checked(engine, pattern, resolve_file_all_with);
}

Result<std::optional<std::string>> resolve_file_checked(const LoadContext& engine, const std::string& pattern) {
  return checked(engine, pattern, resolve_file_with);
}

}  // namespace velmora
