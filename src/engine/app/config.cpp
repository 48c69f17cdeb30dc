/*
 * Turns the TOML config file, the environment and the machine's limits into the settings the
 * engine starts with. read_engine_config locates and reads the file, parse_engine_config checks it
 * key by key, and resolve_startup_settings then takes each value from the environment, else from
 * the file, else from a default. A file that cannot be read or parsed costs a warning and gives an
 * empty config. Keys that are absent stay empty optionals, which is how the last step tells unset
 * from set.
 */
#include "engine/app/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "base/memory_budget.hpp"
#include "base/processors.hpp"
#include "base/text.hpp"
#include "engine/audio/output_settings.hpp"
#include "engine/tracks/track_places.hpp"

namespace velmora {

namespace {

std::string toml_error_text(const toml::parse_error& e) {
  std::ostringstream os;
  os << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
  return os.str();
}

}  // namespace

// All or nothing: one key of the wrong type discards the valid ones as well, and an empty config
// is returned. warning may be null, and it is left untouched on success. Keys not looked up here
// are ignored without a message.
EngineConfig parse_engine_config(const std::string& path, const std::string& text, std::string* warning) {
  EngineConfig cfg;
  auto fail = [&](const std::string& why) {
    if (warning) *warning = "Warning: failed to parse config " + path + ": " + why;
    return EngineConfig{};
  };
  toml::table tbl;
  try {
    tbl = toml::parse(std::string_view(text), std::string_view(path));
  } catch (const toml::parse_error& e) {
    return fail(toml_error_text(e));
  }

  auto where = [](const toml::node& n) {
    return " at line " + std::to_string(n.source().begin.line) + " column " + std::to_string(n.source().begin.column);
  };
  // The three readers below return an error text, or nothing both when the key is absent and when
  // it was read; an absent key leaves out as it was.
  auto number = [&](const char* key, std::optional<std::uint64_t>& out) -> std::optional<std::string> {
    const toml::node* n = tbl.get(key);
    if (!n) return std::nullopt;
    // value_exact does not convert between types, so 4.0 or "4" is refused instead of being taken
    // as 4.
    auto v = n->value_exact<std::int64_t>();
    if (!n->is_integer() || !v)
      return std::string("invalid type for key `") + key + "`, expected a non-negative integer" + where(*n);
    if (*v < 0) return std::string("invalid value for key `") + key + "`, expected a non-negative integer" + where(*n);
    out = static_cast<std::uint64_t>(*v);
    return std::nullopt;
  };
  auto string = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    const toml::node* n = tbl.get(key);
    if (!n) return std::nullopt;
    if (!n->is_string()) return std::string("invalid type for key `") + key + "`, expected a string" + where(*n);
    out = n->value<std::string>().value_or("");
    return std::nullopt;
  };
  auto flag = [&](const char* key, std::optional<bool>& out) -> std::optional<std::string> {
    const toml::node* n = tbl.get(key);
    if (!n) return std::nullopt;
    if (!n->is_boolean()) return std::string("invalid type for key `") + key + "`, expected a boolean" + where(*n);
    out = n->value<bool>().value_or(true);
    return std::nullopt;
  };
  std::optional<std::string> e;
  // Each assignment is tested as it is made and || stops at the first fault, so with several bad
  // keys the warning names the first in this order, not the first in the file.
  if ((e = number("worker_threads", cfg.worker_threads)) || (e = number("load_threads", cfg.load_threads)) ||
      (e = number("speech_threads", cfg.speech_threads)) || (e = number("load_timeout_ms", cfg.load_timeout_ms)) ||
      (e = number("cache_bytes", cfg.cache_bytes)) || (e = number("memory_budget_mb", cfg.memory_budget_mb)) ||
      (e = number("max_tracks", cfg.max_tracks)) ||
      (e = string("socket", cfg.socket)) || (e = string("tcp_addr", cfg.tcp_addr)) || (e = string("pipe", cfg.pipe)) ||
      (e = string("hrtf_path", cfg.hrtf_path)) || (e = string("socket_mode", cfg.socket_mode)) ||
      (e = number("output_period_frames", cfg.output_period_frames)) ||
      (e = number("output_periods", cfg.output_periods)) || (e = flag("realtime", cfg.realtime))) {
    return fail(*e);
  }
  return cfg;
}

