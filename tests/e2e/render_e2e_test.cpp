// Offline render, analysis and gain manifests through the engine's socket;
// a manifest's gain heard on the null sink's monitor.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "bin/velmora_cli/run_cli_process.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "play_e2e_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Drives a running engine through its request socket and checks what comes out: reply text, WAV
// files rendered offline, gain manifests, and sound recorded while a track plays. The offline
// tests make sine clips of known level, so each expected peak, RMS or loudness can be worked out
// by hand and compared within a small tolerance. The gain tests record a clip once its gain is
// set, by a manifest or by metadata in the clip's own file, and compare levels in dB. A manifest
// has to be applied before the play it should affect, and tracks are stopped between recordings so
// that one tone is heard at a time.
class RenderE2E : public PlayE2E {
 protected:
  // A mono clip as a 16-bit file.
  std::string mono_tone(const std::string& name, double freq, double seconds, double amp) {
    const auto path = *dir / name;
    write_wav(path, sine(freq, 48000, seconds, amp), 48000, 1, 16);
    return path.string();
  }
};

// Each entry is panned hard to its own side, so one stereo file shows both entries apart: 440 Hz
// on the left, 660 Hz on the right.
TEST_F(RenderE2E, RenderOfTwoFilesGivesTheMixAndItsStems) {
  const auto a = mono_tone("a.wav", 440.0, 1.0, 0.5);
  const auto b = tone("b.wav", 660.0, 2.0, 0.5);
  const auto mix = (*dir / "out" / "mix.wav").string();
  // The folder of `to_file` has to exist beforehand; the last refusal below shows the error
  // otherwise. The stems folder is left for the render to create.
  fs::create_directories(*dir / "out");
  const std::string request = "{\"action\":\"render_mix\",\"plays\":[{\"name\":\"left/a\",\"file\":" + q(a) +
                              ",\"pan\":-1},{\"file\":" + q(b) + ",\"pan\":1,\"volume\":0.5,\"start_at\":0.5}]," +
                              "\"to_file\":" + q(mix) + ",\"stems_dir\":" + q((*dir / "stems").string()) +
                              ",\"bit_depth\":16}";
  EXPECT_EQ(req(request), "OK: rendered 2 track(s) to '" + mix + "' (sr=48000, bit_depth=16)");
  auto w = read_wav(mix);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->channels, 2);
  EXPECT_EQ(w->bits, 16);
  EXPECT_EQ(w->sample_rate, 48000);
  // The second entry gives (2.0 - 0.5) s x 48000 = 72000 frames, against 48000 for the first.
  EXPECT_EQ(w->frames(), 72000u);  // the longer entry: 2 s less its first half second
  const auto left = w->channel(0), right = w->channel(1);
  // Only the first second holds both entries, so levels and pitches are measured there.
  const std::vector<float> l1(left.begin(), left.begin() + 48000), r1(right.begin(), right.begin() + 48000);
  EXPECT_NEAR(peak(l1), 0.5, 0.01);
  EXPECT_NEAR(dominant_frequency(l1, 48000, 100, 2000), 440.0, 2.0);
  // Amplitude 0.5 times the entry's volume 0.5 gives 0.25; the hard pan takes nothing further off.
  EXPECT_NEAR(peak(r1), 0.25, 0.01);
  EXPECT_NEAR(dominant_frequency(r1, 48000, 100, 2000), 660.0, 2.0);
  EXPECT_LT(peak(std::vector<float>(left.begin() + 48000, left.end())), 1e-4);  // the first entry has ended
  // Stem names come from the entry: the slash in `left/a` becomes an underscore, and the unnamed
  // second entry is called after its index counted from zero, hence `track_1`.
  auto stem_a = read_wav(*dir / "stems" / "left_a_stem.wav");
  auto stem_b = read_wav(*dir / "stems" / "track_1_stem.wav");
  ASSERT_TRUE(stem_a && stem_b);
  // A stem has the length of its own entry and is not padded to the length of the mix.
  EXPECT_EQ(stem_a->frames(), 48000u);
  EXPECT_EQ(stem_b->frames(), 72000u);
  // Refusals come back as replies, and the engine goes on.
  EXPECT_EQ(req("{\"action\":\"render\"}"), "Error: render requires 'plays' entries");
  EXPECT_EQ(req("{\"action\":\"render\",\"plays\":[{\"file\":" + q(a) + "}]}"),
            "Error: render requires 'to_file' or 'stems_dir'");
  EXPECT_EQ(req("{\"action\":\"render\",\"plays\":[{\"file\":" + q(a) + "}],\"to_file\":\"/nonexistent-dir/x.wav\"}"),
            "Error writing render '/nonexistent-dir/x.wav': No such file or directory (os error 2)");
}

