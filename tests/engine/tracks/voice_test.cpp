#include "engine/tracks/voice.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/tracks/hrtf_state.hpp"
#include "engine/tracks/track.hpp"
#include "hrtf_test_spheres.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

const Instant kVoiceT0 = Instant(std::chrono::seconds(1000));

// A stateful test effect: a one-pole smoother with an offset, so that running
// it in the wrong order or twice shows in the output.
class SmoothEffect final : public BusEffect {
 public:
  explicit SmoothEffect(float k) : k_(k) {}
  void process_block(float* lr, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) frame(lr[2 * i], lr[2 * i + 1]);
  }
  void frame(float& l, float& r) {
    sl_ += k_ * (l - sl_);
    sr_ += k_ * (r - sr_);
    l = sl_ + 0.01f;
    r = sr_ - 0.01f;
  }
  std::unique_ptr<BusEffect> fresh_instance() const override { return std::make_unique<SmoothEffect>(k_); }
  float state() const { return sl_; }

 private:
  float k_;
  float sl_ = 0.0f, sr_ = 0.0f;
};

EffectChain chain_of(std::initializer_list<float> ks) {
  EffectChain c;
  for (float k : ks) c.push_back(std::make_unique<SmoothEffect>(k));
  return c;
}

struct Frame {
  float l, r;
};

Frame run_frame(VoiceProcessor& v, float l, float r, Instant now = kVoiceT0) {
  voice_process_frame(v, l, r, now);
  return {l, r};
}

TEST(VoiceBypass, IdleVoicePassesFramesBitForBitAndPeakFollows) {
  VoiceProcessor v(standalone_voice_handles());
  const float inputs[][2] = {{0.25f, -0.75f}, {1e-30f, -0.0f}, {3.5f, 2.0f}, {-0.1f, 0.1f}};
  for (auto& in : inputs) {
    Frame f = run_frame(v, in[0], in[1]);
    EXPECT_EQ(std::memcmp(&f.l, &in[0], sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&f.r, &in[1], sizeof(float)), 0);
    EXPECT_FLOAT_EQ(v.handles().peak->load(), std::max(std::fabs(in[0]), std::fabs(in[1])));
  }
}

TEST(VoiceBypass, PeakSkipsNaNLeft) {
  VoiceProcessor v(standalone_voice_handles());
  run_frame(v, NAN, -0.5f);
  EXPECT_FLOAT_EQ(v.handles().peak->load(), 0.5f);
}

TEST(VoiceBypass, ThresholdsOfGainAndPan) {
  struct Case {
    float gain, pan;
    bool applied;
  };
  const Case cases[] = {
      {1.00005f, 0.0f, false}, {0.99995f, 0.0f, false}, {1.001f, 0.0f, true},
      {1.0f, 0.00005f, false}, {1.0f, 0.001f, true},    {1.0f, -0.001f, true},
  };
  for (const auto& c : cases) {
    auto h = standalone_voice_handles();
    h.gain->store(c.gain);
    h.pan->store(c.pan);
    VoiceProcessor v(h);
    Frame f = run_frame(v, 0.5f, 0.5f);
    if (c.applied)
      EXPECT_TRUE(f.l != 0.5f || f.r != 0.5f) << c.gain << " " << c.pan;
    else
      EXPECT_TRUE(f.l == 0.5f && f.r == 0.5f) << c.gain << " " << c.pan;
  }
}

TEST(VoiceBypass, EachActiveConditionProcesses) {
  // A gain of 2 shows whether the frame went through the steps at all.
  struct Case {
    const char* what;
    void (*arm)(VoiceHandles&);
  };
  const Case cases[] = {
      {"track effect", [](VoiceHandles& h) { publish_chain(*h.track_effects, chain_of({1.0f})); }},
      {"bus effect", [](VoiceHandles& h) { publish_chain(*h.bus_effects, chain_of({1.0f})); }},
      {"master effect", [](VoiceHandles& h) { publish_chain(*h.master_effects, chain_of({1.0f})); }},
      {"sidechain send",
       [](VoiceHandles& h) {
         h.sidechain_send->publish(std::make_unique<SidechainLevel>(std::make_shared<SidechainBus>()));
       }},
      {"duck",
       [](VoiceHandles& h) {
         h.duck->publish(make_duck_state(std::make_shared<SidechainBus>(), 0.5f, 1.0f, 10, 10, 0.5f, kVoiceT0));
       }},
      {"tremolo",
       [](VoiceHandles& h) {
         TremoloState t;
         t.start = kVoiceT0;
         t.enabled = true;
         h.tremolo->store(t);
       }},
      {"pan lfo",
       [](VoiceHandles& h) {
         LfoState l;
         l.enabled = true;
         h.pan_lfo->store(l);
       }},
      {"bus gain",
       [](VoiceHandles& h) {
         auto b = std::make_shared<Bus>("b");
         b->set_gain(0.5f);
         h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(b));
       }},
      {"binaural", [](VoiceHandles& h) { h.spatial_mode->store(1); }},
      {"air", [](VoiceHandles& h) { h.air_absorption->store(0.01f); }},
      {"occlusion", [](VoiceHandles& h) { h.occlusion->store(0.01f); }},
      {"position",
       [](VoiceHandles& h) {
         h.position->store(Vec3{0.01f, 0, 0});
       }},
  };
  for (const auto& c : cases) {
    auto h = standalone_voice_handles();
    h.gain->store(1.00005f);  // within the bypass band: applied only when processing
    c.arm(h);
    VoiceProcessor v(h);
    float l = 0.5f, r = 0.5f;
    voice_process_frame(v, l, r, kVoiceT0);
    EXPECT_TRUE(l != 0.5f || r != 0.5f) << c.what;
  }
  // A bus at gain 1 alone is idle.
  auto h = standalone_voice_handles();
  h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(std::make_shared<Bus>("unit")));
  h.gain->store(1.00005f);
  VoiceProcessor v(h);
  Frame f = run_frame(v, 0.5f, 0.5f);
  EXPECT_EQ(f.l, 0.5f);
  EXPECT_EQ(f.r, 0.5f);
}

