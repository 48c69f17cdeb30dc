// yt-dlp streams against fake yt-dlp programs (scripts written by the test).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/tracks/ytdlp_stream.hpp"
#include "track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using namespace std::chrono_literals;

// An address counts only when it begins with the scheme and a YouTube host followed by a slash, in
// upper or lower case. A leading space, a missing scheme, a host without the slash or a YouTube
// name further along in the path all make it false.
TEST(YoutubeUrl, ByTable) {
  struct Case {
    const char* text;
    bool yes;
  };
  for (const Case c : {Case{"https://www.youtube.com/watch?v=x", true}, Case{"HTTPS://WWW.YOUTUBE.COM/watch", true},
                       Case{"http://youtu.be/abc", true}, Case{"https://music.youtube.com/x", true},
                       Case{"https://m.youtube.com/x", true}, Case{"https://youtube.com/", true},
                       Case{" https://youtube.com/x", false}, Case{"https://example.com/youtube.com/", false},
                       Case{"https://youtube.com", false}, Case{"", false}, Case{"youtube.com/x", false}}) {
    EXPECT_EQ(is_youtube_url(c.text), c.yes) << c.text;
  }
}

TEST(YtdlpArgs, StallLimitAndArgumentVector) {
  // The stall limit is the start-up time-out held between 500 ms and 10 s: 100 is raised to 500,
  // 2000 passes unchanged and 60000 is cut to 10000.
  EXPECT_EQ(ytdlp_stall_limit(100), 500ms);
  EXPECT_EQ(ytdlp_stall_limit(2000), 2000ms);
  EXPECT_EQ(ytdlp_stall_limit(60000), 10000ms);
  YtdlpSettings s;
  s.bin = "ytd";
  s.format = "bestaudio";
  s.extra_args = {"--a", "b c"};
  // Extra arguments go between the fixed ones and the URL. "b c" stays a single element, so a
  // space inside an argument never splits it.
  EXPECT_EQ(ytdlp_stream_argv("URL", s),
            (std::vector<std::string>{"ytd", "--no-playlist", "-f", "bestaudio", "--max-downloads", "1", "-o", "-",
                                      "--a", "b c", "URL"}));
  // A length limit adds two arguments after the URL, which is why the checks count from the back:
  // 30 seconds becomes the section "*0-30".
  s.max_seconds = 30;
  const auto v = ytdlp_stream_argv("URL", s);
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(v[v.size() - 2], "--download-sections");
  EXPECT_EQ(v.back(), "*0-30");
}

class YtdlpStreamTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  // Guards `lines`, because the log callback may run on a thread other than the one that asks
  // logged().
  std::mutex mu;
  std::vector<std::string> lines;

  StreamLog logger() {
    // The callback captures `this`, so no stream may outlive the fixture. Each test keeps its
    // stream in a local variable, which is destroyed first. The view is copied into a string, as
    // its text need not last beyond the call.
    return std::make_shared<const std::function<void(std::string_view)>>([this](std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    // Matches a whole line exactly, so prefixes and trimming are part of what a test checks.
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // A fake yt-dlp: a shell script with the given body.
  std::string program(const std::string& name, const std::string& body) {
    const std::string path = (env.dir / name).string();
    // The temporary stream closes the file at the end of this statement. That has to happen before
    // the script is started, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  YtdlpSettings settings(const std::string& bin, std::uint64_t timeout_ms = 5000) {
    YtdlpSettings s;
    s.bin = bin;
    s.timeout_ms = timeout_ms;
    return s;
  }
  // Gone, or a zombie waiting for whoever reaps orphans.
  static bool ended(pid_t pid) {
    // Reads the process state from /proc. A file that can't be read means the process has already
    // been reaped.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search
    // starts from the last one. The state letter comes two characters later, after a space.
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
  }
  // Pulls frames from the source until `want` arrived or it ends.
  static std::vector<float> drain(YtdlpStreamSource& src, std::size_t want, std::chrono::milliseconds limit = 5s) {
    std::vector<float> out;
    std::vector<float> block(2 * 512);
    const auto until = std::chrono::steady_clock::now() + limit;
    // `want` counts frames while `out` holds interleaved stereo samples, hence the factor of two.
    while (out.size() < 2 * want && std::chrono::steady_clock::now() < until) {
      // The last request is shortened so that no more than `want` frames come back: for 4000
      // frames, seven blocks of 512 give 3584 and the eighth asks for 416.
      const std::size_t n = src.render(block.data(), std::min<std::size_t>(512, want - out.size() / 2));
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
      // Zero frames can mean that the decoder is behind as well as that the stream is over, and
      // finished() tells the two apart. The short sleep leaves the decoder time to catch up.
      if (n == 0) {
        if (src.finished()) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }
};

TEST_F(YtdlpStreamTest, MonoStreamPlaysOnBothSidesAfterTheFadeIn) {
  // Half a second at 8000 Hz is 4000 frames, exactly what the first drain below asks for.
  const std::string wav = env.write_tone("mono.wav", 0.5, 8000, 1, 0.5f);
  auto r = start_ytdlp_stream("https://youtu.be/x", settings(program("y", "cat '" + wav + "'")), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // The result reports the channel count of the incoming stream, while the source hands out stereo
  // whatever came in.
  EXPECT_EQ(r->channels, 1);
  EXPECT_EQ(r->sample_rate, 8000u);
  // 80 frames at 8000 Hz make a fade-in of 10 ms.
  EXPECT_EQ(r->source->fade_total(), 80u);
  EXPECT_EQ(r->source->channels(), 2u);
  const auto s = drain(*r->source, 4000);
  ASSERT_EQ(s.size(), 8000u);
  EXPECT_EQ(s[0], 0.0f);
  float peak = 0;
  // Starting at frame 200 leaves the 80 faded frames out, so the peak is measured at full level.
  for (std::size_t i = 200; i < 4000; ++i) {
    EXPECT_EQ(s[2 * i], s[2 * i + 1]);
    peak = std::max(peak, std::fabs(s[2 * i]));
  }
  EXPECT_NEAR(peak, 0.5f, 0.01f);
  // Asks for far more than is left, so that the source is read to its end before finished() is
  // checked.
  drain(*r->source, 100000);
  EXPECT_TRUE(r->source->finished());
}

TEST_F(YtdlpStreamTest, SixChannelStreamPlaysItsFirstTwo) {
  const std::size_t frames = 4800;
  std::vector<float> s(frames * 6);
  // Each channel holds its own constant, 0.1 to 0.6, which makes it plain which ones are heard.
  // Averaging all six would give 0.35 on both sides.
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 6; ++c) s[i * 6 + c] = 0.1f * static_cast<float>(c + 1);
  const std::string wav = env.write_wav("six.wav", s, 6, 48000);
  auto r = start_ytdlp_stream("https://youtu.be/x", settings(program("y", "cat '" + wav + "'")), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->channels, 6);
  const auto out = drain(*r->source, 2000);
  ASSERT_EQ(out.size(), 4000u);
  // Frame 1500 is used because the fade-in would scale the first frames below their constants.
  EXPECT_NEAR(out[2 * 1500], 0.1f, 1e-6);
  EXPECT_NEAR(out[2 * 1500 + 1], 0.2f, 1e-6);
}

TEST_F(YtdlpStreamTest, ArgumentsReachTheProgramAndErrorOutputIsForwarded) {
  const std::string wav = env.write_tone("t.wav", 0.1);
  const std::string args_file = (env.dir / "args.txt").string();
  // The script writes its arguments one per line before it sends any audio, so the file is there
  // once the stream has started. The program's own name is not part of "$@" and is therefore
  // missing from the expected list.
  auto st = settings(
      program("y", "printf '%s\\n' \"$@\" > '" + args_file + "'\necho '  warning: slow  ' >&2\ncat '" + wav + "'"));
  st.format = "fmt";
  st.max_seconds = 7;
  auto r = start_ytdlp_stream("https://youtu.be/q", st, nullptr, logger());
  ASSERT_TRUE(r.ok()) << r.error();
  drain(*r->source, 100000);
  std::ifstream f(args_file);
  std::vector<std::string> got;
  for (std::string l; std::getline(f, l);) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"--no-playlist", "-f", "fmt", "--max-downloads", "1", "-o", "-",
                                           "https://youtu.be/q", "--download-sections", "*0-7"}));
  // The spaces around the warning are trimmed and a prefix is put before it.
  EXPECT_TRUE(logged("yt-dlp stderr: warning: slow"));
}

TEST_F(YtdlpStreamTest, MissingProgramIsRetriedAndReportsTheStartFailure) {
  auto st = settings((env.dir / "no-such-program").string());
  // Retries come on top of the first attempt and are numbered from 1 in the log. The caller gets
  // the error only once they are used up.
  st.retries = 2;
  st.format = "f1";
  auto r = start_ytdlp_stream("https://youtu.be/m", st, nullptr, logger());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to run yt-dlp (set VELMORA_YTDLP_BIN to override): No such file or directory (os error 2)");
  EXPECT_TRUE(logged("yt-dlp stream retry 1 for https://youtu.be/m (format: f1)"));
  EXPECT_TRUE(logged("yt-dlp stream retry 2 for https://youtu.be/m (format: f1)"));
}

TEST_F(YtdlpStreamTest, NoAudioBeforeTheDeadlineIsAHeaderTimeOut) {
  // `exec` puts the sleep in the shell's place, so the process that was started is itself the one
  // that hangs. With one retry, two waits of 300 ms take about 0.6 s, well inside the 2 s bound
  // and shorter than the sleep.
  auto st = settings(program("y", "exec sleep 3"), 300);
  st.retries = 1;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = start_ytdlp_stream("https://youtu.be/t", st, nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "yt-dlp stream failed to start (timeout waiting for header)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(YtdlpStreamTest, GarbageIsAProbeFailure) {
  auto r = start_ytdlp_stream("https://youtu.be/g", settings(program("y", "echo not-audio")), nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix only; the reason that follows it is left open.
  EXPECT_EQ(r.error().rfind("yt stream probe failed: ", 0), 0u) << r.error();
}

TEST_F(YtdlpStreamTest, StalledStreamEndsWithoutBlockingTheReader) {
  const std::string wav = env.write_tone("s.wav", 0.2);
  // The program sends a truncated header-bearing WAV and then hangs.
  const std::string body = "head -c 20000 '" + wav + "'\nexec sleep 5";
  // The 500 ms time-out covers the wait for the header and also sets the stall limit checked
  // below.
  auto r = start_ytdlp_stream("https://youtu.be/s", settings(program("y", body), 500), nullptr, logger());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->source->stall_limit(), 500ms);
  std::vector<float> block(2 * 512);
  // Giving up after 4 s, before the 5 s sleep ends, makes sure that the stall limit ended the
  // stream and not the program's exit.
  const auto until = std::chrono::steady_clock::now() + 4s;
  std::chrono::nanoseconds longest{0};
  while (!r->source->finished() && std::chrono::steady_clock::now() < until) {
    const auto a = std::chrono::steady_clock::now();
    r->source->render(block.data(), 512);
    // The longest single render() call shows whether the reader ever waits for data: a call that
    // sat out the stall would take hundreds of milliseconds.
    longest = std::max(longest, std::chrono::steady_clock::now() - a);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(r->source->finished());
  EXPECT_LT(longest, 50ms);
  // Polled, because the log line may arrive slightly after finished() turns true.
  EXPECT_TRUE(env.run_until([&] { return logged("yt stream stalled: no samples for 500ms, ending playback"); }, 2s));
}

TEST_F(YtdlpStreamTest, FlowingStreamOutlivesTheStartUpTimeOut) {
  // Two seconds of audio written slowly; the time-out of 600 ms must not
  // cut it off once samples flow.
  const std::string wav = env.write_tone("slow.wav", 2.0, 8000, 1);
  // The script pauses for 0.4 s after the first 4000 bytes, which stays below the 600 ms stall
  // limit.
  const std::string body = "dd if='" + wav +
                           "' bs=4000 count=1 2>/dev/null\nsleep 0.4\n"
                           "dd if='" +
                           wav + "' bs=4000 skip=1 2>/dev/null";
  auto r = start_ytdlp_stream("https://youtu.be/f", settings(program("y", body), 600), nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto s = drain(*r->source, 100000, 5s);
  // Two seconds at 8000 Hz are 16000 frames; the bound allows up to 100 of them to be lost.
  EXPECT_GE(s.size() / 2, 15900u);
}

TEST_F(YtdlpStreamTest, ChildRunsAloneAndItsWholeGroupEndsWithTheStream) {
  // The child gets a process group of its own, an empty standard input and
  // none of the engine's other descriptors; when the stream ends, its
  // descendants end with it.
  const std::string wav = env.write_tone("g.wav", 0.5);
  const std::string facts = (env.dir / "facts.txt").string();
  const std::string helper_pid = (env.dir / "helper.pid").string();
  const int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Numbers below 3 are the standard streams, which the child has in any case, so they would prove
  // nothing about inheritance.
  ASSERT_GE(inherited, 3);
  // Fields 1 and 5 of the stat file are the process id and its group, equal when the process leads
  // its own group. Cutting at spaces works because the program name "y" has none. The facts and
  // the helper's id are written before the audio, and the final `wait` keeps the shell alive so
  // that the stream doesn't end by itself.
  const std::string body =
      "read pid pgid rest <<EOF\n$(cut -d' ' -f1,5 /proc/$$/stat)\nEOF\n"
      "{ [ \"$pid\" = \"$pgid\" ] && echo group-own || echo group-shared\n"
      "  readlink /proc/$$/fd/0\n"
      "  [ -e /proc/$$/fd/" +
      std::to_string(inherited) +
      " ] && echo inherited-open || echo inherited-closed\n"
      "} > '" +
      facts +
      "'\n"
      "sleep 30 &\necho $! > '" +
      helper_pid +
      "'\n"
      "head -c 20000 '" +
      wav + "'\nwait";
  auto r = start_ytdlp_stream("https://youtu.be/p", settings(program("y", body)), nullptr, nullptr);
  ::close(inherited);
  ASSERT_TRUE(r.ok()) << r.error();
  std::ifstream f(facts);
  std::vector<std::string> got;
  for (std::string l; std::getline(f, l);) got.push_back(l);
  EXPECT_EQ(got, (std::vector<std::string>{"group-own", "/dev/null", "inherited-closed"}));
  pid_t helper = 0;
  ASSERT_TRUE(env.run_until([&] { return static_cast<bool>(std::ifstream(helper_pid) >> helper); }, 2s));
  // The helper must still be running here, or its end below would say nothing about dropping the
  // stream.
  ASSERT_FALSE(ended(helper));
  r->source.reset();
  // The helper would sleep for 30 s, so an end within 3 s can only come from the stream being
  // dropped.
  EXPECT_TRUE(env.run_until([&] { return ended(helper); }, 3s)) << "the child's descendant outlived the stream";
}

TEST_F(YtdlpStreamTest, CodecOutsideTheAllowListIsRefused) {
  // A WAV file holding GSM 6.10 audio (format tag 0x0031), not among the
  // allowed codecs: the stream must not reach a decoder for it.
  std::string wav;
  // WAV numbers are stored with the low byte first; writing them byte by byte gives the same file
  // on any host.
  auto le16 = [&](unsigned v) {
    wav += char(v & 0xff);
    wav += char((v >> 8) & 0xff);
  };
  auto le32 = [&](unsigned v) {
    le16(v & 0xffff);
    le16(v >> 16);
  };
  // 40 blocks of 65 bytes, 2600 in all. GSM in WAV packs 320 samples into such a block, so 8000 Hz
  // needs 25 blocks a second, which gives the byte rate of 1625 in the header.
  const unsigned data_bytes = 65 * 40;
  wav += "RIFF";
  le32(36 + data_bytes);
  wav += "WAVE";
  wav += "fmt ";
  le32(16);
  le16(0x0031);
  le16(1);
  le32(8000);
  le32(1625);
  le16(65);
  le16(0);
  wav += "data";
  le32(data_bytes);
  // Filler is enough as payload, since the refusal depends on the codec named in the header.
  wav += std::string(data_bytes, '\x55');
  const std::string path = (env.dir / "gsm.wav").string();
  std::ofstream(path, std::ios::binary) << wav;
  auto r = start_ytdlp_stream("https://youtu.be/c", settings(program("y", "cat '" + path + "'")), nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "yt stream decoder init failed: unsupported codec gsm_ms") << r.error();
}

}  // namespace
}  // namespace velmora
