#include "engine/app/engine.hpp"

#include <algorithm>
#include <limits>

#include "engine/app/config.hpp"
#include "base/exe_dir.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

// Digits with one optional '+', at most 2^32-1; 0 is a value.
std::optional<std::uint32_t> parse_u32_allow_zero(const std::string& v) {
  auto n = parse_plus_digits(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

YtdlpSettings ytdlp_settings_from_env() {
  YtdlpSettings s;
  if (auto v = env_text("VELMORA_YTDLP_BIN")) s.bin = *v;
  if (auto v = env_text("VELMORA_YTDLP_FORMAT")) s.format = *v;
  if (auto v = env_u64("VELMORA_YTDLP_TIMEOUT_MS")) s.timeout_ms = *v;
  if (auto v = env_text("VELMORA_YTDLP_RETRIES")) s.retries = parse_u32_allow_zero(*v).value_or(0);
  if (auto v = env_text("VELMORA_YTDLP_MAX_SECONDS")) {
    auto n = parse_u32_allow_zero(*v);
    if (n && *n != 0) s.max_seconds = *n;
  }
  if (auto v = env_text("VELMORA_YTDLP_EXTRA_ARGS")) s.extra_args = split_unicode_ws(*v);
  return s;
}

Engine::Engine(std::uint64_t load_threads, std::chrono::nanoseconds timeout, std::uint64_t cache_bytes)
    : load_slots(std::max<std::uint64_t>(load_threads, 1)),
      decode_cache(DecodeCache(static_cast<std::size_t>(std::max<std::uint64_t>(cache_bytes, 1)))),
      load_timeout(timeout) {}

Result<EngineHandle> build_engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout,
                                  std::uint64_t cache_bytes, asio::any_io_executor executor,
                                  std::shared_ptr<BlockingPool> pool) {
  init_exe_dir();
  auto opened = open_default_output();
  if (!opened) return err(opened.error());
  std::string default_hrtf = env_text("VELMORA_HRTF_PATH").value_or(kDefaultHrtfPath);
  auto engine = std::make_shared<Engine>(load_threads, load_timeout, cache_bytes);
  engine->output = OutputCells(std::move(opened.value()));
  engine->hrtf_profile_map.write([&](auto& m) { m["default"] = default_hrtf; });
  engine->ytdlp.set(ytdlp_settings_from_env());
  engine->executor = std::move(executor);
  engine->blocking_pool = std::move(pool);
  return engine;
}

EngineHandle upgrade_engine_handle(const Engine& engine) {
  return engine.self_handle.read([](const std::weak_ptr<Engine>& w) { return w.lock(); });
}

float transport_position(const Engine& engine) {
  float pos = engine.transport_stored_pos.get();
  if (engine.transport_running.load()) {
    auto started = engine.transport_started_at.get();
    if (started) {
      auto now = std::chrono::steady_clock::now();
      if (now > *started) pos += std::chrono::duration<float>(now - *started).count();
    }
  }
  return pos;
}

}  // namespace velmora