TEST(VoicePan, PanZeroWithEffectKeepsLevelsAndASmallPanIsNoStep) {
  {
    auto h = standalone_voice_handles();
    publish_chain(*h.master_effects, chain_of({1.0f}));  // k = 1: passes l + 0.01, r - 0.01
    VoiceProcessor v(h);
    Frame f = run_frame(v, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(f.l, 0.51f);
    EXPECT_FLOAT_EQ(f.r, 0.49f);
  }
  {
    auto h = standalone_voice_handles();
    h.pan->store(0.001f);
    VoiceProcessor v(h);
    Frame f = run_frame(v, 1.0f, 1.0f);
    // sqrt(2) x the equal-power factor, capped at 1: the far side just
    // below full level, the near side at it.
    const float angle = (0.001f + 1.0f) * 3.14159265f / 4.0f;
    EXPECT_NEAR(f.l, std::sqrt(2.0f) * std::cos(angle), 2e-6f);
    EXPECT_FLOAT_EQ(f.r, 1.0f);
    EXPECT_NEAR(f.l, 0.9992f, 1e-4);
  }
}

TEST(VoicePan, PanLawTable) {
  struct Case {
    float pan;
    float l, r;
  };
  const Case cases[] = {
      {-1.0f, 1.0f, 0.0f},
      {1.0f, 0.0f, 1.0f},
      {0.5f, std::sqrt(2.0f) * std::cos(1.5f * 3.14159265f / 4), 1.0f},
      {-0.5f, 1.0f, std::sqrt(2.0f) * std::cos(1.5f * 3.14159265f / 4)},
      {-2.0f, 1.0f, 0.0f},  // clamped
  };
  for (const auto& c : cases) {
    auto h = standalone_voice_handles();
    h.pan->store(c.pan);
    VoiceProcessor v(h);
    Frame f = run_frame(v, 1.0f, 1.0f);
    EXPECT_NEAR(f.l, c.l, 1e-6) << c.pan;
    EXPECT_NEAR(f.r, c.r, 1e-6) << c.pan;
  }
}

TEST(VoicePan, PanLfoReplacesPan) {
  auto h = standalone_voice_handles();
  h.pan->store(0.9f);
  LfoState lfo;
  lfo.enabled = true;
  lfo.shape = LfoShape::Square;  // +1 in the first half period: min + (max - min)
  lfo.speed = 1.0f;
  lfo.min = -1.0f;
  lfo.max = -1.0f;
  lfo.origin = kVoiceT0;
  h.pan_lfo->store(lfo);
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 1.0f, kVoiceT0 + 100ms);
  EXPECT_NEAR(f.l, 1.0f, 1e-6);
  EXPECT_NEAR(f.r, 0.0f, 1e-6);
}

TEST(VoiceSpatial, AzimuthSidesWithInitialListener) {
  struct Case {
    Vec3 pos;
    float az;
  };
  // Positive x lies to the listener's left.
  const Case cases[] = {
      {{1, 0, 0}, -1.0f}, {{-1, 0, 0}, 1.0f}, {{0, 0, 1}, 0.0f}, {{0.5f, 0, -1}, -1.0f}, {{-0.5f, 0, -1}, 1.0f},
  };
  for (const auto& c : cases) {
    ListenerFrame lf = listener_frame({0, 0, 0}, {0, 0, 1}, {0, 1, 0}, c.pos);
    EXPECT_NEAR(lf.azimuth_pan, c.az, 1e-6) << c.pos[0] << "," << c.pos[2];
  }
  // Through the voice: at x = 1 the right channel is silent (hard left).
  auto h = standalone_voice_handles();
  h.position->store(Vec3{1, 0, 0});
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 1.0f);
  EXPECT_GT(f.l, 0.0f);
  EXPECT_NEAR(f.r, 0.0f, 1e-6);
}

TEST(VoiceSpatial, ASourceDeadAheadAndOneCentimetreAsideSoundAlike) {
  // Plain and binaural (the renderer not ready: the fallback frame) alike:
  // the pan law has no step at the centre.
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
    float levels[3][2];
    const float xs[3] = {-0.01f, 0.0f, 0.01f};
    for (int i = 0; i < 3; ++i) {
      auto h = standalone_voice_handles();
      h.position->store(Vec3{xs[i], 0, 1});
      h.spatial_mode->store(mode);
      h.binaural = [](std::uint32_t) -> Result<std::unique_ptr<BinauralVoice>> { return err("no renderer"); };
      VoiceProcessor v(h);
      Frame f = run_frame(v, 0.5f, 0.5f);
      levels[i][0] = f.l;
      levels[i][1] = f.r;
    }
    for (int i = 0; i < 3; i += 2)
      for (int side = 0; side < 2; ++side)
        EXPECT_LT(std::fabs(20.0f * std::log10(levels[i][side] / levels[1][side])), 0.1f)
            << "mode " << int(mode) << " x " << xs[i] << " side " << side;
  }
}

TEST(VoiceSpatial, DegenerateListenerVectorsFallBackToForward) {
  // Zero forward and up vectors become (0, 0, 1); so do the right and up
  // vectors derived from them: every axis is (0, 0, 1).
  ListenerFrame lf = listener_frame({0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 2});
  EXPECT_FLOAT_EQ(lf.x, 2.0f);
  EXPECT_FLOAT_EQ(lf.y, 2.0f);
  EXPECT_FLOAT_EQ(lf.z, 2.0f);
  EXPECT_FLOAT_EQ(lf.distance, std::sqrt(12.0f));
  EXPECT_NEAR(lf.azimuth_pan, 0.5f, 1e-6);  // atan2(2, 2) = pi / 4
}

