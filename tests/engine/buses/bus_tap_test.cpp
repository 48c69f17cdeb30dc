// The bus tap: an offline render of a bus's tracks to a float WAV file.
#include "engine/buses/bus_tap.hpp"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "engine/track_commands/trackcmd_fixture.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

class BusTap : public testing::TrackCommandTest {
 protected:
  // A stereo sine of `seconds` at `rate` under `name`, routed to `bus`.
  Track& tone(const std::string& name, const std::string& bus, double freq, double seconds = 0.5,
              std::uint32_t rate = 48000, float amp = 0.5f) {
    Track& t = add_track(name);
    const auto mono = test::sine(freq, static_cast<int>(rate), seconds, amp);
    std::vector<float> lr(2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
    t.samples = std::make_shared<const std::vector<float>>(std::move(lr));
    t.sample_rate = rate;
    Track copy = t;
    engine->tracks.track_map.write([&](TrackMap& m) { m[name] = copy; });
    if (!bus.empty()) t.route_to(get_or_create_bus(engine->dsp.bus_map, bus));
    return engine->tracks.track_map.write([&](TrackMap& m) -> Track& { return m.at(name); });
  }
  std::string tap(const std::string& json) { return request(json); }
  std::string cmd_bus_tap_sync(const std::string& bus, const std::string& path, std::size_t frames) {
    return testing::run_sync(cmd_bus_tap(bus, path, frames, engine));
  }
  test::TempDir dir{"velmora-bustap"};
};

TEST_F(BusTap, RepliesAndFrameLimits) {
  tone("t", "fx", 440.0, 0.1);
  get_or_create_bus(engine->dsp.bus_map, "empty");
  const std::string out = (dir / "o.wav").string();
  struct Case {
    std::string request, reply;
    std::size_t frames;  // in the file, when the reply is OK
  };
  const std::vector<Case> cases = {
      {R"({"action":"bus_tap","file":")" + out + R"("})", "Error: bus_tap requires <bus> <path> [frames]", 0},
      {R"({"action":"bus_tap","sidechain_bus":"fx"})", "Error: bus_tap requires <bus> <path> [frames]", 0},
      {R"({"action":"bus_tap","sidechain_bus":"nobus","file":")" + out + R"("})", "Error: bus 'nobus' not found", 0},
      {R"({"action":"bus_tap","sidechain_bus":"fx","file":")" + out + R"("})",
       "OK: bus_tap 'fx' wrote 96000 frames to " + out, 96000},
      {R"({"action":"bus_tap","sidechain_bus":"fx","tap_frames":0,"file":")" + out + R"("})",
       "OK: bus_tap 'fx' wrote 1 frames to " + out, 1},
      {R"({"action":"bus_tap","sidechain_bus":"fx","tap_frames":5000000,"file":")" + out + R"("})",
       "OK: bus_tap 'fx' wrote 2000000 frames to " + out, 2000000},
      {R"({"action":"bus_tap","sidechain_bus":"empty","tap_frames":100,"file":")" + out + R"("})",
       "OK: bus_tap 'empty' wrote 0 frames to " + out, 0},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(out);
    EXPECT_EQ(tap(c.request), c.reply) << c.request;
    if (c.reply.rfind("OK", 0) != 0) {
      EXPECT_FALSE(test::file_exists(out)) << c.request;
      continue;
    }
    auto wav = test::read_wav(out);
    ASSERT_TRUE(wav) << c.request;
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->sample_rate, 48000);
    EXPECT_EQ(wav->frames(), c.frames) << c.request;
  }
  // Neither refusal created a bus.
  EXPECT_FALSE(engine->dsp.bus_map.read([](const BusMap& m) { return m.count("nobus") > 0; }));
}

TEST_F(BusTap, WriteFailuresAreReported) {
  tone("t", "fx", 440.0, 0.1);
  const std::string missing = (dir / "no/such/dir/o.wav").string();
  EXPECT_EQ(tap(R"({"action":"bus_tap","sidechain_bus":"fx","file":")" + missing + R"("})"),
            "Error: bus_tap failed to write '" + missing + "': No such file or directory (os error 2)");
  const std::string full = tap(R"({"action":"bus_tap","sidechain_bus":"fx","file":"/dev/full"})");
  EXPECT_EQ(full.rfind("Error: bus_tap failed to write '/dev/full': ", 0), 0u) << full;
  EXPECT_NE(full.find("No space left on device"), std::string::npos) << full;
}

