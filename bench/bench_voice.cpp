// Cost of the voice path per voice and frame: N voices each shape one
// 256-frame block per iteration, as the mixer asks of them at 48 kHz.
//
//   BM_VoiceIdle/N             nothing to do: the bypass test and the peak
//   BM_VoicePanGainDistance/N  pan, gain, distance gain and the low-pass
//   BM_VoiceWithBusGain/N      the same, routed to a bus with its own gain
//   BM_LoopingSourceShaped/N   a looping track source feeding a shaped voice
//   BM_VoicePanLfo/N           the shaped voice with a pan LFO
//   BM_VoiceTremolo/N          the shaped voice with a tremolo
//   BM_VoiceDuck/N             the shaped voice ducked by a sidechain level,
//                              one sending voice per 16 ducked ones
//
// Counters: ns_per_voice_frame, and voices_per_core (how many such voices one
// core carries in real time at 48 kHz). The modulated shapes also run the
// plain shaped voices (BM_VoicePanGainDistance's) in the same loop and
// report added_ns_per_voice_frame, their cost above that baseline.
//
// Control-tick costs, per voice-frame of a tick (768 frames per 16 ms tick;
// the _2ms counters for the 96 frames of a 2 ms tick), with
// added_ns_per_voice_frame above a tick of a track with no modulation:
//   BM_TickVolumeLfo           a volume LFO
//   BM_TickAutomation/P        a volume envelope of P points
//   BM_TickTieGate/P           a tie gate over P parents
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/app/engine.hpp"
#include "engine/sequencing/tie_gate.hpp"
#include "engine/sequencing/ties.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using namespace velmora;

constexpr std::size_t kBlock = 256;

void flush_denormals() {
#if defined(__x86_64__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero, as on the audio thread
#endif
}

enum class Shape { Idle, PanGainDistance, BusGain };

VoiceHandles handles_for(Shape shape, std::size_t i) {
  VoiceHandles h = standalone_voice_handles();
  if (shape == Shape::Idle) return h;
  h.gain->store(0.8f);
  h.pan->store(0.3f);
  h.position->store(Vec3{0.5f + 0.01f * static_cast<float>(i % 50), 0.0f, 3.0f});
  if (shape == Shape::BusGain) {
    auto bus = std::make_shared<Bus>("music");
    bus->set_gain(0.5f);
    h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(bus));
  }
  return h;
}

void set_counters(benchmark::State& state, std::size_t voices, double elapsed_ns) {
  const double voice_frames = static_cast<double>(state.iterations()) * static_cast<double>(voices * kBlock);
  const double ns = voice_frames > 0 ? elapsed_ns / voice_frames : 0.0;
  state.counters["ns_per_voice_frame"] = ns;
  state.counters["voices_per_core"] = ns > 0 ? 1e9 / (ns * 48000.0) : 0.0;
}

void run_voices(benchmark::State& state, Shape shape) {
  flush_denormals();
  const auto voices = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<VoiceProcessor>> procs;
  for (std::size_t i = 0; i < voices; ++i) procs.push_back(voice_processor_new(handles_for(shape, i)));
  std::vector<float> input(kBlock * 2);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = 0.5f * static_cast<float>((k * 7919) % 200) / 100.0f - 0.5f;
  std::vector<float> block(kBlock * 2);
  Instant t = std::chrono::steady_clock::now();
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (auto& v : procs) {
      std::memcpy(block.data(), input.data(), block.size() * sizeof(float));  // the source's frames
      voice_process_block(*v, block.data(), kBlock, t);
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
    t = frame_instant(t, kBlock, 48000);
  }
  set_counters(state, voices, elapsed);
}

void BM_VoiceIdle(benchmark::State& state) { run_voices(state, Shape::Idle); }
void BM_VoicePanGainDistance(benchmark::State& state) { run_voices(state, Shape::PanGainDistance); }
void BM_VoiceWithBusGain(benchmark::State& state) { run_voices(state, Shape::BusGain); }

