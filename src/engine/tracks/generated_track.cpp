/*
 * Turns samples already in memory into a named, playing track and derives the path label shown in
 * the reply. The start is a coroutine: it takes a place, builds a paused sink and the track's own
 * effect chain, queues the source and lets it play, then awaits the preset, bus and master
 * effects. Only after those does the track enter the shared map and get its control task. Refusals
 * on the way are returned as reply text.
 */
#include "engine/tracks/generated_track.hpp"

#include <atomic>
#include <cmath>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/start_services.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track_builder.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

namespace {
using SinkList = std::vector<std::shared_ptr<audio::Sink>>;
}  // namespace

std::string aux_label(const std::string& aux) {
  // Components, with empty and "." ones dropped as a path walk does.
  std::vector<std::string> parts;
  std::size_t from = 0;
  // The bound includes the end of the text, so "a/b/" gives "a", "b" and an empty piece that is
  // dropped, and the label is "b".
  while (from <= aux.size()) {
    const auto slash = aux.find('/', from);
    std::string c = aux.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!c.empty() && c != ".") parts.push_back(std::move(c));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // With nothing left, as for "/" or "./", or with ".." last, there is no name to show and the
  // text comes back unchanged.
  if (parts.empty() || parts.back() == "..") return aux;
  return utf8_lossy(parts.back());
}

asio::awaitable<std::string> start_generated_track(TrackContextHandle engine, GeneratedTrackArgs a) {
  // The handle is a by-value parameter, so the coroutine frame keeps the engine alive and this
  // reference valid across the awaits.
  TrackContext& e = *engine;
  if (a.name.empty()) co_return "Error: name is required for MIDI playback";
  // Checked before a place or an id is taken here. It does not reserve the name: another start can
  // register it during the awaits below.
  if (e.tracks.track_map.read([&](const TrackMap& m) { return m.count(a.name) != 0; }))
    co_return "Error: '" + a.name + "' already exists";
  if (!a.place) {
    Result<SharedTrackPlace> place = e.tracks.track_places.take_shared();
    if (!place) co_return place.error();
    a.place = std::move(place.value());
  }
  const std::uint64_t id = next_instance_id(e.tracks.track_id_counter);
  auto sink_r = create_sink(e.output);
  if (!sink_r.ok()) co_return "Error creating sink: " + sink_r.error();
  std::shared_ptr<audio::Sink> sink = sink_r.value();
  sink->pause();
  sink->set_volume(1.0f);
  sink->set_speed(1.0f);

  Track t;
  t.instance_id = id;
  t.held_place = std::move(a.place);
  t.sink = sink;
  TrackFill fill;
  fill.name = a.name;
  fill.file = a.source;
  fill.channels = a.channels;
  fill.rate = a.sample_rate;
  fill.volume = a.volume;
  fill.fadein = a.fadein;
  fill.global_volume = a.speech ? e.tracks.global_speech_volume.get() : e.tracks.global_sound_volume.get();
  fill.pan = a.pan;
  fill.semitones = a.semitones;
  fill.now = std::chrono::steady_clock::now();

  // Order matters: the clipper follows the reverb and so bounds its output, while the caller's
  // effects come after both and are not bounded by it.
  EffectChain own;
  if (a.reverb) {
    Result<std::unique_ptr<BusEffect>> reverb =
        e.hooks.reverb(a.sample_rate, a.reverb->room, a.reverb->damp, a.reverb->mix, 0.0f);
    if (!reverb.ok()) co_return reverb.error();
    own.push_back(std::move(reverb.value()));
  }
  if (a.soft_clip) {
    own.push_back(e.hooks.soft_clipper(kGeneratedClipThreshold));
  }
  for (auto& fx : a.effects)
    if (fx) own.push_back(std::move(fx));
  publish_chain(*t.track_effects, std::move(own));

  // A shared clip wins when set; `samples` and `charge` are then left unused.
  SampleBuffer buffer = a.shared_samples ? std::move(a.shared_samples)
                                         : share_charged(std::move(a.samples), std::move(a.charge));
  fill.samples = buffer;
  fill_track(t, fill);
  // A loop needs at least one whole frame. A stereo buffer holding a single sample takes the
  // one-shot branch even when looping is asked for.
  if (a.looping && a.channels != 0 && buffer->size() >= a.channels) {
    sink->append(std::make_unique<LoopingTrackSource>(buffer, a.channels, a.sample_rate, track_voice(t, e), 0,
                                                      output_total(buffer->size(), a.channels), 0, t.cursor));
  } else {
    // A one-shot rings out the tails of its effects (a speech reverb...).
    auto src = build_track_source(buffer, a.channels, a.sample_rate, track_voice(t, e), 0, std::nullopt, t.cursor,
                                  e.playback_tap);
    // Taken before the move: the wrapper then owns the source, but the object keeps its address.
    TrackSource* clip = src.get();
    SoundEndPlan plan;
    plan.ring_out = true;
    sink->append(with_sound_end(std::move(src), &clip->voice(), clip, std::move(plan)));
  }
  sink->play();
  // The time counts from here, so waiting for the effects below uses up part of the duration.
  if (auto d = play_duration(a.duration)) t.deadline->set(std::chrono::steady_clock::now() + *d);

  t.looping = a.looping;
  t.speech = a.speech;
  t.play.file = a.source;
  t.rapid_active->store(false);
  t.play.load_timeout = e.loading.load_timeout;

  if (a.effect_preset && !a.effect_preset->empty()) {
    Result<void> r = co_await start_apply_effect_options(engine, t, *a.effect_preset);
    if (!r.ok()) co_return "Error applying effect preset '" + *a.effect_preset + "': " + r.error();
  }
  if (t.routed_bus()) {
    Result<void> r = co_await start_apply_bus_effects(engine, t);
    (void)r;  // the start goes on with the bus chain as it is
  }
  {
    Result<void> r = co_await start_apply_master_effects(engine, t);
    if (!r.ok()) co_return "Error applying master effects: " + r.error();
  }
  // A record another start registered meanwhile is replaced, and its sound
  // stopped with it.
  std::optional<Track> replaced;
  // Looked up again because the check at the top may be out of date after the awaits. The old
  // record is only moved out here; its sinks are stopped once the write has returned.
  e.tracks.track_map.write([&](TrackMap& m) {
    auto it = m.find(a.name);
    if (it != m.end()) {
      replaced = std::move(it->second);
      it->second = t;
    } else {
      m.emplace(a.name, t);
    }
  });
  if (replaced) {
    if (replaced->sink) replaced->sink->stop();
    replaced->extra_sinks->read([](const SinkList& v) {
      for (const auto& s : v)
        if (s) s->stop();
    });
  }
  ControlOptions opts;
  opts.load_timeout = e.loading.load_timeout;
  asio::any_io_executor here = co_await asio::this_coro::executor;
  // Started after registration, with a copy of the record whose cells are shared with the one in
  // the map.
  spawn_track_control_task(engine, t, std::move(opts), here);
  co_return "OK: started '" + a.name + "' (source=" + a.source + ", aux=" + aux_label(a.aux) + ")";
}

}  // namespace velmora