float one_pole(float cutoff, float rate) {
  const float w = 2.0f * 3.14159265f * cutoff / rate;
  return w / (1.0f + w);
}

TEST(VoiceSpatial, DistanceGainAndCutoff) {
  EXPECT_NEAR(distance_gain(0.0f, 3.0f), 0.4545f, 1e-4);
  EXPECT_FLOAT_EQ(lowpass_cutoff(0.0f, 3.0f, 0.0f), 7200.0f);
  EXPECT_FLOAT_EQ(distance_gain(1.0f, 0.0f), 0.3f);
  EXPECT_FLOAT_EQ(lowpass_cutoff(1.0f, 0.0f, 0.0f), 7200.0f);
  EXPECT_FLOAT_EQ(lowpass_cutoff(1.0f, 1e6f, 1.0f), 500.0f);

  // Distance 3 straight ahead: g applied, then the low-pass at 7200 Hz.
  auto h = standalone_voice_handles();
  h.position->store(Vec3{0, 0, 3});
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 1.0f);
  const float g = 1.0f / 2.2f;
  const float a = one_pole(7200.0f, 48000.0f);
  EXPECT_NEAR(f.l, a * g, 1e-6);
  EXPECT_NEAR(f.r, a * g, 1e-6);
  EXPECT_NEAR(v.lowpass_left(), a * g, 1e-6);
}

TEST(VoiceSpatial, DistanceExactlyOneNeitherAttenuatesNorFilters) {
  auto h = standalone_voice_handles();
  h.position->store(Vec3{0, 0, 1});
  VoiceProcessor v(h);
  Frame f = run_frame(v, 0.8f, 0.6f);
  EXPECT_FLOAT_EQ(f.l, 0.8f);
  EXPECT_FLOAT_EQ(f.r, 0.6f);
  EXPECT_EQ(v.lowpass_left(), 0.0f);
}

TEST(VoiceSpatial, OcclusionAtListener) {
  auto h = standalone_voice_handles();
  h.occlusion->store(1.0f);
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 1.0f);
  const float a = one_pole(7200.0f, 48000.0f);
  EXPECT_NEAR(f.l, 0.3f * a, 1e-6);
  EXPECT_NEAR(f.r, 0.3f * a, 1e-6);
}

TEST(VoiceSpatial, ZonesContainingSourceOrListener) {
  struct Case {
    const char* what;
    Vec3 zmin, zmax;
    bool applies;
  };
  // Source at (5, 0, 0) with distance 5; listener at the origin.
  const Case cases[] = {
      {"only listener", {-1, -1, -1}, {1, 1, 1}, true},
      {"only source", {4, -1, -1}, {6, 1, 1}, true},
      {"neither", {10, 10, 10}, {11, 11, 11}, false},
      {"boundary", {5, 0, 0}, {6, 1, 1}, true},
  };
  for (const auto& c : cases) {
    auto h = standalone_voice_handles();
    h.position->store(Vec3{5, 0, 0});
    OcclusionZone z;
    z.name = "z";
    z.min = c.zmin;
    z.max = c.zmax;
    z.occlusion = 0.5f;
    z.air = 0.25f;
    publish_occlusion_zones(*h.occlusion_zones, {z});
    VoiceProcessor v(h);
    Frame f = run_frame(v, 1.0f, 1.0f);
    const float occ = c.applies ? 0.5f : 0.0f;
    const float air = c.applies ? 0.25f : 0.0f;
    const float g = distance_gain(occ, 5.0f);
    const float a = one_pole(lowpass_cutoff(occ, 5.0f, air), 48000.0f);
    // Hard left (x = 5 lies on the listener's left): right is 0.
    EXPECT_NEAR(f.l, 1.0f * g * a, 1e-5) << c.what;
    EXPECT_NEAR(f.r, 0.0f, 1e-6) << c.what;
  }
}

TEST(VoiceSpatial, BinauralWithoutRendererPlaysMonoFallbackWithDistanceGain) {
  // A valid sphere file: the renderer is prepared in the background after
  // the first binaural frame asks for it, so that frame has none yet, and
  // the preparation never fails.
  hrtf_test::TempDir dir;
  set_hrtf_sphere_path(hrtf_test::write_octahedron((dir / "o.bin").string(), 48000));
  auto h = standalone_voice_handles();
  h.spatial_mode->store(1);
  h.position->store(Vec3{0, 0, 3});
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 0.0f);
  v.hrtf_slot().wait_prepared();
  set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin");
  const float m = 0.5f;
  const float g = 1.0f / 2.2f;
  const float a = one_pole(7200.0f, 48000.0f);
  EXPECT_NEAR(f.l, m * g * a, 1e-6);
  EXPECT_NEAR(f.r, m * g * a, 1e-6);
  EXPECT_FALSE(v.hrtf_failed());
}

TEST(VoiceGain, GainThenBusGainThenMasterChain) {
  auto h = standalone_voice_handles();
  h.gain->store(0.5f);
  auto bus = std::make_shared<Bus>("music");
  bus->set_gain(0.5f);
  h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(bus));
  publish_chain(*h.master_effects, chain_of({1.0f}));
  VoiceProcessor v(h);
  Frame f = run_frame(v, 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(f.l, 0.25f + 0.01f);
  EXPECT_FLOAT_EQ(f.r, 0.25f - 0.01f);
}

TEST(VoiceGain, NegativeBusGainIsZero) {
  Bus b("x");
  b.set_gain(-3.0f);
  EXPECT_EQ(b.gain(), 0.0f);
  b.set_gain(NAN);
  EXPECT_EQ(b.gain(), 0.0f);
}