// The client's render with a loudness target writes a mix at that loudness;
// without one it writes the mix as it is.
TEST_F(RenderE2E, TheClientsLoudnessTargetTakesEffect) {
  // Amplitude 0.5 on both channels is about -6 LUFS, by the same sum that puts 0.1 at -20.
  const auto t = tone("loud.wav", 1000.0, 2.0, 0.5);
  // Reads the number after ` lufs=` (six characters); `stod` stops at the first character that is
  // not part of it. A missing field fails the expectation and returns 0.0, because `npos + 6`
  // would wrap round to 5 and parse unrelated text.
  const auto lufs_of = [&](const std::string& file) {
    const std::string reply = req("{\"action\":\"analyze_loudness\",\"file\":" + q(file) + "}");
    const auto at = reply.find(" lufs=");
    EXPECT_NE(at, std::string::npos) << reply;
    return at == std::string::npos ? 0.0 : std::stod(reply.substr(at + 6));
  };
  // The source has to start well above the target, or a file at -23 could pass without any gain
  // change.
  ASSERT_GT(lufs_of(t), -12.0);
  // Points the client process at this test's engine through its environment.
  const std::map<std::string, std::string> env = {{"VELMORA_ENGINE_SOCK", engine->socket_path().string()}};
  const std::string plays = "[{\"file\":" + q(t) + "}]";
  const auto target = (*dir / "target.wav").string();
  const auto r = cli::testing::run_cli({"render", target, plays, "--lufs", "-23"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("OK: rendered 1 track(s)", 0), 0u) << r.out;
  EXPECT_NEAR(lufs_of(target), -23.0, 0.1);
  // Without a target the client asks for the normalised mix, as before.
  const auto plain = (*dir / "plain.wav").string(), normalised = (*dir / "normalised.wav").string();
  const auto p = cli::testing::run_cli({"render", plain, plays}, env);
  ASSERT_EQ(p.status, 0) << p.out << p.err;
  // `rfind(text, 0) == 0` is a prefix test; it leaves the rest of the reply open.
  ASSERT_EQ(req("{\"action\":\"render\",\"normalize\":true,\"plays\":" + plays + ",\"to_file\":" + q(normalised) + "}")
                .rfind("OK: rendered 1 track(s)", 0),
            0u);
  EXPECT_NEAR(lufs_of(plain), lufs_of(normalised), 0.01);
  // Still loud, so the -23 of the earlier run came from its own `--lufs` and did not carry over.
  EXPECT_GT(lufs_of(plain), -12.0);
}

TEST_F(RenderE2E, AnalyzeRepliesOneLinePerFile) {
  const auto t = tone("t.wav", 1000.0, 2.0, 0.1);  // -20 dBFS peak on both channels
  const std::string l = req("{\"action\":\"analyze\",\"file\":" + q(t) + "}");
  // A sine's RMS lies 3.01 dB under its peak: -20.00 - 3.01 = -23.01. The gain to target is taken
  // from that RMS, -14.0 + 23.01 = 9.01, not from the measured loudness.
  EXPECT_EQ(l, "analysis: file='" + t +
                   "' dur=2.000s ch=2 sr=48000 peak_db=-20.00 rms_db=-23.01 crest_db=3.01 gain_to_target_db=9.01 "
                   "(target -14.0 LUFS-ish)");
  // The pattern matches the one clip in the folder, and both action names must give the same
  // reply.
  const std::string lufs = req("{\"action\":\"analyze_lufs\",\"file\":" + q((*dir / "*.wav").string()) + "}");
  EXPECT_EQ(lufs, req("{\"action\":\"analyze_loudness\",\"file\":" + q((*dir / "*.wav").string()) + "}"));
  const auto at = lufs.find(" lufs=");
  ASSERT_NE(at, std::string::npos) << lufs;
  // Loudness adds the power of the two channels, so two at -23.01 dB come to about -20.
  EXPECT_NEAR(std::stod(lufs.substr(at + 6)), -20.0, 0.1) << lufs;
  EXPECT_EQ(lufs.rfind("analysis+: file='" + t + "' dur=2.000s ch=2 sr=48000 peak_db=-20.00", 0), 0u) << lufs;
  EXPECT_EQ(req("{\"action\":\"analyze_lufs\"}"), "Error: analyze_loudness requires a file or pattern");
  // A pattern without matches is an error, not an empty reply.
  EXPECT_EQ(req("{\"action\":\"analyze\",\"file\":\"/nonexistent/*.wav\"}"),
            "Error: no files or bank sounds match pattern '/nonexistent/*.wav'");
}

TEST_F(RenderE2E, AnAppliedManifestChangesTheLevelOfALaterPlay) {
  const auto t = tone("m.wav", 1000.0, 3.0, 0.1);  // -20 LUFS: a gain of +6 dB to -14
  const auto manifest = (*dir / "gains.json").string();
  EXPECT_EQ(req("{\"action\":\"gain_manifest\",\"file\":" + q(t) + ",\"to_file\":" + q(manifest) + "}"),
            "OK: wrote 1 entries to gain manifest '" + manifest + "'");
  const auto written = nlohmann::json::parse(read_file(manifest));
  ASSERT_EQ(written.size(), 1u);
  // The entry is keyed by the path as it was requested, the same string both plays below use.
  EXPECT_EQ(written[0]["file"], t);
  EXPECT_NEAR(written[0]["gain_db"].get<double>(), 6.0, 0.1);

  auto before = record([&] { req("{\"action\":\"play\",\"name\":\"a\",\"file\":" + q(t) + "}"); }, 1500ms);
  // More than a second of samples has to be there before the slice up to 1.0 s is taken.
  ASSERT_GT(before.size(), 48000u);
  const double plain = peak(slice(before, 0.3, 1.0));
  EXPECT_NEAR(plain, 0.1, 0.012);
  // Stopped before the second recording, or both tracks would add up in it.
  req("{\"action\":\"stop\",\"name\":\"a\"}");

  EXPECT_EQ(req("{\"action\":\"apply_gain_manifest\",\"file\":" + q(manifest) + "}"),
            "OK: applied gain manifest with 1 entries");
  auto after = record([&] { req("{\"action\":\"play\",\"name\":\"b\",\"file\":" + q(t) + "}"); }, 1500ms);
  ASSERT_GT(after.size(), 48000u);
  const double gained = peak(slice(after, 0.3, 1.0));
  // Compared with the first recording instead of a fixed level, so any constant gain on the way to
  // the monitor cancels out.
  EXPECT_NEAR(20.0 * std::log10(gained / plain), 6.0, 1.0);
  req("{\"action\":\"stop\",\"name\":\"b\"}");

  // A refused manifest leaves the gains in place.
  const auto bad = dir->write("bad.json", "[{\"file\":\"x\"}]");
  EXPECT_EQ(req("{\"action\":\"apply_gain_manifest\",\"file\":" + q(bad.string()) + "}")
                .rfind("Error parsing manifest: missing field `gain_db`", 0),
            0u);
  EXPECT_EQ(req("{\"action\":\"apply_gain_manifest\"}"), "Error: apply_gain_manifest requires a file");
}

// Checks that a clip's own gain and the track's volume multiply, and that a later volume change
// replaces only the volume.
class FileGainE2E : public RenderE2E {
 protected:
  // The levels heard at a loop's volume 0.4, then after `volume` 0.8, then
  // after `volume` 0.4 again, 1.5 s apart (RMS of 0.8 s inside each stay,
  // timed from the loop's first sound); the `list` line at the start.
  struct Heard {
    // Linear RMS values, not dB; `db` turns a pair of them into a difference.
    double first = 0, raised = 0, back = 0;
    std::string listed;
  };
  // The volume changes about 1.5 s and 3.0 s after the loop starts and recording runs on for 1.5
  // s. Each measured window opens 0.4 s after a change and closes 0.3 s before the next, which
  // keeps the transitions out. The clip has to loop, as 2 s would not last the 4.5 s.
  Heard volume_steps(const std::string& file) {
    Heard h;
    auto x = record(
        [&] {
          EXPECT_EQ(req("{\"action\":\"loop\",\"name\":\"g\",\"file\":" + q(file) + ",\"volume\":0.4}"),
                    "OK: loop 'g' started");
          h.listed = req("{\"action\":\"list\"}");
          std::this_thread::sleep_for(1500ms);
          EXPECT_EQ(req("{\"action\":\"volume\",\"name\":\"g\",\"volume\":0.8}"), "OK: volume set for 'g'");
          std::this_thread::sleep_for(1500ms);
          EXPECT_EQ(req("{\"action\":\"volume\",\"name\":\"g\",\"volume\":0.4}"), "OK: volume set for 'g'");
        },
        1500ms, 0.005);
    req("{\"action\":\"stop\",\"name\":\"g\"}");
    EXPECT_GT(x.size(), 48000u * 4);
    h.first = rms(slice(x, 0.4, 1.2));
    h.raised = rms(slice(x, 1.9, 2.7));
    h.back = rms(slice(x, 3.4, 4.2));
    return h;
  }
  // Amplitude ratio in dB: twice the level is +6.02, equal levels 0. `b` must not be zero.
  static double db(double a, double b) { return 20.0 * std::log10(a / b); }
  // Puts the measured differences in the test report as properties, so they can be read there even
  // when the test passes.
  static void record_steps(const Heard& h, double expected_first) {
    RecordProperty("first_db_vs_expected", std::to_string(db(h.first, expected_first)));
    RecordProperty("raised_db", std::to_string(db(h.raised, h.first)));
    RecordProperty("back_db", std::to_string(db(h.back, h.first)));
  }
};

TEST_F(FileGainE2E, AManifestGainHoldsUnderVolumeChanges) {
  const auto t = tone("quiet.wav", 1000.0, 2.0, 0.5);
  const auto manifest =
      dir->write("gains.json", "[{\"file\":" + q(t) + ",\"gain_db\":-11.3,\"peak_db\":-6,\"rms_db\":-9}]");
  ASSERT_EQ(req("{\"action\":\"apply_gain_manifest\",\"file\":" + q(manifest.string()) + "}"),
            "OK: applied gain manifest with 1 entries");
  const Heard h = volume_steps(t);
  // 10^(-11.3 / 20) = 0.272; times the volume 0.4 that is 0.109, which `list` rounds to 0.11.
  const double file_gain = std::pow(10.0, -11.3 / 20.0);
  // `list` shows the gain heard: 0.4 x the file's -11.3 dB.
  EXPECT_EQ(h.listed, "g: file=quiet.wav vol=0.11 pan=0.00 loop=true");
  // Dividing the amplitude 0.5 by the square root of 2 gives the sine's RMS, so about 0.0385 is
  // expected.
  record_steps(h, 0.4 * file_gain * 0.5 / std::sqrt(2.0));
  EXPECT_NEAR(db(h.first, 0.4 * file_gain * 0.5 / std::sqrt(2.0)), 0.0, 0.5);
  EXPECT_NEAR(db(h.raised, h.first), 6.0, 0.3) << "twice the volume: +6 dB, the file gain kept";
  EXPECT_NEAR(db(h.back, h.first), 0.0, 0.2) << "the first volume again: the first level";
}

TEST_F(FileGainE2E, AVwavGainDbHoldsUnderVolumeChanges) {
  const auto wav = tone("src.wav", 1000.0, 2.0, 0.5);
  const auto ogg = (*dir / "src.ogg").string();
  // The payload is a real Opus file, made by an external tool; without it the test is skipped, not
  // failed.
  if (velmora::test::run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "128k", ogg}) != 0)
    GTEST_SKIP() << "ffmpeg with libopus is not available";
  const std::string payload = read_file(ogg);
  // The span only views `payload`, which stays alive throughout the call. The gain travels in the
  // metadata, and no manifest is applied here.
  const auto image = build_vwav_image(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
      std::string(R"({"gain_db":-11.3})"));
  const auto vwav = dir->write("quiet.vwav", std::string(image.begin(), image.end()));
  const Heard h = volume_steps(vwav.string());
  EXPECT_EQ(h.listed, "g: file=quiet.vwav vol=0.11 pan=0.00 loop=true vwav [gain_db=-11.30]");
  record_steps(h, 0.4 * std::pow(10.0, -11.3 / 20.0) * 0.5 / std::sqrt(2.0));
  // The tolerance is 0.7 dB here, since the tone has been through a lossy codec.
  EXPECT_NEAR(db(h.first, 0.4 * std::pow(10.0, -11.3 / 20.0) * 0.5 / std::sqrt(2.0)), 0.0, 0.7);
  EXPECT_NEAR(db(h.raised, h.first), 6.0, 0.3);
  EXPECT_NEAR(db(h.back, h.first), 0.0, 0.2);
}

}  // namespace
}  // namespace velmora::test
