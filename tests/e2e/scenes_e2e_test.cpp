// Scenes, objects and presets through the socket, heard on the null sink's
// monitor where sound is the point.
#include <fstream>

#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

// Writes command files, scene, object and preset documents into the test's folder, has the engine
// load them by path, and checks the outcome by replies, by the track list and, for timing and
// levels, by recorded sound. Scenes run on after their start has been answered, so the tests poll
// `list` up to a deadline or wait a fixed time before they look. Tracks that a scene started can
// outlive it, which is why several tests stop the scene first and the tracks afterwards.
class ScenesE2E : public PlayE2E {
 protected:
  // The temporary stream closes at the end of its statement, so the text is written out before the
  // path is handed to the engine. An existing file of that name is replaced.
  std::string file(const std::string& name, const std::string& text) {
    const auto p = *dir / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Goertzel power ratio of `a` Hz over `b` Hz in each window of `ms`.
  static std::vector<int> tone_per_window(const std::vector<float>& x, double ms, double a, double b) {
    // 48 samples per millisecond at 48 kHz, so 10 ms gives 480. `ms` has to cover at least one
    // sample, or the loop below would not advance.
    const std::size_t w = static_cast<std::size_t>(48.0 * ms);
    std::vector<int> out;
    // A rest shorter than a full window is dropped.
    for (std::size_t i = 0; i + w <= x.size(); i += w) {
      std::vector<float> win(x.begin() + static_cast<std::ptrdiff_t>(i),
                             x.begin() + static_cast<std::ptrdiff_t>(i + w));
      // Near silence has no meaningful ratio; 0 marks the window as neither tone.
      if (peak(win) < 0.05) {
        out.push_back(0);
        continue;
      }
      // In a 10 ms window 600 Hz makes 6 whole cycles and 900 Hz makes 9, so neither tone leaks
      // much into the other's reading.
      const double pa = goertzel_power(win, 48000, a), pb = goertzel_power(win, 48000, b);
      // One tone needs more than four times the other's power (6 dB); a window where both sound
      // about equally stays 0.
      out.push_back(pa > 4 * pb ? 1 : pb > 4 * pa ? 2 : 0);
    }
    return out;
  }
};

TEST_F(ScenesE2E, SceneStatesAlternateTheirTonesUntilStopped) {
  const auto lo = tone("lo.wav", 600.0, 8.0, 0.5);
  const auto hi = tone("hi.wav", 900.0, 8.0, 0.5);
  // Command files hold one JSON request per line, run in order. Each state stops the other's loop
  // before starting its own, so the tones take turns instead of piling up.
  const auto a_enter =
      file("a_enter.txt",
           "{\"action\":\"stop\",\"name\":\"hi\"}\n{\"action\":\"loop\",\"name\":\"lo\",\"file\":" + q(lo) + "}\n");
  const auto b_enter =
      file("b_enter.txt",
           "{\"action\":\"stop\",\"name\":\"lo\"}\n{\"action\":\"loop\",\"name\":\"hi\",\"file\":" + q(hi) + "}\n");
  // A `stop` without a name ends all tracks. It is the exit file of state b.
  const auto stop_all = file("stop.txt", "{\"action\":\"stop\"}\n");
  const auto scene = file("duet.json",
                          "{\"start\":\"a\",\"states\":{"
                          "\"a\":{\"enter\":" +
                              q(a_enter) +
                              ",\"dwell\":0.5,\"next\":[{\"to\":\"b\"}]},"
                              "\"b\":{\"enter\":" +
                              q(b_enter) + ",\"exit\":" + q(stop_all) + ",\"dwell\":0.5,\"next\":[{\"to\":\"a\"}]}}}");
  // Warm the cache so the first state does not wait on a load.
  ASSERT_EQ(req("{\"action\":\"play\",\"name\":\"warm\",\"file\":" + q(lo) + ",\"volume\":0}"),
            "OK: play 'warm' started");
  ASSERT_EQ(req("{\"action\":\"play\",\"name\":\"warm2\",\"file\":" + q(hi) + ",\"volume\":0}"),
            "OK: play 'warm2' started");
  // Clears the silent warm-up tracks, so that `lo` and `hi` in the list can only come from the
  // scene.
  req("{\"action\":\"stop\"}");
  std::string start_reply, stop_reply, list_during;
  bool saw_lo = false, saw_hi = false;
  auto x = record(
      [&] {
        start_reply = req("{\"action\":\"scene\",\"name\":\"duet\",\"file\":" + q(scene) + "}");
        const auto until = std::chrono::steady_clock::now() + 3s;
        // Polling every 100 ms against stays of 0.5 s samples each state several times, so both
        // loops should turn up in the list.
        while (std::chrono::steady_clock::now() < until) {
          const std::string l = req("{\"action\":\"list\"}");
          saw_lo = saw_lo || l.find("lo: file=") != std::string::npos;
          saw_hi = saw_hi || l.find("hi: file=") != std::string::npos;
          if (list_during.empty()) list_during = req("{\"action\":\"scene_list\"}");
          std::this_thread::sleep_for(100ms);
        }
        // Stopped inside the recorded action, so the recording covers the whole run of the scene
        // and 1.5 s after it.
        stop_reply = req("{\"action\":\"scene_stop\",\"name\":\"duet\"}");
      },
      1500ms);
  EXPECT_EQ(start_reply, "OK: scene 'duet' started from '" + scene + "'");
  EXPECT_EQ(stop_reply, "OK: scene 'duet' stopped");
  // The state may already have changed when the question arrives, so both answers count.
  EXPECT_TRUE(list_during == "duet (state=a)" || list_during == "duet (state=b)") << list_during;
  EXPECT_TRUE(saw_lo);
  EXPECT_TRUE(saw_hi);
  EXPECT_EQ(req("{\"action\":\"scene_list\"}"), "No scenes running");
  ASSERT_GT(x.size(), 48000u * 3);

  // Switch times between the tones, in 10 ms windows.
  const auto kinds = tone_per_window(x, 10.0, 600.0, 900.0);
  std::vector<double> switches;
  int last = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == 0) continue;
    // The first tone heard is no switch, hence the check on `last`. The time is the start of the
    // window: index 50 is 0.50 s.
    if (last != 0 && kinds[i] != last) switches.push_back(static_cast<double>(i) * 0.010);
    // Windows marked 0 are passed over above and leave `last` alone, so a short gap between two
    // tones counts as one switch, and a gap within one tone as none.
    last = kinds[i];
  }
  // About 3 s of stays of 0.5 s gives five or six switches; four are enough to judge the spacing.
  ASSERT_GE(switches.size(), 4u) << "the states alternate";
  // Measured between neighbours, so a late first state does not matter, while time lost at each
  // change of state would show.
  for (std::size_t i = 1; i < switches.size(); ++i) EXPECT_NEAR(switches[i] - switches[i - 1], 0.5, 0.03) << i;
  // After the stop the exit of b (or the next stay of a) ends; a's tone stops sounding
  // once the client's own stop runs.
  req("{\"action\":\"stop\"}");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(req("{\"action\":\"list\"}"), "No tracks");
}