TEST(VoiceModulation, TremoloGain) {
  auto h = standalone_voice_handles();
  TremoloState t;
  t.start = kVoiceT0;
  t.depth = 2.0f;  // clamped to 1
  t.speed = 1.0f;
  t.enabled = true;
  h.tremolo->store(t);
  VoiceProcessor v(h);
  struct Case {
    std::chrono::milliseconds at;
    float g;
  };
  const Case cases[] = {{0ms, 0.5f}, {250ms, 1.0f}, {750ms, 0.0f}, {-500ms, 0.5f}};
  for (const auto& c : cases) {
    Frame f = run_frame(v, 1.0f, 1.0f, kVoiceT0 + c.at);
    EXPECT_NEAR(f.l, c.g, 1e-5) << c.at.count();
  }
}

TEST(VoiceDuck, ReleaseFollowsWallClockTime) {
  auto level = std::make_shared<SidechainBus>(0.0f);
  auto h = standalone_voice_handles();
  auto duck = make_duck_state(level, 0.1f, 1.0f, 10.0f, 100.0f, 0.2f, kVoiceT0);
  duck->current.store(0.2f);
  DuckState* d = duck.get();
  h.duck->publish(std::move(duck));
  VoiceProcessor v(h);
  // Level below the threshold: target 1, the release constant (0.1 s) over
  // the real time between frames, not the number of frames.
  Frame f1 = run_frame(v, 1.0f, 1.0f, kVoiceT0 + 100ms);
  const float expect1 = (0.2f - 1.0f) * std::exp(-0.1f / 0.1f) + 1.0f;
  EXPECT_NEAR(f1.l, expect1, 1e-5);
  EXPECT_NEAR(d->current.load(), expect1, 1e-6);
  Frame f2 = run_frame(v, 1.0f, 1.0f, kVoiceT0 + 300ms);
  const float expect2 = (expect1 - 1.0f) * std::exp(-0.2f / 0.1f) + 1.0f;
  EXPECT_NEAR(f2.l, expect2, 1e-5);
  // Level above the threshold (as a sender just left it): attack toward
  // 1 - (1 - 0.2) * min(1 * 0.4, 1).
  level->set_fed_level(0.5f, instant_ns(kVoiceT0 + 305ms));
  Frame f3 = run_frame(v, 1.0f, 1.0f, kVoiceT0 + 310ms);
  const float target = 1.0f - 0.8f * 0.4f;
  EXPECT_NEAR(f3.l, (expect2 - target) * std::exp(-0.01f / 0.01f) + target, 1e-5);
}

TEST(VoiceSidechain, SendFeedsLevelFromSourceFrame) {
  auto bus = std::make_shared<SidechainBus>(0.0f);
  auto h = standalone_voice_handles();
  h.gain->store(0.0f);  // the send uses the frame before gain
  h.sidechain_send->publish(std::make_unique<SidechainLevel>(bus));
  VoiceProcessor v(h);
  run_frame(v, 1.0f, -1.0f);
  EXPECT_FLOAT_EQ(bus->level(), 0.1f);
  run_frame(v, 8.0f, 8.0f);  // input capped at 2
  EXPECT_FLOAT_EQ(bus->level(), 0.9f * 0.1f + 0.2f);
}

// ------------------------------------------------ block == frame by frame

struct RandomScene {
  std::mt19937 rng;
  explicit RandomScene(unsigned seed) : rng(seed) {}
  float uni(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); }
  bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(rng); }

  // Changes the same controls on two sets of handles (one per mode).
  void change(VoiceHandles& a, VoiceHandles& b, Instant now) {
    auto both = [&](auto f) {
      f(a);
      f(b);
    };
    if (coin()) {
      float g = coin(0.3) ? 1.0f : uni(0.0f, 2.0f);
      both([&](VoiceHandles& h) { h.gain->store(g); });
    }
    if (coin()) {
      float p = coin(0.3) ? 0.0f : uni(-1.0f, 1.0f);
      both([&](VoiceHandles& h) { h.pan->store(p); });
    }
    if (coin(0.3)) {
      Vec3 pos{uni(-5, 5), uni(-2, 2), uni(-5, 5)};
      if (coin(0.3)) pos = Vec3{0, 0, 0};
      both([&](VoiceHandles& h) { h.position->store(pos); });
    }
    if (coin(0.2)) {
      float o = coin(0.5) ? 0.0f : uni(0, 1);
      float air = coin(0.5) ? 0.0f : uni(0, 1);
      both([&](VoiceHandles& h) {
        h.occlusion->store(o);
        h.air_absorption->store(air);
      });
    }
    if (coin(0.2)) {
      std::uint8_t m = coin() ? 1 : 0;
      both([&](VoiceHandles& h) { h.spatial_mode->store(m); });
    }
    if (coin(0.2)) {
      TremoloState t;
      if (coin()) t.start = now - std::chrono::milliseconds(static_cast<int>(uni(0, 500)));
      t.depth = uni(0, 1);
      t.speed = uni(0.5f, 12.0f);
      t.enabled = coin(0.8);
      both([&](VoiceHandles& h) { h.tremolo->store(t); });
    }
    if (coin(0.2)) {
      std::optional<LfoState> l;
      if (coin()) {
        LfoState s;
        s.enabled = true;
        s.shape = static_cast<LfoShape>(rng() % 4);
        s.speed = uni(0.1f, 20.0f);
        s.min = uni(-1, 0);
        s.max = uni(0, 1);
        s.origin = now;
        l = s;
      }
      both([&](VoiceHandles& h) { h.pan_lfo->store(l); });
    }
    if (coin(0.15)) {
      bool on = coin();
      float k = uni(0.05f, 1.0f);
      both([&](VoiceHandles& h) {
        if (on)
          publish_chain(*h.track_effects, chain_of({k, k * 0.5f}));
        else
          publish_chain(*h.track_effects, {});
      });
    }
    if (coin(0.1)) {
      float k = uni(0.05f, 1.0f);
      both([&](VoiceHandles& h) { publish_chain(*h.master_effects, chain_of({k})); });
    }
    if (coin(0.15)) {
      float bg = uni(0, 2);
      both([&](VoiceHandles& h) {
        auto b = std::make_shared<Bus>("b");
        b->set_gain(bg);
        h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(b));
      });
    }
  }
};

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0) << what << " sample " << i << ": " << a[i] << " vs " << b[i];
}