TEST_F(BusTap, SumsTracksWithTheBusGainTwiceAndZerosAfterAShortTrack) {
  tone("a", "fx", 440.0, 0.5);
  tone("b", "fx", 440.0, 0.5);
  tone("other", "dry", 440.0, 0.5);
  const std::string out = (dir / "sum.wav").string();
  ASSERT_EQ(tap(R"({"action":"bus_tap","sidechain_bus":"fx","tap_frames":48000,"file":")" + out + R"("})"),
            "OK: bus_tap 'fx' wrote 48000 frames to " + out);
  auto two = test::read_wav(out);
  ASSERT_TRUE(two);
  const auto left = two->channel(0);
  // Two equal tracks: twice the amplitude of one (0.5 each), after the 5 ms
  // de-click; the other bus's track is not in it.
  const std::vector<float> body(left.begin() + 2400, left.begin() + 24000);
  EXPECT_NEAR(test::peak(body), 1.0, 0.01);
  // The tracks are 0.5 s long: the second half is silent.
  const std::vector<float> tail(left.begin() + 24000, left.end());
  EXPECT_EQ(test::peak(tail), 0.0);

  // Gain 0.5: the voice applies it and the tap applies it again (0.25).
  ASSERT_EQ(request(R"({"action":"bus_gain","sidechain_bus":"fx","volume":0.5})"), "OK: bus 'fx' gain set to 0.50");
  ASSERT_EQ(tap(R"({"action":"bus_tap","sidechain_bus":"fx","tap_frames":24000,"file":")" + out + R"("})"),
            "OK: bus_tap 'fx' wrote 24000 frames to " + out);
  auto quarter = test::read_wav(out);
  ASSERT_TRUE(quarter);
  const auto ql = quarter->channel(0);
  EXPECT_NEAR(test::peak(std::vector<float>(ql.begin() + 2400, ql.end())), 0.25, 0.005);
}

TEST_F(BusTap, ATrackAtAnotherRateIsConvertedToTheFileRate) {
  // Map order decides which track sets the file's rate; both rates end up
  // at that one, each at its own pitch.
  tone("lo", "mix", 1000.0, 1.0, 24000);
  tone("hi", "mix", 1000.0, 1.0, 48000);
  const std::string out = (dir / "rate.wav").string();
  ASSERT_EQ(tap(R"({"action":"bus_tap","sidechain_bus":"mix","tap_frames":20000,"file":")" + out + R"("})"),
            "OK: bus_tap 'mix' wrote 20000 frames to " + out);
  auto wav = test::read_wav(out);
  ASSERT_TRUE(wav);
  ASSERT_TRUE(wav->sample_rate == 24000 || wav->sample_rate == 48000) << wav->sample_rate;
  const auto left = wav->channel(0);
  const std::vector<float> body(left.begin() + 2000, left.end());
  EXPECT_NEAR(test::dominant_frequency(body, wav->sample_rate), 1000.0, 15.0);
  // Only one tone's frequency: both tracks play at 1 kHz, and their sum
  // doubles the amplitude.
  EXPECT_NEAR(test::peak(body), 1.0, 0.05);
}

// A render on the live cells would advance the live delay lines and write
// the live peak; the tap's private voices must not.
TEST_F(BusTap, LiveOutputIsBitIdenticalWithAndWithoutAConcurrentTap) {
  Track& t = tone("live", "fx", 300.0, 2.0);
  ASSERT_EQ(
      request(
          R"({"action":"bus_effect","sidechain_bus":"fx","effect":"delay","delay_ms":30,"feedback":0.6,"mix":0.5})"),
      "OK: bus 'fx' effect 'delay' added");
  ASSERT_EQ(request(R"({"action":"effect","name":"master","effect":"delay","delay_ms":17,"mix":0.5})"),
            "OK: master effect 'delay' applied to all tracks");
  const std::string out = (dir / "live.wav").string();
  auto render_live = [&](bool with_tap) {
    // Fresh live state for each pass: the same chains as first built.
    for (const EffectChainCell* cell : {&t.bus_effects, &t.master_effects}) {
      EffectChain fresh = fresh_chain(*(*cell)->read());
      publish_chain(**cell, std::move(fresh));
    }
    TrackSource src(t.samples, 2, 48000, track_voice(t, *engine), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                    std::nullopt);
    std::atomic<bool> done{false};
    std::thread tapper;
    if (with_tap)
      tapper = std::thread([&] {
        while (!done.load()) {
          const std::string r = cmd_bus_tap_sync("fx", out, 20000);
          if (r.rfind("OK", 0) != 0) ADD_FAILURE() << r;
        }
      });
    std::vector<float> all, block(2 * 256);
    std::vector<float> peaks;
    for (;;) {
      const std::size_t n = src.render(block.data(), 256);
      if (n == 0) break;
      all.insert(all.end(), block.begin(), block.begin() + 2 * n);
      peaks.push_back(t.peak->load());
      if (with_tap) std::this_thread::yield();
    }
    done = true;
    if (tapper.joinable()) tapper.join();
    all.insert(all.end(), peaks.begin(), peaks.end());
    return all;
  };
  const std::vector<float> alone = render_live(false);
  const std::vector<float> tapped = render_live(true);
  ASSERT_EQ(alone.size(), tapped.size());
  EXPECT_EQ(std::memcmp(alone.data(), tapped.data(), alone.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace velmora
