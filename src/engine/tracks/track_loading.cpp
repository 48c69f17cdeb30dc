/*
 * Resolves file text to sources and loads them as shared audio for starts and repeats. Both load
 * paths wait for the loading service and then pass its result through one check, so a caller that
 * gets a success can rely on the buffer's layout.
 */
#include "engine/tracks/track_loading.hpp"

#include "base/exe_dir.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/protocol/load_options.hpp"

namespace velmora {

std::vector<std::string> expand_track_file(const TrackContext& engine, const std::string& text) {
  ResolveEnv env;
  env.banks = &engine.banks;
  env.exe_dir = exe_dir();
  return resolve_file_all_with(env, text);
}

Result<std::optional<std::string>> resolve_track_file(const TrackContext& engine, const std::string& text) {
  return resolve_file_checked(engine, text);
}

namespace {
// A success from here has a non-null buffer, at least one channel and a non-zero rate. The null
// test must come before the dereference.
Result<SharedAudio> usable(Result<SharedAudio> r) {
  if (!r.ok()) return r;
  if (!r.value()) return err("no audio");
  const DecodedAudio& a = *r.value();
  if (a.channels == 0 || a.sample_rate == 0) return err("decoded audio has no channels or no sample rate");
  return r;
}
}  // namespace

asio::awaitable<Result<SharedAudio>> load_track_audio(TrackContextHandle engine, std::string source,
                                                      std::chrono::nanoseconds timeout, bool priority,
                                                      YtdlpOverrides overrides) {
  // The options and the request context live in this coroutine's frame, so they stay valid while
  // the load is suspended.
  LoadOptions opts;
  opts.timeout = timeout;
  opts.priority = priority;
  RequestContext ctx;
  ctx.ytdlp = std::move(overrides);
  Result<SharedAudio> r = co_await load_audio(std::move(engine), std::move(source), opts, ctx);
  co_return usable(std::move(r));
}

// Takes its arguments by value because the coroutine may resume after the caller's own variables
// are gone.
asio::awaitable<Result<SharedAudio>> load_repeat_audio(TrackContextHandle engine, std::string source,
                                                        YtdlpSettings settings, std::chrono::nanoseconds timeout,
                                                        bool priority) {
  Result<SharedAudio> r =
      co_await load_audio_for_track(std::move(engine), std::move(source), std::move(settings), timeout, priority);
  co_return usable(std::move(r));
}

}  // namespace velmora