// A modulated voice's block road works its LFO and tremolo from a phase
// accumulator: within -80 dBFS of the frame-by-frame formula.
constexpr float kModulatedBound = 1e-4f;

void expect_within(const std::vector<float>& a, const std::vector<float>& b, float bound, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_LE(std::fabs(a[i] - b[i]), bound) << what << " sample " << i << ": " << a[i] << " vs " << b[i];
}

std::vector<float> noise(std::mt19937& rng, std::size_t frames) {
  std::vector<float> v(frames * 2);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(VoiceBlock, BlockEqualsFrameByFrameOnRandomControlChanges) {
  // No sphere file: binaural frames take the fallback in both voices,
  // whenever each one's background preparation ends.
  set_hrtf_sphere_path("/nonexistent/velmora-test-sphere.bin");
  // Seeds 1-20 ducked, 21-40 not.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    RandomScene scene(seed);
    VoiceHandles ha = standalone_voice_handles();
    VoiceHandles hb = standalone_voice_handles();
    // Shared engine-side cells may be shared: zones.
    OcclusionZone z{"room", {-2, -2, -2}, {2, 2, 2}, 0.3f, 0.2f};
    publish_occlusion_zones(*ha.occlusion_zones, {z});
    publish_occlusion_zones(*hb.occlusion_zones, {z});
    const bool ducked = seed <= 20;
    if (ducked) {
      auto duck_a = std::make_shared<SidechainBus>(0.3f);
      auto duck_b = std::make_shared<SidechainBus>(0.3f);
      ha.duck->publish(make_duck_state(duck_a, 0.2f, 2.0f, 5.0f, 50.0f, 0.3f, kVoiceT0));
      hb.duck->publish(make_duck_state(duck_b, 0.2f, 2.0f, 5.0f, 50.0f, 0.3f, kVoiceT0));
    }
    VoiceProcessor block_voice(ha);
    VoiceProcessor frame_voice(hb);
    Instant t = kVoiceT0;
    std::mt19937 audio(seed * 7 + 1);
    // Bit for bit until an LFO or tremolo has run (the low-pass then carries
    // its rounding on), within the bound after; a ducked voice within the
    // bound throughout (the block road steps its gain two frames at a time).
    bool modulated = ducked;
    for (int blk = 0; blk < 30; ++blk) {
      scene.change(ha, hb, t);
      const auto lfo = ha.pan_lfo->load();
      modulated = modulated || ha.tremolo->load().active() || (lfo && lfo->enabled);
      const std::size_t n = 1 + (scene.rng() % 300);
      std::vector<float> a = noise(audio, n);
      std::vector<float> b = a;
      voice_process_block(block_voice, a.data(), n, t);
      for (std::size_t k = 0; k < n; ++k)
        voice_process_frame(frame_voice, b[2 * k], b[2 * k + 1], frame_instant(t, k, 48000));
      if (modulated) {
        expect_within(a, b, kModulatedBound, "frames");
        ASSERT_NEAR(ha.peak->load(), hb.peak->load(), kModulatedBound);
        ASSERT_NEAR(block_voice.lowpass_left(), frame_voice.lowpass_left(), kModulatedBound);
      } else {
        expect_same_bits(a, b, "frames");
        ASSERT_EQ(ha.peak->load(), hb.peak->load());
        ASSERT_EQ(block_voice.lowpass_left(), frame_voice.lowpass_left());
      }
      t = frame_instant(t, n, 48000);
    }
  }
  set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin");
}

// The modulation tests' signals through both roads: a pan LFO of each shape
// (alone, beside an azimuth that clamps the pan, beside distance and bus
// gain) and a tremolo, slow ones (drawn on lines between knots) and fast
// ones, some ducked, over several seconds of mixer-sized blocks; the
// frame-by-frame formula is the reference.
TEST(VoiceBlock, ModulatedBlocksWithinBoundOfTheFormula) {
  struct Case {
    const char* what;
    LfoShape shape;
    float speed;
    Vec3 position;
    float tremolo_speed;  // 0: none
    bool duck = false;
  };
  const Case cases[] = {
      {"sine pan", LfoShape::Sine, 0.5f, {0, 0, 0}, 0.0f},
      {"fast sine pan beside an azimuth", LfoShape::Sine, 8.0f, {2.0f, 0, 1.0f}, 0.0f},
      {"slow sine pan clamped beside an azimuth", LfoShape::Sine, 0.5f, {2.0f, 0, 1.0f}, 0.0f},
      {"square pan", LfoShape::Square, 2.0f, {0, 0, 0}, 0.0f},
      {"saw pan at a distance", LfoShape::Saw, 1.5f, {0.5f, 0, 3.0f}, 0.0f},
      {"triangle pan and tremolo", LfoShape::Triangle, 4.0f, {0, 0, 0}, 6.0f},
      {"tremolo alone", LfoShape::Sine, 0.0f, {0.3f, 0, 2.0f}, 6.0f},
      {"slow tremolo and sine pan, ducked", LfoShape::Sine, 0.3f, {0.5f, 0, 3.0f}, 1.5f, true},
      {"fast tremolo, ducked", LfoShape::Sine, 0.0f, {0, 0, 0}, 40.0f, true},
  };
  for (const Case& c : cases) {
    VoiceHandles ha = standalone_voice_handles();
    VoiceHandles hb = standalone_voice_handles();
    for (VoiceHandles* h : {&ha, &hb}) {
      h->gain->store(0.8f);
      h->position->store(c.position);
      auto bus = std::make_shared<Bus>("b");
      bus->set_gain(0.7f);
      h->bus->publish(std::make_unique<std::shared_ptr<Bus>>(bus));
      if (c.speed != 0.0f) {
        LfoState l;
        l.enabled = true;
        l.shape = c.shape;
        l.speed = c.speed;
        l.min = -1.0f;
        l.max = 1.0f;
        l.origin = kVoiceT0 - 3ms;
        h->pan_lfo->store(l);
      }
      if (c.tremolo_speed != 0.0f) {
        TremoloState t;
        t.start = kVoiceT0 + 1ms;  // the first block starts before it
        t.depth = 0.8f;
        t.speed = c.tremolo_speed;
        t.enabled = true;
        h->tremolo->store(t);
      }
      // A level no sender feeds: held, then stepping down, so the gain
      // ducks and then releases.
      if (c.duck)
        h->duck->publish(
            make_duck_state(std::make_shared<SidechainBus>(0.6f), 0.2f, 2.0f, 5.0f, 50.0f, 0.3f, kVoiceT0));
    }
    VoiceProcessor block_voice(ha), frame_voice(hb);
    std::mt19937 rng(7);
    Instant t = kVoiceT0;
    for (int blk = 0; blk < 600; ++blk) {
      const std::size_t n = blk % 7 == 3 ? 1000 : 256;
      std::vector<float> a = noise(rng, n), b = a;
      voice_process_block(block_voice, a.data(), n, t);
      for (std::size_t k = 0; k < n; ++k)
        voice_process_frame(frame_voice, b[2 * k], b[2 * k + 1], frame_instant(t, k, 48000));
      expect_within(a, b, kModulatedBound, c.what);
      t = frame_instant(t, n, 48000);
    }
  }
}

