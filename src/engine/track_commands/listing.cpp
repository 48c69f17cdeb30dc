/*
 * Answers the reporting commands, the timed wait and the tempo setting. The reports read the track
 * map or the loading state under their cells and format text from it, while the wait copies the
 * track it needs, so nothing is locked while it sleeps. A wait runs in up to two parts, first the
 * given seconds and then the named track, and the reply gives their sum.
 */
#include "engine/track_commands/listing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/duration.hpp"
#include "base/float_text.hpp"
#include "engine/audio/audio_device.hpp"
#include "engine/tracks/status_line.hpp"

namespace velmora {

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whole seconds and the remainder are converted apart, so the fraction is not lost in one large
// nanosecond count: 2.5 s is 2 plus 500000000 / 1e9. A reversed or empty span gives 0.
float seconds_between(Instant from, Instant to) {
  if (to <= from) return 0.0f;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<float>(ns / 1000000000) + static_cast<float>(ns % 1000000000) / 1e9f;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps to a fixed instant, so time spent before the timer is set does not lengthen the wait. An
// instant already past completes without delay.
asio::awaitable<void> sleep_until(Instant at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

// The outcome of looking at the named track for a wait.
struct TrackWait {
  std::optional<std::string> reply;  // a warning or error that ends the wait
  std::optional<Instant> until;      // sleep to this instant
  float seconds = 0.0f;              // or sleep this long
};

// Looks at the track once and chooses one outcome: a reply, an instant or a length. A deadline
// counts first, even for a looping track; then looping rules out a wait; and the length of the
// samples is the last resort.
TrackWait plan_track_wait(const std::string& name, TrackContext& engine) {
  // The track is copied out, so the map is free again before the checks.
  std::optional<Track> found = engine.tracks.track_map.read([&](const TrackMap& map) -> std::optional<Track> {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  TrackWait w;
  if (!found) {
    w.reply = "Error: track '" + name + "' not found for wait";
    return w;
  }
  const Track& t = *found;
  const Instant now = std::chrono::steady_clock::now();
  if (const auto deadline = t.deadline->get()) {
    if (now < *deadline)
      w.until = *deadline;
    else
      w.reply = "Warning: track '" + name + "' already finished; wait skipped";
    return w;
  }
  if (t.looping) {
    w.reply = "Warning: track '" + name + "' is looping; wait skipped";
    return w;
  }
  float d = 0.0f;
  // Sample count over channels and rate gives seconds, less the start offset: 96000 samples, 2
  // channels, 48000 Hz and a start at 0.25 give 0.75 s. Zero channels or rate would divide by
  // zero, so they leave 0, which ends in the warning.
  if (t.channels > 0 && t.sample_rate > 0)
    d = static_cast<float>(t.samples->size()) / static_cast<float>(t.channels) / static_cast<float>(t.sample_rate) -
        t.play.start_at;
  if (d > 0.0f)
    w.seconds = d;
  else
    w.reply = "Warning: track '" + name + "' has no measurable duration; wait skipped";
  return w;
}

}  // namespace

std::string cmd_list(TrackContext& engine) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    if (map.empty()) return "No tracks";
    // One instant serves all lines, so the tracks are described at the same moment.
    const Instant now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    lines.reserve(map.size());
    for (const auto& [n, t] : map) lines.push_back(track_status_line(n, t, now));
    return join_lines(lines);
  });
}

// Lists the peak of each track, then the peak of each bus that has a track routed to it. The call
// also has a side effect: the bus readings are added to the peak history, so it changes state
// although it reads like a report.
std::string cmd_meters(TrackContext& engine, const TransportState& transport) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    if (map.empty()) return "No tracks active";
    std::vector<std::string> lines;
    std::map<std::string, float> bus_peaks;
    for (const auto& [n, t] : map) {
      const float peak = t.peak->load(std::memory_order_relaxed);
      lines.push_back(n + ": peak=" + fixed_decimal_text(peak, 3));
      if (auto bus = t.routed_bus()) {
        // A track's peak already carries its bus gain: a bus reads the
        // largest peak of its tracks.
        auto [it, fresh] = bus_peaks.try_emplace(bus->name, 0.0f);
        // Peaks of 0.3 and 0.5 on one bus give 0.5, not their sum.
        it->second = std::max(it->second, peak);
      }
    }
    if (!bus_peaks.empty()) {
      lines.emplace_back("---- buses ----");
      const float pos = transport_position(transport);
      // The history is locked while the track map is still held for reading. Code that needs both
      // has to take them in this order, or the two could deadlock.
      engine.tracks.peak_history.write([&](std::deque<PeakReading>& history) {
        for (const auto& [bus, peak] : bus_peaks) {
          lines.push_back("bus " + bus + ": peak=" + fixed_decimal_text(peak, 3));
          history.push_back(PeakReading{bus, peak, pos});
        }
        while (history.size() > TrackState::kPeakHistory) history.pop_front();
      });
    }
    return join_lines(lines);
  });
}