// Once scene_stop has answered, the scene starts no further command: the
// enter file's command running then finishes, the ones after it, the exit
// file and the next state never run.
TEST_F(ScenesE2E, AStoppedSceneStartsNoFurtherCommand) {
  const auto t = tone("t.wav", 500.0, 2.0, 0.3);
  // The wait holds the scene inside its enter file for 0.6 s, long enough for the stop below to
  // arrive before the loop's turn comes.
  const auto enter = file("slow_enter.txt",
                          "{\"action\":\"wait\",\"wait\":0.6}\n{\"action\":\"loop\",\"name\":\"late\","
                          "\"file\":" +
                              q(t) + "}\n");
  const auto exit = file("slow_exit.txt", "{\"action\":\"loop\",\"name\":\"exited\",\"file\":" + q(t) + "}\n");
  const auto next = file("next_enter.txt", "{\"action\":\"loop\",\"name\":\"next\",\"file\":" + q(t) + "}\n");
  // With a dwell of 0 state a moves on as soon as its enter file is done. State b has no `next`,
  // so the scene stays there.
  const auto scene =
      file("slow.json", "{\"start\":\"a\",\"states\":{\"a\":{\"enter\":" + q(enter) + ",\"exit\":" + q(exit) +
                            ",\"dwell\":0,\"next\":[{\"to\":\"b\"}]},\"b\":{\"enter\":" + q(next) + "}}}");
  ASSERT_EQ(req("{\"action\":\"scene\",\"name\":\"slow\",\"file\":" + q(scene) + "}"),
            "OK: scene 'slow' started from '" + scene + "'");
  ASSERT_EQ(req("{\"action\":\"scene_stop\",\"name\":\"slow\"}"), "OK: scene 'slow' stopped");
  // Twice the length of the wait, so a command that still ran would have put its track in the list
  // by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(req("{\"action\":\"list\"}"), "No tracks");
  // The same scene left to run does start all three.
  ASSERT_EQ(req("{\"action\":\"scene\",\"name\":\"slow\",\"file\":" + q(scene) + "}"),
            "OK: scene 'slow' started from '" + scene + "'");
  const auto until = std::chrono::steady_clock::now() + 5s;
  // `next` is the last of the three to start, so once it is listed the other two must be there as
  // well. The deadline keeps a failure from hanging the test.
  while (req("{\"action\":\"list\"}").find("next: file=") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  const std::string list = req("{\"action\":\"list\"}");
  EXPECT_NE(list.find("late: file="), std::string::npos) << list;
  EXPECT_NE(list.find("exited: file="), std::string::npos) << list;
  EXPECT_NE(list.find("next: file="), std::string::npos) << list;
  // The scene still counts as running in its last state, although it has nothing left to do there.
  EXPECT_EQ(req("{\"action\":\"scene_stop\"}"), "OK: stopped 1 scene(s)");
  req("{\"action\":\"stop\"}");
}

// A scene whose states name files that are not there still starts and
// runs what it has; the reply names each missing file once.
TEST_F(ScenesE2E, ASceneWithMissingCommandFilesStartsWithAWarning) {
  const auto t = tone("t.wav", 700.0, 4.0, 0.5);
  const auto enter = file("enter.txt", "{\"action\":\"loop\",\"name\":\"t\",\"file\":" + q(t) + "}\n");
  // Only the paths are made here; the files themselves are written near the end of the test.
  const std::string gone = (*dir / "gone.txt").string(), lost = (*dir / "lost.txt").string();
  const auto scene = file("holes.json",
                          "{\"start\":\"a\",\"states\":{"
                          "\"a\":{\"enter\":" +
                              q(enter) + ",\"exit\":" + q(gone) +
                              ",\"dwell\":5,\"next\":[{\"to\":\"b\"}]},"
                              "\"b\":{\"enter\":" +
                              q(lost) + ",\"exit\":" + q(gone) + "}}}");
  // `gone` is the exit file of both states but is listed once, and the names follow the order in
  // which the states mention them.
  EXPECT_EQ(req("{\"action\":\"scene\",\"name\":\"holes\",\"file\":" + q(scene) + "}"),
            "Warning: scene 'holes' started from '" + scene + "'; missing command file(s): " + gone + ", " + lost);
  // The dwell of 5 s keeps the scene in state a while this is asked.
  EXPECT_EQ(req("{\"action\":\"scene_list\"}"), "holes (state=a)");
  // The enter file that is there has run.
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The start is answered without waiting for the enter file, so its track may take a moment to
  // appear.
  while (req("{\"action\":\"list\"}").find("t: file=") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(req("{\"action\":\"list\"}").find("t: file="), std::string::npos);
  // Once the files are there, the same start is plain.
  file("gone.txt", "{\"action\":\"list\"}\n");
  file("lost.txt", "{\"action\":\"list\"}\n");
  // The earlier run was not stopped first. The count of 1 below shows that a second start under
  // the same name replaces it instead of running beside it.
  EXPECT_EQ(req("{\"action\":\"scene\",\"name\":\"holes\",\"file\":" + q(scene) + "}"),
            "OK: scene 'holes' started from '" + scene + "'");
  EXPECT_EQ(req("{\"action\":\"scene_stop\"}"), "OK: stopped 1 scene(s)");
}

TEST_F(ScenesE2E, ObjectOptionRunsItsCommandFileAndItsTracksStopTogether) {
  const auto t = tone("t.wav", 440.0, 5.0, 0.3);
  // The second command starts no track; it makes the command count (2) differ from the track count
  // (1) in the replies below.
  file("on.txt", "{\"action\":\"loop\",\"name\":\"door_hum\",\"file\":" + q(t) + "}\n{\"action\":\"scene_list\"}\n");
  // The object gets its name, `door`, from the file name. The option gives its command file
  // without a folder, and that file lies beside this one.
  const auto obj = file("door.json", R"({"options":{"on":"on.txt"}})");
  EXPECT_EQ(req("{\"action\":\"load_object\",\"file\":" + q(obj) + "}"),
            "OK: object 'door' loaded from '" + obj + "' with 1 option(s)");
  // The request names no option, and `on`, the only one defined, is run.
  EXPECT_EQ(req(R"({"action":"object","name":"door"})"), "OK: object 'door' option 'on' executed (2 commands)");
  EXPECT_NE(req(R"({"action":"list"})").find("door_hum: file="), std::string::npos);
  // An option that started nothing is an error and leaves the tracks of `on` playing, as the next
  // stop still finds one.
  EXPECT_EQ(req(R"({"action":"stop_object","name":"door","option":"off"})"),
            "Error: no tracks found for object 'door' option 'off'");
  // The request does not name the track; the engine knows which ones the option started.
  EXPECT_EQ(req(R"({"action":"stop_object","name":"door","option":"on"})"), "OK: stopped 1 track(s) for object 'door'");
  // Allows the stopped track time to leave the list.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(req(R"({"action":"list"})"), "No tracks");
}

TEST_F(ScenesE2E, SavedPresetLoadsBackThroughTheSocket) {
  const auto t = tone("t.wav", 440.0, 5.0, 0.3);
  // The preset routes this track, so it is playing before the preset is loaded.
  ASSERT_EQ(req("{\"action\":\"loop\",\"name\":\"t\",\"file\":" + q(t) + "}"), "OK: loop 't' started");
  const auto in = file(
      "in.json",
      R"({"buses":[{"name":"music","gain":0.5,"effects":[],"parent":null}],"routes":[{"track":"t","bus":"music"}]})");
  EXPECT_EQ(req("{\"action\":\"load_preset\",\"file\":" + q(in) + "}"), "OK: preset applied");
  const auto out = (*dir / "out.json").string();
  EXPECT_EQ(req("{\"action\":\"save_preset\",\"file\":" + q(out) + "}"), "OK: preset saved to '" + out + "'");
  const std::string saved = read_file(out);
  // The search text includes line breaks and indentation, so it pins the layout and key order of
  // the saved file as well as its values.
  EXPECT_NE(saved.find("\"name\": \"music\",\n      \"gain\": 0.5,"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"track\": \"t\",\n      \"bus\": \"music\""), std::string::npos) << saved;
  // The saved file loads back, and saving again gives the same text.
  EXPECT_EQ(req("{\"action\":\"load_preset\",\"file\":" + q(out) + "}"), "OK: preset applied");
  const auto again = (*dir / "again.json").string();
  EXPECT_EQ(req("{\"action\":\"save_preset\",\"file\":" + q(again) + "}"), "OK: preset saved to '" + again + "'");
  // Compared as whole text: a field lost, reordered or rounded differently on the way through
  // would show.
  EXPECT_EQ(read_file(again), saved);
}

TEST_F(ScenesE2E, MorphedBusGainFallsLinearly) {
  const auto t = tone("m.wav", 1000.0, 8.0, 0.8);
  const auto bus =
      file("bus.json",
           R"({"buses":[{"name":"m","gain":1.0,"effects":[],"parent":null}],"routes":[{"track":"m","bus":"m"}]})");
  // The target has no routes, yet the tone is expected to fade, so the track has to stay on bus
  // `m` during the morph.
  const auto mute = file("mute.json", R"({"buses":[{"name":"m","gain":0.0,"effects":[],"parent":null}],"routes":[]})");
  std::string reply;
  double onset = 0;
  auto x = record(
      [&] {
        req("{\"action\":\"loop\",\"name\":\"m\",\"file\":" + q(t) + "}");
        req("{\"action\":\"load_preset\",\"file\":" + q(bus) + "}");
        // Leaves a stretch at full level ahead of the morph, from which the start of the fall can
        // be told.
        std::this_thread::sleep_for(500ms);
        reply = req("{\"action\":\"preset_morph\",\"file\":" + q(mute) + ",\"duration\":2}");
      },
      2800ms, 0.01, &onset);
  EXPECT_EQ(reply, "OK: preset_morph started from current state -> '" + mute + "' over 2.00s");
  ASSERT_GT(x.size(), 48000u * 3);
  const auto env = envelope(x, 20.0);
  // Find the start of the fall: the first window clearly below full level.
  auto fall = first_time(env, 20.0, 0.76, false, 10);
  ASSERT_TRUE(fall);
  // Turns seconds into a 20 ms window, and holds times past the end at the last one so that the
  // index stays in range.
  auto at = [&](double s) { return env[std::min(env.size() - 1, static_cast<std::size_t>(s / 0.020))]; };
  EXPECT_NEAR(at(*fall + 1.0), 0.4, 0.08);
  EXPECT_LT(at(*fall + 2.05), 0.02);
  req("{\"action\":\"stop\"}");
}

}  // namespace
}  // namespace velmora::test