TEST(VoiceBlock, SidechainAcrossVoicesMatchesInterleavedFrames) {
  // Two senders and one ducked voice on one bus. Frame by frame the voices
  // run interleaved (senders first); in blocks each voice runs its whole
  // block in the same order. The ducked output and the level must agree.
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    auto make_set = [&](SidechainLevel bus) {
      std::vector<VoiceHandles> hs(3, standalone_voice_handles());
      for (auto& h : hs) h = standalone_voice_handles();
      for (int i = 0; i < 2; ++i) {
        hs[i].sidechain_send->publish(std::make_unique<SidechainLevel>(bus));
        hs[i].gain->store(0.7f);
      }
      hs[2].duck->publish(make_duck_state(bus, 0.05f, 3.0f, 2.0f, 30.0f, 0.1f, kVoiceT0));
      return hs;
    };
    auto bus_a = std::make_shared<SidechainBus>(0.0f);
    auto bus_b = std::make_shared<SidechainBus>(0.0f);
    auto ha = make_set(bus_a);
    auto hb = make_set(bus_b);
    std::vector<std::unique_ptr<VoiceProcessor>> va, vb;
    for (auto& h : ha) va.push_back(voice_processor_new(h));
    for (auto& h : hb) vb.push_back(voice_processor_new(h));
    Instant t = kVoiceT0;
    for (int blk = 0; blk < 20; ++blk) {
      const std::size_t n = 256;
      std::vector<std::vector<float>> in;
      for (int i = 0; i < 3; ++i) {
        auto x = noise(rng, n);
        if (blk % 5 == 0 && i < 2)
          for (auto& s : x) s *= 0.01f;  // quiet senders let the duck release
        in.push_back(x);
      }
      auto a = in, b = in;
      for (int i = 0; i < 3; ++i) voice_process_block(*va[i], a[i].data(), n, t);
      for (std::size_t k = 0; k < n; ++k)
        for (int i = 0; i < 3; ++i)
          voice_process_frame(*vb[i], b[i][2 * k], b[i][2 * k + 1], frame_instant(t, k, 48000));
      // The senders bit for bit, the ducked voice within the bound.
      expect_same_bits(a[0], b[0], "sender");
      expect_same_bits(a[1], b[1], "sender");
      expect_within(a[2], b[2], kModulatedBound, "ducked voice");
      ASSERT_EQ(bus_a->level(), bus_b->level());
      t = frame_instant(t, n, 48000);
    }
  }
}

TEST(VoiceBlock, DuckedVoiceWithinBoundOfTheFormula) {
  // A noise sender whose loudness changes block by block ducks one voice, so
  // the gain crosses its target often; attack faster than, slower than and
  // equal to the release; blocks of odd, tiny and chunk-spanning sizes, and
  // now and then a gap in time before a block. Frame by frame the two voices
  // run interleaved (sender first), the formula being the reference.
  struct Case {
    const char* what;
    float attack_ms, release_ms;
  };
  const Case cases[] = {
      {"attack faster than release", 5.0f, 50.0f},
      {"attack slower than release", 80.0f, 4.0f},
      {"attack equal to release", 1.0f, 1.0f},
  };
  const std::size_t sizes[] = {256, 1, 7, 1000, 255, 2, 4000, 3};
  for (const Case& c : cases) {
    auto make_pair = [&](SidechainLevel bus) {
      std::vector<VoiceHandles> hs;
      for (int i = 0; i < 2; ++i) hs.push_back(standalone_voice_handles());
      hs[0].sidechain_send->publish(std::make_unique<SidechainLevel>(bus));
      hs[1].gain->store(0.9f);
      hs[1].duck->publish(make_duck_state(bus, 0.05f, 3.0f, c.attack_ms, c.release_ms, 0.1f, kVoiceT0));
      return hs;
    };
    auto bus_a = std::make_shared<SidechainBus>(0.0f), bus_b = std::make_shared<SidechainBus>(0.0f);
    auto ha = make_pair(bus_a), hb = make_pair(bus_b);
    std::vector<std::unique_ptr<VoiceProcessor>> va, vb;
    for (auto& h : ha) va.push_back(voice_processor_new(h));
    for (auto& h : hb) vb.push_back(voice_processor_new(h));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> loudness(0.0f, 1.0f);
    float lowest = 1.0f, highest = 0.0f;
    Instant t = kVoiceT0;
    for (int blk = 0; blk < 120; ++blk) {
      const std::size_t n = sizes[blk % std::size(sizes)];
      if (blk % 9 == 4) t += 3ms;  // nothing ran for a while
      auto sent = noise(rng, n);
      const float loud = loudness(rng);
      for (auto& x : sent) x *= loud;
      std::vector<std::vector<float>> a = {sent, noise(rng, n)};
      auto b = a;
      for (int i = 0; i < 2; ++i) voice_process_block(*va[i], a[i].data(), n, t);
      for (std::size_t k = 0; k < n; ++k)
        for (int i = 0; i < 2; ++i)
          voice_process_frame(*vb[i], b[i][2 * k], b[i][2 * k + 1], frame_instant(t, k, 48000));
      expect_within(a[1], b[1], kModulatedBound, c.what);
      const float ga = ha[1].duck->read()->current.load(), gb = hb[1].duck->read()->current.load();
      ASSERT_NEAR(ga, gb, kModulatedBound) << c.what << " block " << blk;
      ASSERT_EQ(ha[1].duck->read()->last_update_ns.load(), hb[1].duck->read()->last_update_ns.load()) << c.what;
      lowest = std::min(lowest, gb);
      highest = std::max(highest, gb);
      t = frame_instant(t, n, 48000);
    }
    // The gain went both deep down and back up.
    EXPECT_LT(lowest, 0.4f) << c.what;
    EXPECT_GT(highest, 0.8f) << c.what;
  }
}

