// Ducking on the voice path: a sender feeding a sidechain level and a
// ducked voice reading it, block by block on a chosen clock.
#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/sidechain.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBlock = 256;
const Instant kT0 = Instant(std::chrono::seconds(500));

struct DuckRig {
  SidechainLevel level = std::make_shared<SidechainBus>(0.0f);
  std::unique_ptr<VoiceProcessor> sender, ducked;
  Instant now = kT0;
  float sent = 0.0f;  // the sender's sample value; its level converges to it

  DuckRig(float threshold, float ratio, float max_reduction, float release_ms = 150.0f) {
    VoiceHandles s = standalone_voice_handles();
    s.sidechain_send->publish(std::make_unique<SidechainLevel>(level));
    sender = voice_processor_new(s);
    VoiceHandles d = standalone_voice_handles();
    d.duck->publish(make_duck_state(level, threshold, ratio, 25.0f, release_ms, max_reduction, kT0));
    ducked = voice_processor_new(d);
  }
  // One output block: the sender (when sending) then the ducked voice fed a
  // constant 1.0; gives the ducked voice's last frame, its duck gain.
  float block(bool sending) {
    std::vector<float> buf(kBlock * 2, sent);
    if (sending) voice_process_block(*sender, buf.data(), kBlock, now);
    std::vector<float> ones(kBlock * 2, 1.0f);
    voice_process_block(*ducked, ones.data(), kBlock, now);
    now = frame_instant(now, kBlock, 48000);
    return ones[2 * kBlock - 1];
  }
  float run(std::chrono::milliseconds d, bool sending) {
    float g = 1.0f;
    const Instant until = now + d;
    while (now < until) g = block(sending);
    return g;
  }
};

TEST(Ducking, GainSettlesAtTheTargetTheLevelGives) {
  struct Case {
    const char* what;
    float threshold, ratio, max_reduction, sent, gain;
  };
  const Case cases[] = {
      {"full reduction reaches the floor", 0.1f, 2.0f, 0.25f, 0.6f, 0.25f},
      {"level far above stays at the floor", 0.1f, 2.0f, 0.25f, 1.5f, 0.25f},
      {"half the reduction", 0.1f, 2.0f, 0.25f, 0.35f, 0.625f},
      {"at the threshold", 0.1f, 2.0f, 0.25f, 0.1f, 1.0f},
      {"ratio 0 never ducks", 0.1f, 0.0f, 0.25f, 1.0f, 1.0f},
      {"maximum reduction 1 never ducks", 0.1f, 2.0f, 1.0f, 1.0f, 1.0f},
      {"a bus nobody feeds", 0.1f, 2.0f, 0.25f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    DuckRig rig(c.threshold, c.ratio, c.max_reduction);
    rig.sent = c.sent;
    EXPECT_NEAR(rig.run(1000ms, c.sent > 0.0f), c.gain, 2e-3) << c.what;
  }
}

TEST(Ducking, AfterTheSenderStopsTheGainClimbsBackWithItsRelease) {
  for (const float release_ms : {150.0f, 50.0f}) {
    DuckRig rig(0.1f, 2.0f, 0.25f, release_ms);
    rig.sent = 1.0f;
    ASSERT_NEAR(rig.run(500ms, true), 0.25f, 1e-3);
    // Within the idle grace the level holds; then it steps on with silence
    // and the gain follows 1 - 0.75 e^(-t / release).
    const Instant stop = rig.now;  // just after the last frame sent
    EXPECT_NEAR(rig.run(15ms, false), 0.25f, 1e-3) << release_ms;
    const Instant decay_from = stop + std::chrono::nanoseconds(SidechainBus::kIdleNs);
    const float g = rig.run(std::chrono::milliseconds(static_cast<int>(release_ms)) + 20ms, false);
    const double t = std::chrono::duration<double>(rig.now - decay_from).count();
    EXPECT_NEAR(g, 1.0 - 0.75 * std::exp(-t / (release_ms / 1000.0)), 0.03) << release_ms;
    EXPECT_NEAR(rig.run(1000ms, false), 1.0f, 2e-3) << release_ms;
    EXPECT_LT(rig.level->level(), 1e-6f);
    // A sender that comes back ducks again.
    EXPECT_NEAR(rig.run(500ms, true), 0.25f, 1e-3) << release_ms;
  }
}

TEST(Ducking, TwoDuckedVoicesStepAnUnfedLevelOnlyOnce) {
  SidechainLevel level = std::make_shared<SidechainBus>(1.0f);
  const std::int64_t t0 = instant_ns(kT0);
  const std::int64_t period = 1'000'000'000 / 48000;
  EXPECT_EQ(level->level_at(t0, 48000), 1.0f);  // silence counts from the first reading
  const float after_ten = level->level_at(t0 + 10 * period, 48000);
  EXPECT_NEAR(after_ten, std::pow(0.9f, 10), 1e-6);
  // A second reader at the same instant finds the same level.
  EXPECT_EQ(level->level_at(t0 + 10 * period, 48000), after_ten);
  EXPECT_EQ(level->level_at(t0 + 5 * period, 48000), after_ten);
  EXPECT_EQ(level->level_at(t0 + 10'000 * period, 48000), 0.0f);
}

}  // namespace
}  // namespace velmora
