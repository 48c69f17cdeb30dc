/*
 * Carries out the decode cache actions and answers each with a reply text. Pinning and warming go
 * through load_audio, which they await before going on, while unpinning and clearing only change
 * the cache under its write lock. Names with wildcards are resolved to concrete sources first, so
 * that the loads work on exact names.
 */
#include "engine/loading/cache_commands.hpp"

#include <algorithm>
#include <random>

#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"

namespace velmora {

std::uint64_t warm_cache_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(3), 1, 32);
}

// The engine handle and the file name are copied into the coroutine, but ctx is a reference used
// after suspension can occur, so the caller must keep it alive until the reply is ready.
asio::awaitable<std::string> cmd_cache_pin(LoadContextHandle engine, std::string file, const RequestContext& ctx) {
  if (file.empty()) co_return "Error: file required for cache_pin";
  std::string chosen = file;
  if (file.find_first_of("*?") != std::string::npos) {
    auto pick = resolve_file(*engine, file);
    if (!pick) co_return "Error: file not found: " + file;
    // From here on the one resolved name is used for loading, pinning and the reply; resolving the
    // pattern again could give another file.
    chosen = *pick;
  }
  LoadOptions opts = default_load_options(*engine);
  opts.priority = true;
  LoadContextHandle e = engine;
  std::string source = chosen;
  auto r = co_await load_audio(std::move(e), std::move(source), opts, ctx, true);
  if (!r) co_return "Error: failed to cache '" + chosen + "': " + r.error();
  // Reached only after a successful load, so a source that failed to load is never pinned.
  engine->loading.decode_cache.write([&](DecodeCache& c) { c.pin(chosen); });
  co_return "OK: cached and pinned '" + chosen + "'";
}

std::string cmd_cache_unpin(LoadContext& engine, const std::string& file) {
  if (file.empty()) return "Error: file required for cache_unpin";
  // The name is passed on as given: unlike pinning, a wildcard is not resolved here.
  const bool found = engine.loading.decode_cache.write([&](DecodeCache& c) { return c.unpin(file); });
  if (!found) return "Error: '" + file + "' not found in cache";
  return "OK: unpinned '" + file + "'";
}

std::string cmd_cache_clear(LoadContext& engine) {
  engine.loading.decode_cache.write([](DecodeCache& c) { c.clear(); });
  return "OK: cache cleared";
}

asio::awaitable<std::string> cmd_warm_cache(LoadContextHandle engine, std::string pattern,
                                            std::optional<std::uint64_t> limit_in, const RequestContext& ctx) {
  const std::uint64_t limit = warm_cache_limit(limit_in);
  std::vector<std::string> matches = resolve_file_all(*engine, pattern);
  if (matches.empty()) co_return "Error: no files or bank sounds match pattern '" + pattern + "'";
  // Sorting brings equal names together, since unique drops only neighbouring repeats. Otherwise
  // one source could use up several places of the limit.
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  if (matches.size() >= 2) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Shuffling before the cut makes the limit pick a random sample: of 50 matches with limit 3,
    // any three may be warmed, not the first three by name.
    std::shuffle(matches.begin(), matches.end(), rng);
  }
  if (matches.size() > limit) matches.resize(limit);
  std::size_t loaded = 0;
  std::vector<std::string> failures;
  const LoadOptions opts = default_load_options(*engine);
  for (const std::string& m : matches) {
    // Fresh copies for each pass, because both are moved into the call while engine and m are
    // still needed afterwards.
    LoadContextHandle e = engine;
    std::string source = m;
    auto r = co_await load_audio(std::move(e), std::move(source), opts, ctx, false);
    if (r)
      ++loaded;
    else
      failures.push_back(m + " (" + r.error() + ")");
  }
  if (failures.empty())
    co_return "OK: warmed " + std::to_string(loaded) + " file(s) into cache (limit " + std::to_string(limit) +
        ", pattern '" + pattern + "')";
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  co_return "Warning: warmed " + std::to_string(loaded) + " file(s), " + std::to_string(failures.size()) +
      " failed (limit " + std::to_string(limit) + "): " + joined;
}

}  // namespace velmora