TEST(VoicePrivate, PrivateRenderLeavesSharedStateAlone) {
  Engine engine(1, std::chrono::seconds(5), 1 << 20);
  auto bus = std::make_shared<SidechainBus>(0.25f);
  Track t;
  t.sidechain_send->publish(std::make_unique<SidechainLevel>(bus));
  t.duck->publish(make_duck_state(bus, 0.0f, 1.0f, 1.0f, 1.0f, 0.5f, kVoiceT0));
  publish_chain(*t.track_effects, chain_of({0.5f}));
  t.peak->store(0.125f);
  const BusEffect* shared_effect = t.track_effects->read()->front().get();

  VoiceHandles priv = private_voice_handles(t, engine);
  {
    auto pc = priv.track_effects->read();
    ASSERT_TRUE(pc);
    ASSERT_EQ(pc->size(), 1u);
    EXPECT_NE(pc->front().get(), shared_effect);
  }
  VoiceProcessor v(priv);
  std::vector<float> block(2 * 64, 0.9f);
  voice_process_block(v, block.data(), 64, kVoiceT0 + 10ms);

  // The audible track's level, duck, effect state and peak are untouched.
  EXPECT_EQ(bus->level(), 0.25f);
  EXPECT_EQ(t.duck->read()->current.load(), 1.0f);
  EXPECT_EQ(t.duck->read()->last_update_ns.load(), instant_ns(kVoiceT0));
  EXPECT_EQ(static_cast<const SmoothEffect*>(shared_effect)->state(), 0.0f);
  EXPECT_EQ(t.peak->load(), 0.125f);
  // The private render did run: its own copies moved.
  EXPECT_NE((*priv.sidechain_send->read())->level(), 0.25f);
  EXPECT_NE(priv.peak->load(), 0.125f);
  // Sender and ducker on one bus stay linked inside the render.
  EXPECT_EQ(priv.duck->read()->level, *priv.sidechain_send->read());
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

struct SeenFrame {
  float mono;
  Vec3 dir;
  float gain;
};
std::vector<SeenFrame> g_seen;

class RecordingRenderer final : public BinauralVoice {
 public:
  void process_frame(float mono, const Vec3& dir, float gain, float& l, float& r) override {
    g_seen.push_back({mono, dir, gain});
    l = 0.125f;
    r = -0.125f;
  }
};

Result<std::unique_ptr<BinauralVoice>> ok_factory(std::uint32_t) {
  return std::unique_ptr<BinauralVoice>(std::make_unique<RecordingRenderer>());
}
int g_failures = 0;
Result<std::unique_ptr<BinauralVoice>> failing_factory(std::uint32_t rate) {
  ++g_failures;
  return err("no sphere at " + std::to_string(rate));
}

TEST(VoiceBinaural, RendererGetsMonoDirectionAndDistanceGain) {
  g_seen.clear();
  auto h = standalone_voice_handles();
  h.binaural = ok_factory;
  h.spatial_mode->store(1);
  h.position->store(Vec3{0, 0, 3});
  VoiceProcessor v(h);
  float l = 1.0f, r = 0.5f;
  voice_process_frame(v, l, r, kVoiceT0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_FLOAT_EQ(g_seen[0].mono, 0.75f);
  EXPECT_FLOAT_EQ(g_seen[0].dir[2], -3.0f);
  EXPECT_FLOAT_EQ(g_seen[0].gain, 1.0f / 2.2f);
  // The renderer's frame then goes through the low-pass (distance 3).
  const float a = one_pole(7200.0f, 48000.0f);
  EXPECT_NEAR(l, 0.125f * a, 1e-6);
  EXPECT_NEAR(r, -0.125f * a, 1e-6);
}

TEST(VoiceBinaural, FailedPreparationIsTriedOnceAndFallsBack) {
  g_failures = 0;
  auto h = standalone_voice_handles();
  h.binaural = failing_factory;
  h.spatial_mode->store(1);
  h.pan->store(1.0f);
  VoiceProcessor v(h);
  std::vector<float> block(2 * 16, 0.5f);
  voice_process_block(v, block.data(), 16, kVoiceT0);
  std::fill(block.begin(), block.end(), 0.5f);
  voice_process_block(v, block.data(), 16, kVoiceT0);
  EXPECT_EQ(g_failures, 1);
  EXPECT_TRUE(v.hrtf_failed());
  auto e = v.take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "no sphere at 48000");
  EXPECT_FALSE(v.take_error());
  // Fallback: the mono mix panned hard right.
  EXPECT_NEAR(block[0], 0.0f, 1e-6);
  EXPECT_NEAR(block[1], 0.5f, 1e-6);
}

TEST(VoiceBinaural, NoPreparationWhileThePathIsNotTaken) {
  // Binaural mode, but at the listener's position and unpanned: the plain
  // path runs and the renderer is not prepared.
  g_failures = 0;
  auto h = standalone_voice_handles();
  h.binaural = failing_factory;
  h.spatial_mode->store(1);
  VoiceProcessor v(h);
  std::vector<float> block(2 * 16, 0.5f);
  voice_process_block(v, block.data(), 16, kVoiceT0);
  float l = 0.5f, r = 0.25f;
  voice_process_frame(v, l, r, kVoiceT0);
  EXPECT_EQ(g_failures, 0);
  EXPECT_EQ(l, 0.5f);
  EXPECT_EQ(r, 0.25f);
  // Once it moves away, the first frame prepares it.
  h.position->store(Vec3{0, 0, 2});
  voice_process_block(v, block.data(), 16, kVoiceT0);
  EXPECT_EQ(g_failures, 1);
}

TEST(VoiceConcurrency, WritersChangeEveryCellWhileBlocksRun) {
  auto h = standalone_voice_handles();
  VoiceProcessor v(h);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(11);
    for (int i = 0; !stop.load(); ++i) {
      h.gain->store(0.5f + 0.001f * static_cast<float>(i % 100));
      h.pan->store((i % 3) * 0.5f - 0.5f);
      h.position->store(Vec3{static_cast<float>(i % 7), 0.0f, 2.0f});
      if (i % 5 == 0) publish_chain(*h.track_effects, i % 10 ? chain_of({0.5f}) : EffectChain{});
      if (i % 7 == 0) {
        auto b = std::make_shared<Bus>("b");
        b->set_gain(0.9f);
        h.bus->publish(std::make_unique<std::shared_ptr<Bus>>(b));
      }
      if (i % 11 == 0)
        publish_occlusion_zones(*h.occlusion_zones, {OcclusionZone{"z", {-1, -1, -1}, {1, 1, 1}, 0.5f, 0.5f}});
      if (i % 13 == 0)
        h.duck->publish(make_duck_state(std::make_shared<SidechainBus>(0.5f), 0.1f, 1.0f, 5, 50, 0.2f, kVoiceT0));
    }
  });
  std::vector<float> block(2 * 256);
  Instant t = kVoiceT0;
  bool finite = true;
  for (int b = 0; b < 2000; ++b) {
    std::fill(block.begin(), block.end(), 0.5f);
    voice_process_block(v, block.data(), 256, t);
    for (float x : block) finite = finite && std::isfinite(x);
    t = frame_instant(t, 256, 48000);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(finite);
  // With the writer gone, the last values hold: a settled voice is steady.
  h.gain->store(2.0f);
  h.pan->store(0.0f);
  h.position->store(Vec3{0, 0, 0});
  h.occlusion_zones->clear();
  h.track_effects->clear();
  h.bus->clear();
  h.duck->clear();
  for (int b = 0; b < 50; ++b) {
    std::fill(block.begin(), block.end(), 0.5f);
    voice_process_block(v, block.data(), 256, t);
    t = frame_instant(t, 256, 48000);
  }
  EXPECT_EQ(block[510], 1.0f);  // gain 2 on 0.5, nothing else active
}

