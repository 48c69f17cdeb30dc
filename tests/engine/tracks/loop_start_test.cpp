// What a looping start keeps of its file: the buffer a loop plays is the
// file as decoded (no edge fades, the opus de-click included), and a VWAV
// file's loop blend is the one change, inside the last frames before its
// loop end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>

#include <gtest/gtest.h>

#include "engine/loading/vwav/vwav.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track_map.hpp"
#include "track_test_env.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;

class LoopStartTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  // Starts `file` as a loop or a one-shot and returns the buffer the track
  // plays (nothing when the start failed).
  std::vector<float> started_buffer(const std::string& name, const std::string& file, bool loop,
                                    std::optional<float> loop_start = std::nullopt,
                                    std::optional<float> loop_end = std::nullopt) {
    StartTrackArgs a;
    a.play.name = name;
    a.play.file = file;
    a.play.loop_start = loop_start;
    a.play.loop_end = loop_end;
    a.loop = loop;
    const std::string reply = env.run(start_track(env.engine, std::move(a)));
    EXPECT_EQ(reply.rfind("OK: ", 0), 0u) << reply;
    auto t = env.track(name);
    if (!t || !t->samples) return {};
    return *t->samples;
  }
  // An ogg opus encoding of a 1 s tone; empty when the encoder is missing.
  std::string opus_file(const std::string& name) {
    const std::string wav = env.write_tone("src.wav", 1.0, 48000, 2, 0.5f, 250.0);
    const std::string out = (env.dir / name).string();
    if (velmora::test::run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "96k", out}) != 0)
      return {};
    return out;
  }
};

TEST_F(LoopStartTest, ALoopPlaysTheFileAsItHolds) {
  // A clip whose ends are far from zero: the old edge fades would have
  // scaled its first and last frames.
  std::vector<float> clip(2 * 4800);
  for (std::size_t f = 0; f < 4800; ++f) clip[2 * f] = clip[2 * f + 1] = 0.5f + 0.4f * static_cast<float>(f % 7) / 7;
  const std::string file = env.write_wav("ends.wav", clip, 2, 48000);
  EXPECT_EQ(started_buffer("whole", file, true), clip);
  EXPECT_EQ(started_buffer("points", file, true, 0.025f, 0.075f), clip);
}

TEST_F(LoopStartTest, TheOpusDeclickIsForOneShotsOnly) {
  const std::string file = opus_file("t.opus");
  if (file.empty()) GTEST_SKIP() << "ffmpeg with libopus is not available";
  const auto once = started_buffer("once", file, false);
  const auto loop = started_buffer("loop", file, true);
  ASSERT_EQ(once.size(), loop.size());
  ASSERT_GT(loop.size(), 2u * 4800);
  // The one-shot's first and last 5 ms (240 frames) are scaled by a raised
  // cosine; the loop's are the decoded frames themselves.
  const std::size_t frames = loop.size() / 2;
  float loudest = 0.0f;
  for (std::size_t f = 0; f < 240; ++f) {
    const float g = 0.5f - 0.5f * std::cos((static_cast<float>(f) + 0.5f) * 3.1415927f / 240.0f);
    for (std::size_t k : {2 * f, 2 * (frames - 1 - f)}) {
      ASSERT_NEAR(once[k], loop[k] * g, 1e-6) << f;
      loudest = std::max(loudest, std::fabs(loop[k]));
    }
  }
  EXPECT_GT(loudest, 0.1f) << "the loop's ends are as loud as the file's";
  // In between the two are the same.
  for (std::size_t i = 2 * 240; i + 2 * 240 < loop.size(); ++i) ASSERT_EQ(once[i], loop[i]) << i;
}

TEST_F(LoopStartTest, AVwavLoopBlendChangesOnlyTheFramesBeforeTheLoopEnd) {
  const std::string ogg = opus_file("p.ogg");
  if (ogg.empty()) GTEST_SKIP() << "ffmpeg with libopus is not available";
  auto payload = read_whole_file(ogg);
  ASSERT_TRUE(payload.ok());
  const auto image =
      build_vwav_image(payload.value(), std::string(R"({"loop_start":4800,"loop_end":40000,"loop_xfade_ms":10})"));
  const std::string file = (env.dir / "x.vwav").string();
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  const auto once = started_buffer("once", file, false);
  const auto loop = started_buffer("loop", file, true);
  ASSERT_EQ(once.size(), loop.size());
  ASSERT_GT(loop.size(), 2u * 40000);
  // 10 ms at 48 kHz: frames 39520 .. 39999 move toward 4320 .. 4799; no
  // other frame changes, so the loop keeps its 35200 frames.
  std::size_t changed_from = loop.size(), changed_to = 0;
  for (std::size_t i = 0; i < loop.size(); ++i)
    if (once[i] != loop[i]) {
      changed_from = std::min(changed_from, i / 2);
      changed_to = std::max(changed_to, i / 2);
    }
  EXPECT_GE(changed_from, 39520u);
  EXPECT_LE(changed_to, 39999u);
  const float t = 240.0f / 480.0f;
  EXPECT_NEAR(loop[2 * 39760], once[2 * 39760] * (1 - t) + once[2 * 4560] * t, 1e-6);
}

}  // namespace
}  // namespace velmora
