// What loops and sound starts sound like on the recorded monitor of a
// private sound server: a loop repeats exactly every (loop end - loop start)
// frames with what the file holds there, and a sound's start keeps its
// attack.
#include <algorithm>

#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

// Frames of one channel where a click begins: the first sample above
// `level` after at least `quiet` frames at or below it.
std::vector<std::size_t> loop_click_onsets(const std::vector<float>& x, float level, std::size_t quiet = 9600) {
  std::vector<std::size_t> out;
  std::size_t last_loud = 0;
  bool any = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= level) continue;
    if (!any || i - last_loud > quiet) out.push_back(i);
    any = true;
    last_loud = i;
  }
  return out;
}

// A mono file of `seconds` of silence with a square click of `click_seconds`
// at `at` seconds, amplitude `amp`.
std::vector<float> loop_click_file(double seconds, double at, double click_seconds, float amp = 0.8f) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 48000 + 0.5), 0.0f);
  const auto from = static_cast<std::size_t>(at * 48000 + 0.5);
  const auto to = std::min(v.size(), from + static_cast<std::size_t>(click_seconds * 48000 + 0.5));
  for (std::size_t i = from; i < to; ++i) v[i] = amp;
  return v;
}

class LoopSound : public EngineWithSound {
 protected:
  // The audio thread at real-time priority, so that a busy machine does not
  // starve the output while a test times its frames.
  void SetUp() override {
    if (!pulse_.start()) GTEST_SKIP() << "pulseaudio could not be started";
    auto env = pulse_.env();
    env["VELMORA_REALTIME"] = "1";
    engine_.emplace(env);
    std::string out;
    if (!engine_->ready(&out)) FAIL() << "engine did not start: " << out;
  }
  // Keeps the output flowing with a tone on the right only, so that the
  // left channel holds just what a test plays there.
  void warm_up() {
    write_wav(path("warm.wav"), sine(220, 1.0, 0.3f), 1, 48000);
    ASSERT_EQ(request(R"({"action":"loop","name":"warm","pan":1,"file":")" + path("warm.wav") + R"("})"),
              "OK: loop 'warm' started");
    ASSERT_TRUE(wait_for_sound()) << "the output never flowed";
  }
  // The left channel of `seconds` recorded after `start` has been sent.
  std::vector<float> record_left(const std::string& start, double seconds, const std::string& what) {
    MonitorRecording rec(pulse_, pulse_.dir() + "/" + what + ".raw");
    EXPECT_TRUE(rec.wait_for(0.2));
    const std::string reply = request(start);
    EXPECT_EQ(reply.rfind("OK: ", 0), 0u) << reply;
    EXPECT_TRUE(rec.wait_for(0.2 + seconds));
    return channel(rec.finish(), 0);
  }
};

// Each loop's clicks come exactly one loop length apart, at the file's own
// level, on every repeat: nothing moves the loop points, fades the looped
// buffer or blends its seam. A file that is a click and then silence is
// heard at every repeat.
TEST_F(LoopSound, ALoopRepeatsEveryLoopLengthWithWhatTheFileHoldsThere) {
  warm_up();
  write_wav(path("mid.wav"), loop_click_file(2.0, 0.5, 0.0002), 1, 48000);
  write_wav(path("first.wav"), loop_click_file(2.0, 0.0, 0.010), 1, 48000);
  struct Case {
    const char* what;
    std::string name, fields;
    std::size_t period;  // frames
    double seconds;      // recorded
  };
  const std::string mid = path("mid.wav"), first = path("first.wav");
  const Case cases[] = {
      {"whole file", "a", R"("action":"loop","file":")" + mid + "\"", 96000, 8.5},
      {"loop points 0 and 2 given", "b", R"("action":"loop","loop_start":0,"loop_end":2,"file":")" + mid + "\"", 96000,
       8.5},
      {"loop points inside the file", "c", R"("action":"loop","loop_start":0.25,"loop_end":1.25,"file":")" + mid + "\"",
       48000, 5.0},
      {"a click, then silence", "d", R"("action":"loop","file":")" + first + "\"", 96000, 8.5},
      {"music main part", "m", R"("action":"music","main":")" + mid + "\"", 96000, 8.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto left = record_left(R"({"name":")" + c.name + "\"," + c.fields + "}", c.seconds, "loop_" + c.name);
    EXPECT_EQ(request(R"({"action":"stop","name":")" + c.name + "\"}"), "OK: stopped 1 track(s)");
    const auto onsets = loop_click_onsets(left, 0.3f);
    // The first click may come through the start's de-click fade-in; the
    // repeats come at full level from their first frame.
    ASSERT_GE(onsets.size(), 4u) << "too few clicks recorded";
    std::string gaps;
    std::size_t exact = 0;
    for (std::size_t k = 2; k < onsets.size(); ++k) {
      const std::size_t gap = onsets[k] - onsets[k - 1];
      gaps += " " + std::to_string(gap);
      if (gap == c.period) ++exact;
    }
    for (std::size_t k = 1; k < onsets.size(); ++k) {
      EXPECT_GT(left[onsets[k]], 0.75f) << "repeat " << k << " is faded";
      const std::size_t gap = onsets[k] - onsets[k - 1];
      EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(c.period), 48.0) << "repeat " << k;
    }
    // A lost block in the recording (or a late one in the output) shifts
    // one gap; every other repeat is exactly one loop length after the last.
    const std::size_t repeats = onsets.size() - 2;
    EXPECT_GE(exact + 1, repeats) << "frames between repeats:" << gaps;
    EXPECT_GE(exact, 2u) << "frames between repeats:" << gaps;
  }
}