// Gathers its numbers through separate reads, so they may belong to slightly different moments and
// need not add up exactly.
std::string cmd_status(TrackContext& engine) {
  const std::uint64_t active = engine.loading.loads_active.load();
  const std::uint64_t pending = engine.loading.loads_pending.load();
  const std::uint64_t slots = engine.loading.load_slots.available();
  const DecodeCacheStatus cache = engine.loading.decode_cache.read([](const DecodeCache& c) { return c.status(); });
  struct TrackCounts {
    std::size_t vwav = 0, heavy = 0, streaming = 0;
  };
  const TrackCounts counts = engine.tracks.track_map.read([](const TrackMap& map) {
    TrackCounts c;
    for (const auto& entry : map) {
      const Track& t = entry.second;
      if (t.metadata) ++c.vwav;
      if (t.streaming) ++c.streaming;
      const auto chain = t.track_effects->read();
      // A track counts as heavy from seven effects in its chain upwards; an absent chain counts as
      // none.
      if (chain && chain->size() >= 7) ++c.heavy;
    }
    return c;
  });
  float avg = 0.0f, max = 0.0f;
  std::size_t n = 0;
  engine.loading.load_times.read([&](const std::deque<float>& times) {
    n = times.size();
    float sum = 0.0f;
    for (float v : times) {
      sum += v;
      max = std::max(max, v);
    }
    // With no load times recorded, the average and maximum both stay 0 and the division is
    // skipped.
    if (n) avg = sum / static_cast<float>(n);
  });
  const bool vwav_debug = engine.loading.vwav_debug.get();
  // Bytes times this factor, 1 / 1048576, gives mebibytes: 52428800 bytes print as 50.00.
  constexpr float kMiB = 9.536743e-7f;
  return "status: load_active=" + std::to_string(active) + " pending=" + std::to_string(pending) +
         " slots_free=" + std::to_string(slots) +
         " cache=" + fixed_decimal_text(static_cast<float>(cache.current_bytes) * kMiB, 2) + "MB/" +
         fixed_decimal_text(static_cast<float>(cache.max_bytes) * kMiB, 2) + "MB hits=" + std::to_string(cache.hits) +
         " miss=" + std::to_string(cache.misses) + " vwav_cache=" + std::to_string(cache.entries_with_metadata) +
         " vwav_tracks=" + std::to_string(counts.vwav) + " load_ms(avg=" + fixed_decimal_text(avg, 1) +
         ",max=" + fixed_decimal_text(max, 1) + ",n=" + std::to_string(n) +
         ") heavy_fx=" + std::to_string(counts.heavy) + " streaming=" + std::to_string(counts.streaming) +
         " vwav_debug=" + (vwav_debug ? "true" : "false") + " underruns=" + std::to_string(audio::playback_underruns());
}

asio::awaitable<std::string> cmd_wait(std::optional<std::string> name, std::optional<float> wait, bool track_duration,
                                      TrackContextHandle engine) {
  // The negated form also rejects NaN. A negative number passes, but causes no sleep below.
  if (wait && !(std::isfinite(*wait) && *wait <= kMaxWaitSeconds))
    co_return "Error: wait time must be a finite number of seconds, at most " + plain_decimal_text(kMaxWaitSeconds);
  float total = 0.0f;
  // This sleep comes before the name is checked and the track is looked up, so a missing track is
  // reported after the given seconds have passed.
  if (wait && *wait > 0.0f) {
    co_await sleep_for(seconds_to_duration(*wait));
    total = *wait;
  }
  const bool named = name && !name->empty();
  if (!named && track_duration) co_return "Error: wait needs a track name when using track_duration";
  // A name alone waits for the track. A name with seconds waits for the track as well just when
  // `track_duration` is set; with `wait` 0 and no such flag nothing sleeps, and the last warning
  // is the reply.
  if (named && (track_duration || !wait)) {
    const TrackWait w = plan_track_wait(*name, *engine);
    if (w.reply) co_return *w.reply;
    if (w.until) {
      const Instant before = std::chrono::steady_clock::now();
      if (before < *w.until) {
        co_await sleep_until(*w.until);
        // Adds the planned span, not the time measured after waking, so a late timer does not show
        // in the reply.
        total += seconds_between(before, *w.until);
      }
    } else {
      co_await sleep_for(seconds_to_duration(w.seconds));
      total += w.seconds;
    }
  }
  if (total > 0.0f) co_return "OK: waited " + fixed_decimal_text(total, 3) + "s";
  co_return "Warning: wait skipped (no duration provided)";
}

std::string cmd_tempo(float tempo, TrackContext& engine) {
  // The range is 20 to 300: 5 gives 20 and 350 gives 300. The test is written so that NaN fails it
  // and also ends at 20.
  const float t = tempo >= 20.0f ? std::min(tempo, 300.0f) : 20.0f;
  engine.tempo.set(t);
  return "OK: tempo set to " + fixed_decimal_text(t, 2) + " bpm";
}

}  // namespace velmora