void BM_LoopingSourceShaped(benchmark::State& state) {
  flush_denormals();
  const auto voices = static_cast<std::size_t>(state.range(0));
  auto clip = std::make_shared<std::vector<float>>(48000 * 2);
  for (std::size_t k = 0; k < clip->size(); ++k) (*clip)[k] = static_cast<float>((k * 31) % 100) / 100.0f - 0.5f;
  SampleBuffer samples = clip;
  std::vector<std::unique_ptr<LoopingTrackSource>> sources;
  for (std::size_t i = 0; i < voices; ++i)
    sources.push_back(std::make_unique<LoopingTrackSource>(
        samples, 2, 48000, voice_processor_new(handles_for(Shape::PanGainDistance, i)), 0, std::nullopt,
        (i * 997) % 90000, make_atomic<std::uint64_t>(0)));
  std::vector<float> block(kBlock * 2);
  double elapsed = 0.0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (auto& s : sources) {
      benchmark::DoNotOptimize(s->render(block.data(), kBlock));
      benchmark::DoNotOptimize(block.data());
    }
    elapsed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
  }
  set_counters(state, voices, elapsed);
}

enum class Mod { PanLfo, Tremolo, Duck };

// The shaped voices with a modulation, timed against the same voices
// without it in the same loop.
void run_modulated(benchmark::State& state, Mod mod) {
  flush_denormals();
  const auto voices = static_cast<std::size_t>(state.range(0));
  const Instant t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<VoiceProcessor>> plain, modded, senders;
  std::vector<SidechainLevel> levels;
  for (std::size_t i = 0; i < voices; ++i) {
    plain.push_back(voice_processor_new(handles_for(Shape::PanGainDistance, i)));
    VoiceHandles h = handles_for(Shape::PanGainDistance, i);
    if (mod == Mod::PanLfo) {
      LfoState l;
      l.origin = t0;
      l.speed = 0.5f;
      l.min = -1.0f;
      l.max = 1.0f;
      l.enabled = true;
      h.pan_lfo->store(l);
    } else if (mod == Mod::Tremolo) {
      TremoloState t;
      t.start = t0;
      t.depth = 0.5f;
      t.speed = 5.0f;
      t.enabled = true;
      h.tremolo->store(t);
    } else {
      if (i % 16 == 0) {
        levels.push_back(std::make_shared<SidechainBus>(0.0f));
        VoiceHandles s = handles_for(Shape::PanGainDistance, i);
        s.sidechain_send->publish(std::make_unique<SidechainLevel>(levels.back()));
        senders.push_back(voice_processor_new(s));
      }
      h.duck->publish(make_duck_state(levels.back(), 0.1f, 2.0f, 25.0f, 150.0f, 0.25f, t0));
    }
    modded.push_back(voice_processor_new(h));
  }
  std::vector<float> input(kBlock * 2);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = 0.5f * static_cast<float>((k * 7919) % 200) / 100.0f - 0.5f;
  std::vector<float> block(kBlock * 2);
  Instant t = t0;
  double base = 0.0, with = 0.0;
  auto pass = [&](std::vector<std::unique_ptr<VoiceProcessor>>& procs) {
    for (auto& v : procs) {
      std::memcpy(block.data(), input.data(), block.size() * sizeof(float));
      voice_process_block(*v, block.data(), kBlock, t);
      benchmark::DoNotOptimize(block.data());
    }
  };
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    pass(plain);
    auto b = std::chrono::steady_clock::now();
    pass(senders);
    pass(modded);
    auto c = std::chrono::steady_clock::now();
    base += std::chrono::duration<double, std::nano>(b - a).count();
    with += std::chrono::duration<double, std::nano>(c - b).count();
    t = frame_instant(t, kBlock, 48000);
  }
  set_counters(state, voices, with);
  const double voice_frames = static_cast<double>(state.iterations()) * static_cast<double>(voices * kBlock);
  state.counters["baseline_ns_per_voice_frame"] = voice_frames > 0 ? base / voice_frames : 0.0;
  state.counters["added_ns_per_voice_frame"] = voice_frames > 0 ? (with - base) / voice_frames : 0.0;
}

void BM_VoicePanLfo(benchmark::State& state) { run_modulated(state, Mod::PanLfo); }
void BM_VoiceTremolo(benchmark::State& state) { run_modulated(state, Mod::Tremolo); }
void BM_VoiceDuck(benchmark::State& state) { run_modulated(state, Mod::Duck); }

