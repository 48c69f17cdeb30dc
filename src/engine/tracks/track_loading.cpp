#include "engine/tracks/track_loading.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "engine/core/duration.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {

const std::vector<std::string>& track_audio_extensions() {
  static const std::vector<std::string> ext = {"opus", "wav", "mp3",  "ogg", "flac", "m4a",
                                               "aac",  "wma", "aiff", "aif", "vwav"};
  return ext;
}

std::mt19937_64& track_random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

namespace {

bool exists(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lower_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = last.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || last == "..") return {};
  std::string e = last.substr(dot + 1);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

bool has_audio_extension(const std::string& path) {
  const auto& ext = track_audio_extensions();
  return std::find(ext.begin(), ext.end(), lower_extension(path)) != ext.end();
}

bool has_wildcard(const std::string& t) { return t.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::vector<std::string> expand_track_file(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return {};
  if (!has_wildcard(text)) {
    if (exists(text)) return {text};
    for (const auto& e : track_audio_extensions()) {
      std::string p = text + "." + e;
      if (exists(p)) return {p};
    }
    return {};
  }
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(text.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      if (is_regular(p) && has_audio_extension(p)) out.push_back(std::move(p));
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> resolve_track_file(const std::string& text) {
  auto all = expand_track_file(text);
  if (all.empty()) return std::nullopt;
  std::uniform_int_distribution<std::size_t> d(0, all.size() - 1);
  return all[d(track_random())];
}

namespace {

struct LoadWait {
  std::mutex mu;
  std::optional<Result<DecodedAudio>> result;
  std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

asio::awaitable<Result<DecodedAudio>> load_track_audio(EngineHandle engine, std::string path,
                                                       std::chrono::nanoseconds timeout, bool priority) {
  (void)priority;
  engine->loads_pending.fetch_add(1);
  AsyncSemaphore::Permit permit = co_await engine->load_slots.acquire();
  engine->loads_pending.fetch_sub(1);
  engine->loads_active.fetch_add(1);
  const auto began = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<LoadWait>();
  wait->timer = std::make_shared<asio::steady_timer>(ex);
  wait->timer->expires_after(timeout);
  engine->blocking_pool->submit(PoolJob([wait, path, ex]() {
    Result<DecodedAudio> r = decode_audio_path(path);
    if (r.ok() && (r->channels == 0 || r->sample_rate == 0)) r = err("decoded audio has no channels or no rate");
    {
      std::lock_guard lk(wait->mu);
      wait->result.emplace(std::move(r));
    }
    asio::post(ex, [wait]() { wait->timer->cancel(); });
  }));
  bool done = false;
  {
    std::lock_guard lk(wait->mu);
    done = wait->result.has_value();
  }
  if (!done) {
    asio::error_code ec;
    co_await wait->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  engine->loads_active.fetch_sub(1);
  permit.reset();
  std::optional<Result<DecodedAudio>> out;
  {
    std::lock_guard lk(wait->mu);
    out = std::move(wait->result);
    wait->result.reset();
  }
  if (!out) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    co_return err("load timed out after " + std::to_string(ms) + "ms");
  }
  const float secs = std::chrono::duration<float>(std::chrono::steady_clock::now() - began).count();
  engine->load_times.write([&](std::deque<float>& q) {
    q.push_back(secs);
    while (q.size() > Engine::kLoadTimes) q.pop_front();
  });
  co_return std::move(*out);
}

}  // namespace velmora