// A loop of whole cycles has no seam to hear: its level holds through every
// pass.
TEST_F(LoopSound, ALoopOfWholeCyclesHasNoDipAtItsSeams) {
  warm_up();
  write_wav(path("k.wav"), sine(1000, 1.0, 0.5f), 1, 48000);
  const auto left = record_left(R"({"action":"loop","name":"k","file":")" + path("k.wav") + R"("})", 3.6, "cycles");
  std::size_t on = 0;
  while (on < left.size() && std::fabs(left[on]) < 0.01f) ++on;
  // One 1 kHz cycle (48 frames) at a time, from 10 ms after the start to
  // 50 ms before the recording's end: three seams or more.
  const std::size_t from = on + 480, to = left.size() > 2400 ? left.size() - 2400 : 0;
  ASSERT_GT(to, from + 3 * 48000) << "recorded too little of the loop";
  std::vector<double> levels;
  for (std::size_t i = from; i + 48 <= to; i += 48) levels.push_back(rms(left, i, 48));
  // A stretch where the output had nothing at all (an underrun on a busy
  // machine, or a block the recorder lost) is no seam: it and the cycles
  // beside it are left out. A seam blend dips without falling silent.
  std::vector<bool> dropout(levels.size(), false);
  std::size_t dropouts = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (levels[k] >= 1e-3) continue;
    if (k == 0 || levels[k - 1] >= 1e-3) ++dropouts;
    for (std::size_t j = k > 0 ? k - 1 : 0; j <= std::min(levels.size() - 1, k + 1); ++j) dropout[j] = true;
  }
  EXPECT_LE(dropouts, 2u) << "the output kept dropping out";
  const double full = 0.5 / std::sqrt(2.0);
  double lowest = full, highest = 0.0;
  std::size_t lowest_at = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (dropout[k]) continue;
    if (levels[k] < lowest) {
      lowest = levels[k];
      lowest_at = from + 48 * k;
    }
    highest = std::max(highest, levels[k]);
  }
  EXPECT_NEAR(highest, full, 0.01);
  EXPECT_GT(20 * std::log10(lowest / full), -0.3) << "a dip at " << (lowest_at - on) / 48000.0 << " s into the loop";
}

// A short square click keeps its peak and its attack: the start's de-click
// fade-in lasts a millisecond.
TEST_F(LoopSound, AShortClickKeepsItsPeakAndAttack) {
  warm_up();
  write_wav(path("sq.wav"), loop_click_file(0.3, 0.0, 0.005), 1, 48000);
  const auto left = record_left(R"({"action":"play","name":"sq","file":")" + path("sq.wav") + R"("})", 0.6, "square");
  std::size_t first = 0;
  while (first < left.size() && std::fabs(left[first]) <= 1e-4f) ++first;
  ASSERT_LT(first + 480, left.size()) << "the click was not heard";
  float top = 0.0f;
  std::size_t reached = 0;
  for (std::size_t i = first; i < first + 480; ++i) {
    top = std::max(top, std::fabs(left[i]));
    if (reached == 0 && std::fabs(left[i]) >= 0.9f * 0.8f) reached = i;
  }
  EXPECT_NEAR(20 * std::log10(top / 0.8), 0.0, 0.5);
  ASSERT_GT(reached, 0u) << "never reached 90 % of the click's level";
  EXPECT_LE((reached - first) / 48.0, 1.2) << "ms from the first non-zero frame to 90 %";
}

}  // namespace
}  // namespace velmora::e2e
