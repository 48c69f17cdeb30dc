/*
 * Renders the tracks of one bus offline into a WAV file. The command copies the bus and its routed
 * tracks under the map locks, builds effect chains for each track while it may still suspend, then
 * hands everything to one blocking job. That job renders the tracks one after another, brings them
 * to a common rate, sums them and writes the file. The job owns its inputs or holds them through
 * shared handles, so it needs neither map lock.
 */
#include "engine/buses/bus_tap.hpp"

#include <algorithm>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/replace_file.hpp"
#include "base/wav_writer.hpp"
#include "engine/dsp/resample.hpp"
#include "engine/effects/effect_factory.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

// Both ends are clamped: 0 becomes 1 and 5,000,000 becomes 2,000,000.
std::size_t bus_tap_frames(std::optional<std::size_t> requested) {
  if (!requested) return kBusTapDefaultFrames;
  return std::clamp<std::size_t>(*requested, 1, kBusTapMaxFrames);
}

namespace {

constexpr std::size_t kBlock = 1024;

// Up to `want` frames of the track from its start, at its own rate.
std::vector<float> render_track(BusTapTrack& tap, std::uint32_t rate, std::size_t want, const TrackContext& engine) {
  const Track& t = tap.track;
  // The chains are moved out of the tap, so each tap can be rendered with them only once.
  auto voice =
      voice_processor_new(private_voice_handles(t, engine, std::move(tap.bus_chain), std::move(tap.master_chain)));
  TrackSource src(t.samples, t.channels, rate, std::move(voice), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                  std::nullopt);
  std::vector<float> own(2 * want, 0.0f);
  std::size_t done = 0;
  while (done < want) {
    // The last block is cut to what is left: 2500 frames are asked for as 1024, 1024 and 452.
    // Offsets are doubled because a frame is two floats.
    const std::size_t n = src.render(own.data() + 2 * done, std::min(kBlock, want - done));
    // Zero frames means the source has nothing more to give; without this exit a track shorter
    // than `want` would loop forever.
    if (n == 0) break;
    done += n;
  }
  // Cut to the frames really rendered, so the unused silence at the end is not resampled.
  own.resize(2 * done);
  return own;
}

std::string bus_tap_job(std::vector<BusTapTrack> tracks, std::shared_ptr<Bus> bus, std::size_t frames, std::string path,
                        TrackContextHandle engine) {
  BusTapMix mix = render_bus_tap(std::move(tracks), bus, frames, *engine);
  Result<void> written = write_float_wav(path, mix.lr.data(), mix.frames, mix.rate);
  if (!written) return write_failure_reply("Error: bus_tap failed to write '" + path + "': ", written.error());
  return "OK: bus_tap '" + bus->name + "' wrote " + std::to_string(mix.frames) + " frames to " + path;
}

}  // namespace

BusTapMix render_bus_tap(std::vector<BusTapTrack> tracks, const std::shared_ptr<Bus>& bus, std::size_t frames,
                         const TrackContext& engine) {
  BusTapMix mix;
  // With no tracks the mix keeps 0 frames at 48000 Hz, and the job still passes it to the writer.
  if (tracks.empty()) return mix;
  // A rate of 0 is taken as 1, because the file's rate is a divisor below.
  mix.rate = tracks.back().track.sample_rate == 0 ? 1 : tracks.back().track.sample_rate;
  mix.frames = frames;
  mix.lr.assign(2 * frames, 0.0f);
  for (BusTapTrack& tap : tracks) {
    const Track& t = tap.track;
    const std::uint32_t rate = t.sample_rate == 0 ? 1 : t.sample_rate;
    const float gain = bus->gain();
    // Frames at the track's rate that give `frames` at the file's rate.
    const std::size_t want =
        rate == mix.rate ? frames : static_cast<std::size_t>(static_cast<double>(frames) * rate / mix.rate) + 1;
    std::vector<float> own = render_track(tap, rate, want, engine);
    if (rate != mix.rate) own = resample_stereo(own, rate, mix.rate);
    // The resampled length can differ from `frames` either way. Extra frames are dropped, and a
    // short track leaves the rest of the mix as it was.
    const std::size_t n = std::min(own.size() / 2, frames);
    for (std::size_t i = 0; i < 2 * n; ++i) mix.lr[i] += own[i] * gain;
  }
  return mix;
}

asio::awaitable<std::string> cmd_bus_tap(std::string bus, std::string path, std::optional<std::size_t> requested,
                                         TrackContextHandle engine) {
  if (bus.empty() || path.empty()) co_return std::string("Error: bus_tap requires <bus> <path> [frames]");
  const std::size_t frames = bus_tap_frames(requested);
  // Handles copied under the locks; the render runs after they are released.
  std::shared_ptr<Bus> b;
  std::vector<Track> tracks;
  engine->dsp.bus_map.read([&](const BusMap& m) {
    auto it = m.find(bus);
    if (it == m.end()) return;
    b = it->second;
    // The track map is locked inside the bus map's lock. Code that ever needs both should nest
    // them in this order, or the two could deadlock.
    tracks = engine->tracks.track_map.read([&](const TrackMap& tm) {
      std::vector<Track> out;
      for (const auto& [n, t] : tm) {
        std::shared_ptr<Bus> routed = t.routed_bus();
        if (routed && routed->name == bus) out.push_back(t);
      }
      return out;
    });
  });
  if (!b) co_return "Error: bus '" + bus + "' not found";
  // Fresh bus and master chains from their templates, built here (a
  // convolution may load its impulse), so the render never copies from
  // instances the audio thread is running.
  std::vector<BusTapTrack> taps;
  taps.reserve(tracks.size());
  const std::vector<BusEffectTemplate> bus_templates = b->effects.get();
  const std::vector<BusEffectTemplate> master_templates = engine->dsp.master_effects.get();
  for (Track& t : tracks) {
    BusTapTrack tap{t, std::nullopt, std::nullopt};
    EffectContext bus_context = engine_effect_context(engine);
    std::vector<BusEffectTemplate> bus_list = bus_templates;
    // Built at the track's own rate, as the voice runs before any resampling. The context and list
    // are made anew for each track because the build takes them over.
    Result<EffectChain> bus_chain =
        co_await build_effect_chain(std::move(bus_context), std::move(bus_list), t.sample_rate);
    if (bus_chain) tap.bus_chain = std::move(bus_chain.value());
    EffectContext master_context = engine_effect_context(engine);
    std::vector<BusEffectTemplate> master_list = master_templates;
    Result<EffectChain> master_chain =
        co_await build_effect_chain(std::move(master_context), std::move(master_list), t.sample_rate);
    if (master_chain) tap.master_chain = std::move(master_chain.value());
    taps.push_back(std::move(tap));
  }
  tracks.clear();
  std::shared_ptr<BlockingPool> pool = engine->services.writes();
  // Without a write pool the render and the file write run right here and hold up the calling
  // thread until they are done.
  if (!pool) co_return bus_tap_job(std::move(taps), std::move(b), frames, std::move(path), std::move(engine));
  // mutable lets the job move its captures out, so this callable is good for a single run.
  auto work = [taps = std::move(taps), b = std::move(b), frames, path = std::move(path), engine]() mutable {
    return bus_tap_job(std::move(taps), std::move(b), frames, std::move(path), std::move(engine));
  };
  std::string reply = co_await run_blocking(*pool, std::move(work));
  co_return reply;
}

}  // namespace velmora