// Control ticks: one track's control round (and gate), timed against the
// round of a plain track in the same loop.
enum class Tick { VolumeLfo, Automation, TieGate };

std::shared_ptr<Engine> tick_engine() {
  static auto engine = [] {
    auto e = std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20);
    install_tie_gate(e->hooks);
    return e;
  }();
  return engine;
}

Track tick_track(Engine& e, const std::string& name) {
  Track t;
  t.looping = true;  // never ends for want of a sink
  t.name->set(name);
  t.name_copy->set(name);
  t.auto_repeat->set(true);
  e.tracks.track_map.write([&](TrackMap& m) { m.insert_or_assign(name, t); });
  return t;
}

void run_ticks(benchmark::State& state, Tick kind) {
  auto engine = tick_engine();
  engine->tracks.track_map.write([](TrackMap& m) { m.clear(); });
  const Instant t0 = std::chrono::steady_clock::now();
  Track plain = tick_track(*engine, "plain");
  Track track = tick_track(*engine, "mod");
  const auto n = static_cast<std::size_t>(state.range(0));
  if (kind == Tick::VolumeLfo) {
    LfoState l;
    l.origin = t0;
    l.speed = 0.5f;
    l.min = 0.0f;
    l.max = 1.0f;
    l.enabled = true;
    track.volume_lfo->store(l);
  } else if (kind == Tick::Automation) {
    std::vector<AutomationPoint> pts;
    for (std::size_t i = 0; i < n; ++i) pts.push_back({static_cast<float>(i) * 0.5f, static_cast<float>(i % 3)});
    track.volume_automation->set(make_automation_envelope(pts, t0, true, false));
  } else {
    TieValues v;
    v.min_db = -30.0f;
    std::vector<std::string> parents;
    for (std::size_t i = 0; i < n; ++i) {
      Track p = tick_track(*engine, "parent" + std::to_string(i));
      p.peak->store(0.5f);
      parents.push_back("parent" + std::to_string(i));
    }
    v.parents = parents;
    track.tie->set(build_tie_link(v, parents.front(), RecoverMode::None));
  }
  TrackControl plain_ctl(plain, engine);
  TrackControl ctl(track, engine);
  Instant t = t0;
  double base = 0.0, with = 0.0;
  for (auto _ : state) {
    t += std::chrono::milliseconds(16);
    auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_ctl.after_tick(t));
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ctl.after_tick(t));
    auto c = std::chrono::steady_clock::now();
    base += std::chrono::duration<double, std::nano>(b - a).count();
    with += std::chrono::duration<double, std::nano>(c - b).count();
  }
  const double ticks = static_cast<double>(state.iterations());
  if (ticks <= 0) return;
  state.counters["ns_per_tick"] = with / ticks;
  state.counters["ns_per_voice_frame"] = with / ticks / 768.0;
  state.counters["added_ns_per_voice_frame"] = (with - base) / ticks / 768.0;
  state.counters["ns_per_voice_frame_2ms"] = with / ticks / 96.0;
  state.counters["added_ns_per_voice_frame_2ms"] = (with - base) / ticks / 96.0;
  engine->tracks.track_map.write([](TrackMap& m) { m.clear(); });
}

void BM_TickVolumeLfo(benchmark::State& state) { run_ticks(state, Tick::VolumeLfo); }
void BM_TickAutomation(benchmark::State& state) { run_ticks(state, Tick::Automation); }
void BM_TickTieGate(benchmark::State& state) { run_ticks(state, Tick::TieGate); }

BENCHMARK(BM_VoiceIdle)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoicePanGainDistance)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoiceWithBusGain)->Arg(64)->Arg(1024);
BENCHMARK(BM_LoopingSourceShaped)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoicePanLfo)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoiceTremolo)->Arg(64)->Arg(1024);
BENCHMARK(BM_VoiceDuck)->Arg(64)->Arg(1024);
BENCHMARK(BM_TickVolumeLfo)->Arg(1);
BENCHMARK(BM_TickAutomation)->Arg(16);
BENCHMARK(BM_TickTieGate)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