// The bypass test reads a standalone voice's cells where they lie together;
// a handle given a cell of its own is read there instead.
TEST(VoiceBypass, FollowsTheHandlesCellsWhetherTogetherOrReplaced) {
  {
    VoiceHandles h = standalone_voice_handles();
    VoiceProcessor v(h);
    EXPECT_TRUE(voice_passes_block(v, 0.25f, -0.5f));
    EXPECT_EQ(h.peak->load(), 0.5f);
    h.gain->store(0.5f);
    EXPECT_FALSE(voice_passes_block(v, 0.25f, -0.5f));
    h.gain->store(1.0f);
    h.position->store(Vec3{3, 0, 0});
    EXPECT_FALSE(voice_passes_block(v, 0.25f, -0.5f));
  }
  struct Replaced {
    const char* what;
    void (*replace)(VoiceHandles&);
  };
  const Replaced cases[] = {
      {"gain", [](VoiceHandles& h) { h.gain = make_atomic<float>(0.5f); }},
      {"pan", [](VoiceHandles& h) { h.pan = make_atomic<float>(0.3f); }},
      {"bus",
       [](VoiceHandles& h) {
         auto bus = std::make_shared<Bus>("b");
         bus->set_gain(0.7f);
         h.bus = make_snapshot<std::shared_ptr<Bus>>(std::make_unique<std::shared_ptr<Bus>>(bus));
       }},
      {"position",
       [](VoiceHandles& h) {
         h.position = make_seq<Vec3>(Vec3{3, 0, 0});
       }},
  };
  for (const Replaced& c : cases) {
    VoiceHandles h = standalone_voice_handles();
    c.replace(h);
    VoiceProcessor v(h);
    EXPECT_FALSE(voice_passes_block(v, 0.25f, -0.5f)) << c.what;
  }
  // A peak of its own gets the block's last frame; the shared one stays.
  VoiceHandles h = standalone_voice_handles();
  const Atomic<float> shared_peak = h.peak;
  h.peak = make_atomic<float>(0.0f);
  VoiceProcessor v(h);
  EXPECT_TRUE(voice_passes_block(v, 0.25f, -0.5f));
  EXPECT_EQ(h.peak->load(), 0.5f);
  EXPECT_EQ(shared_peak->load(), 0.0f);
}

}  // namespace
}  // namespace velmora