EngineConfig read_engine_config() {
  std::string path = kDefaultConfigPath;
  if (const char* v = std::getenv("VELMORA_CONFIG")) {
    std::string s(v);
    if (is_valid_utf8(s)) {
      // Setting VELMORA_CONFIG to an empty string means running without a config file, and gives
      // no warning. A value that is not valid UTF-8 is ignored and the default path stays in use.
      if (s.empty()) return EngineConfig{};
      path = s;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is a normal case and stays silent; other failures are reported.
    if (errno == ENOENT) return EngineConfig{};
    std::cerr << "Warning: failed to read config " << path << ": " << system_error_text(errno) << "\n";
    return EngineConfig{};
  }
  // Opening a directory for reading can succeed on Linux and fail only at the read, so it is ruled
  // out beforehand.
  if (S_ISDIR(st.st_mode)) {
    std::cerr << "Warning: failed to read config " << path << ": " << system_error_text(EISDIR) << "\n";
    return EngineConfig{};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "Warning: failed to read config " << path << ": " << system_error_text(errno ? errno : EIO) << "\n";
    return EngineConfig{};
  }
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not on in, so the file goes on as empty text
  // and parses to a config with nothing set.
  buf << in.rdbuf();
  if (in.bad()) {
    std::cerr << "Warning: failed to read config " << path << ": " << system_error_text(EIO) << "\n";
    return EngineConfig{};
  }
  std::string text = buf.str();
  if (!is_valid_utf8(text)) {
    std::cerr << "Warning: failed to read config " << path << ": stream did not contain valid UTF-8\n";
    return EngineConfig{};
  }
  std::string warning;
  EngineConfig cfg = parse_engine_config(path, text, &warning);
  if (!warning.empty()) std::cerr << warning << "\n";
  return cfg;
}

// An unset variable and an unrecognized word both give no value, so the caller's fallback applies
// to either. Letter case is ignored for ASCII: "Yes" and "ON" both mean true.
std::optional<bool> env_switch(const char* name) {
  const std::optional<std::string> v = env_text(name);
  if (!v) return std::nullopt;
  std::string t;
  for (char c : *v) t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (t == "1" || t == "true" || t == "on" || t == "yes") return true;
  if (t == "0" || t == "false" || t == "off" || t == "no") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> available_processors() {
  std::optional<std::uint64_t> n;
  if (const unsigned c = allowed_processor_count(); c > 0) n = c;
  if (!n) return std::nullopt;
  // A control-group quota ("max 100000" or "150000 100000") caps the count.
  std::ifstream f("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (f >> quota >> period && quota != "max") {
    double q = std::atof(quota.c_str()), p = std::atof(period.c_str());
    if (q > 0 && p > 0) {
      // Part of a processor counts as a whole one: "150000 100000" is 1.5 and gives 2, while
      // "50000 100000" gives 1. The quota can only lower the count: 8 allowed processors with the
      // first quota become 2, but 1 stays 1.
      auto limit = static_cast<std::uint64_t>(std::max(1.0, std::ceil(q / p)));
      n = std::min(*n, limit);
    }
  }
  return n;
}

// A 0 in the file counts as unset for worker_threads, output_period_frames, output_periods,
// memory_budget_mb and max_tracks. For load_threads, speech_threads, load_timeout_ms and
// cache_bytes it is taken as given.
StartupSettings resolve_startup_settings(const EngineConfig& cfg, std::optional<std::uint64_t> processors) {
  StartupSettings s{};
  auto pick = [](std::optional<std::uint64_t> env, std::optional<std::uint64_t> file, std::uint64_t def) {
    return env ? *env : (file ? *file : def);
  };
  auto pick_opt = [](std::optional<std::uint64_t> env, std::optional<std::uint64_t> file) { return env ? env : file; };
  std::optional<std::uint64_t> file_workers = cfg.worker_threads;
  if (file_workers && *file_workers == 0) file_workers.reset();
  s.worker_threads = pick(env_usize("VELMORA_WORKER_THREADS"), file_workers, processors.value_or(4));
  // Doubling stops at the largest value instead of wrapping round to a small one.
  std::uint64_t doubled = s.worker_threads > std::numeric_limits<std::uint64_t>::max() / 2
                              ? std::numeric_limits<std::uint64_t>::max()
                              : s.worker_threads * 2;
  // The limits of 2 and 64 bind just the derived default: 1 worker gives 2 load threads, 8 give 16
  // and 40 give 64. A number from the environment or the file is not clamped.
  s.load_threads = pick(env_usize("VELMORA_LOAD_THREADS"), cfg.load_threads, std::clamp<std::uint64_t>(doubled, 2, 64));
  s.speech_threads = pick(env_usize("VELMORA_SPEECH_THREADS"), cfg.speech_threads, 2);
  s.load_timeout_ms = pick(env_u64("VELMORA_LOAD_TIMEOUT_MS"), cfg.load_timeout_ms, 5000);
  s.cache_bytes = pick(env_usize("VELMORA_CACHE_BYTES"), cfg.cache_bytes, 16777216);
  // 0 in the file counts as absent, as for worker_threads: no device plays
  // periods of no frames.
  auto nonzero = [](std::optional<std::uint64_t> v) { return v && *v == 0 ? std::nullopt : v; };
  s.output_period_frames =
      pick(env_usize("VELMORA_OUTPUT_PERIOD_FRAMES"), nonzero(cfg.output_period_frames), kDefaultOutputPeriodFrames);
  s.output_periods = pick(env_usize("VELMORA_OUTPUT_PERIODS"), nonzero(cfg.output_periods), kDefaultOutputPeriods);
  s.realtime = env_switch("VELMORA_REALTIME").value_or(cfg.realtime.value_or(true));
  std::optional<std::uint64_t> file_budget = cfg.memory_budget_mb;
  if (file_budget && *file_budget == 0) file_budget.reset();
  const std::optional<std::uint64_t> budget_mb = pick_opt(env_u64("VELMORA_MEMORY_BUDGET_MB"), file_budget);
  // The shift by 20 turns units of 1048576 bytes into bytes, so 512 becomes 536870912. A budget
  // whose shift would lose high bits becomes the largest value.
  s.memory_budget_bytes = budget_mb ? (*budget_mb > (std::numeric_limits<std::uint64_t>::max() >> 20)
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : *budget_mb << 20)
                                    : default_memory_budget();
  s.max_tracks = pick(env_u64("VELMORA_MAX_TRACKS"), nonzero(cfg.max_tracks), kDefaultMaxTracks);
  // Room for both kinds of work at once: with 8 workers and no overrides that is 16 + 2 = 18. The
  // comparison is done by subtraction so that the test itself cannot overflow.
  s.blocking_pool_max = s.load_threads > std::numeric_limits<std::uint64_t>::max() - s.speech_threads
                            ? std::numeric_limits<std::uint64_t>::max()
                            : s.load_threads + s.speech_threads;
  return s;
}

}  // namespace velmora
