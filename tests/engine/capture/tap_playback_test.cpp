// Arming the playback tap, and how tapped sources write their files.
#include "engine/capture/tap_playback.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/playback.hpp"
#include "engine/tracks/playback_tap.hpp"
#include "engine/tracks/sources.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(TapPlayback, RepliesAndTheArmedSetting) {
  PlaybackTapState taps;
  // The input pair is file and frames; path and armed are what the reply and the stored setting
  // must both show.
  struct Case {
    std::optional<std::string> file;
    std::size_t frames;
    std::string path;
    std::uint32_t armed;
  };
  // A missing file falls back to the default path, and a relative path is kept as given. The frame
  // count is held between 1 and 1,000,000, so 0 arms one frame and 5,000,000 arms a million.
  const Case cases[] = {
      {std::nullopt, 96000, "/tmp/playback_tap.wav", 96000},
      {"", 96000, "/tmp/playback_tap.wav", 96000},
      {"/tmp/x.wav", 0, "/tmp/x.wav", 1},
      {"/tmp/x.wav", 5'000'000, "/tmp/x.wav", 1'000'000},
      {"rel.wav", 1'000'000, "rel.wav", 1'000'000},
      {"/tmp/y.wav", SIZE_MAX, "/tmp/y.wav", 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd_tap_playback(taps, c.file, c.frames),
              "OK: playback tap armed -> " + c.path + " (" + std::to_string(c.armed) + " frames)");
    // Asks for what a source started now would be given. The same state serves all rows, so each
    // command must replace the setting before it.
    const auto armed = taps.for_new_source();
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->setting.path, c.path);
    EXPECT_EQ(armed->setting.frames, c.armed);
  }
}

// Interleaved stereo with one value throughout, so any sample in a tap file tells which source it
// came from.
SampleBuffer constant_clip(float v, std::size_t frames) {
  return std::make_shared<const std::vector<float>>(std::vector<float>(2 * frames, v));
}

TEST(TapPlayback, TwoTracksStartedWhileArmedBothWriteTheirTaps) {
  PlaybackTapState taps;
  test::TempDir dir("velmora-taps");
  const std::string path = (dir / "tap.wav").string();
  // Arms 100 frames while the clips have 400, so the file's length shows the tap's limit and not
  // the clip's.
  cmd_tap_playback(taps, path, 100);
  for (float v : {0.25f, -0.5f}) {
    auto src = build_track_source(constant_clip(v, 400), 2, 8000, nullptr, 0, std::nullopt, nullptr, taps);
    // The second round finds a tap too: starting a source does not use up the armed setting.
    ASSERT_TRUE(src->tap());
    std::vector<float> buf(2 * 400);
    src->render(buf.data(), 400);
    src.reset();  // the source hands its frames to the tap writer as it goes
    // The file is written on another thread; reading it before this wait could find the previous
    // round's file or none.
    taps.wait_until_written();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
    // 44 bytes of header and 100 frames of two 4-byte floats, 844 bytes in all.
    ASSERT_EQ(b.size(), 44u + 100 * 8);
    float last;
    std::memcpy(&last, b.data() + b.size() - 4, 4);
    EXPECT_EQ(last, v);  // the second tap replaced the first
  }
}

TEST(TapPlayback, TapsOfOnePathNeverInterleave) {
  PlaybackTapState taps;
  test::TempDir dir("velmora-taps");
  const std::string path = (dir / "tap.wav").string();
  // 1.6 MB per tap, so that writing takes long enough for two writers to overlap if nothing kept
  // them apart.
  constexpr std::size_t kFrames = 200000;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::unique_ptr<TrackSource>> sources;
    for (float v : {0.25f, -0.5f}) {
      // Takes its tap straight from the state instead of arming it, so both sources aim at the
      // same path with the same limit.
      auto s = std::make_unique<TrackSource>(constant_clip(v, kFrames), 2, 48000, nullptr, 0, std::nullopt, nullptr,
                                             taps.tap(PlaybackTapSetting{path, kFrames}));
      std::vector<float> buf(2 * 4096);
      // render returns the frames it produced. 48 full blocks make 196608, and a 49th call covers
      // the remaining 3392.
      for (std::size_t done = 0; done < kFrames;) done += s->render(buf.data(), 4096);
      sources.push_back(std::move(s));
    }
    // Holds both threads until the other has arrived, so the two sources are destroyed at nearly
    // the same moment and their taps finish in competition.
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      sources[0].reset();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      sources[1].reset();
    });
    a.join();
    b.join();
    taps.wait_until_written();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 44u + kFrames * 8);
    std::vector<float> s(2 * kFrames);
    std::memcpy(s.data(), bytes.data() + 44, s.size() * 4);
    // Either tap may come last, so the final sample decides which value the rest of the file must
    // have.
    const float whole = s.back();
    ASSERT_TRUE(whole == 0.25f || whole == -0.5f);
    // Past the de-click fade, every sample is the one tap's value.
    for (std::size_t i = 2000; i < s.size(); ++i) ASSERT_EQ(s[i], whole) << "round " << round << " sample " << i;
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(TapPlayback, TheFileIsWrittenOffTheRenderThread) {
  PlaybackTapState taps;
  test::TempDir process_dir("velmora-taps"), render_dir("velmora-taps");
  // The working directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(process_dir.path());
  {
    audio::Mixer mixer(8000);  // its reclaimer thread shares the process's directory
    auto sink = mixer.add_sink();
    taps.set(PlaybackTapSetting{"tap.wav", 50});
    sink->append(build_track_source(constant_clip(0.25f, 100), 2, 8000, nullptr, 0, std::nullopt, nullptr, taps));
    // Disarming after the source is built has no effect on it: the source keeps the tap it
    // received.
    taps.set(std::nullopt);
    // The render thread works in a directory of its own: a relative tap
    // path written there would land in render_dir.
    bool rendered = false;
    std::thread render([&] {
      // unshare gives this thread its own working directory, so chdir moves it alone. If either
      // call fails, rendered stays false and the test stops below.
      if (::unshare(CLONE_FS) != 0 || ::chdir(render_dir.path().c_str()) != 0) return;
      std::vector<float> out(2 * 64);
      // 640 frames against a clip of 100: the source runs out and leaves the sink, which the
      // length check confirms.
      for (int i = 0; i < 10; ++i) mixer.render(out.data(), 64);
      rendered = true;
    });
    render.join();
    ASSERT_TRUE(rendered);
    EXPECT_EQ(sink->len(), 0u);
    // Waits up to 200 * 5 ms, one second, because the file appears some time after rendering ends.
    for (int i = 0; i < 200 && !std::filesystem::exists(process_dir / "tap.wav"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::filesystem::exists(process_dir / "tap.wav"));
    EXPECT_FALSE(std::filesystem::exists(render_dir / "tap.wav"));
  }
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace velmora
