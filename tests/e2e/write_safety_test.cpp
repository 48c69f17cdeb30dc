// Where the engine writes and what it answers, tried as a careless or
// hostile local user would: pipes nobody reads, directories and sockets as
// targets, links planted by another user, a full disk, HTTP reaching the TCP
// listener, control characters in names, a forged socket at the client's
// default path. Every case goes through the real socket.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/midi/midi_fixtures.hpp"
#include "play_e2e_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUid = 54321;

std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Temporary files a writer left (".<name>.<pid>.<n>.<hex>.tmp").
std::size_t leftovers_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A socket file bound at `path` (nobody accepts on it).
int bound_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) return -1;
  return fd;
}

class WriteSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<EngineProcess>(options());
    VELMORA_START_ENGINE(*engine);
    dir = engine->dir();
    write_wav(dir / "clip.wav", sine(440.0, 48000, 0.5, 0.5), 48000, 1, 16);  // mono, half a second
  }
  virtual EngineOptions options() { return {}; }

  std::string req(const std::string& line, Millis deadline = 10s) {
    auto c = LineClient::connect(*engine);
    if (!c) return "<no connection>";
    return c->request(line).value_or("<no reply>");
  }

  // Each writer of a whole file, aimed at `target`.
  std::vector<std::pair<std::string, std::string>> writers(const std::string& target) {
    const std::string clip = q((dir / "clip.wav").string());
    return {
        {"render", "{\"action\":\"render_mix\",\"plays\":[{\"file\":" + clip + "}],\"to_file\":" + q(target) + "}"},
        {"save_preset", "{\"action\":\"save_preset\",\"file\":" + q(target) + "}"},
        {"tap", "{\"action\":\"tap\",\"tap_file\":" + q(target) + ",\"tap_frames\":4800}"},
        {"gain_manifest", "{\"action\":\"gain_manifest\",\"file\":" + clip + ",\"to_file\":" + q(target) + "}"},
    };
  }

  std::unique_ptr<EngineProcess> engine;
  fs::path dir;
};

TEST_F(WriteSafety, APipeWithoutReaderADirectoryAndASocketAreRefusedAtOnce) {
  const fs::path fifo = dir / "pipe.wav", folder = dir / "folder.wav", sock = dir / "sock.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const int sfd = bound_socket(sock);
  ASSERT_GE(sfd, 0);
  const std::pair<fs::path, std::string> targets[] = {
      {fifo, "' has no reader"}, {folder, "' is not a file"}, {sock, "' is not a file"}};
  for (const auto& [target, tail] : targets) {
    for (const auto& [writer, line] : writers(target.string())) {
      const auto t0 = Clock::now();
      EXPECT_EQ(req(line), "Error: '" + target.string() + tail) << writer;
      EXPECT_LT(Clock::now() - t0, 1s) << writer << " on " << target;
    }
  }
  ::close(sfd);
  // Forty more than the blocking pool has threads: none of them is stuck.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(req(writers(fifo.string())[1].second), "Error: '" + fifo.string() + "' has no reader");
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"nobody\"}"), "Error: 'nobody' not found");
}

TEST_F(WriteSafety, APipeThatIsReadTakesTheFileAndALogOnAStuckPipeCostsNothing) {
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (got.size() >= 44 + 4 * 24000) break;
      if (n <= 0) std::this_thread::sleep_for(5ms);
    }
  });
  const std::string clip = q((dir / "clip.wav").string());
  EXPECT_EQ(req("{\"action\":\"render_mix\",\"plays\":[{\"file\":" + clip + "}],\"to_file\":" + q(fifo.string()) +
                ",\"bit_depth\":16}"),
            "OK: rendered 1 track(s) to '" + fifo.string() + "' (sr=48000, bit_depth=16)");
  drain.join();
  EXPECT_EQ(got.size(), 44u + 4 * 24000);  // half a second of 16-bit stereo
  EXPECT_EQ(got.substr(0, 4), "RIFF");
  EXPECT_TRUE(fs::is_fifo(fifo));
  // A log whose pipe is held open but never read: the requests go on.
  ASSERT_EQ(req("{\"action\":\"debug_on\",\"file\":" + q(fifo.string()) + "}").rfind("OK", 0), 0u);
  // Long enough lines to fill the pipe many times over.
  const std::string name(4000, 'n');
  const auto t0 = Clock::now();
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(req("{\"action\":\"stop\",\"name\":\"" + name + "\"}"), "Error: '" + name + "' not found");
  EXPECT_LT(Clock::now() - t0, 10s);
  ::close(reader);
}

TEST_F(WriteSafety, ALinkOfAnotherUserIsRefusedAndItsTargetUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user (lchown)";
  const fs::path victim = dir / "root-only.txt";
  write_text(victim, "secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const fs::path planted = dir / "planted.wav";
  fs::create_symlink(victim, planted);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUid, kOtherUid), 0);
  for (const auto& [writer, line] : writers(planted.string())) {
    EXPECT_EQ(req(line), "Error: '" + planted.string() + "' is a link owned by another user") << writer;
    EXPECT_EQ(read_file(victim), "secret") << writer;
  }
  // A log refuses the link too, when it is switched on.
  EXPECT_EQ(req("{\"action\":\"debug_on\",\"file\":" + q(planted.string()) + "}"),
            "Error: '" + planted.string() + "' is a link owned by another user");
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"x\"}"), "Error: 'x' not found");
  EXPECT_EQ(read_file(victim), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_symlink(planted));
  // The engine's own link is followed: the file it names is replaced.
  const fs::path own = dir / "own.json", real = dir / "real.json";
  write_text(real, "old");
  fs::create_symlink(real, own);
  EXPECT_EQ(req(writers(own.string())[1].second), "OK: preset saved to '" + own.string() + "'");
  EXPECT_TRUE(fs::is_symlink(own));
  EXPECT_NE(read_file(real), "old");
  EXPECT_EQ(leftovers_in(dir), 0u);
}

void put_walk_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A VBANK archive of one sound (enough to list its path).
std::vector<std::uint8_t> walk_test_bank() {
  std::vector<std::uint8_t> b = {'V', 'B', 'A', 'N', 'K', 1, 0, 0, 0};
  auto put = [&](std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(1, 4);
  put(21, 8);
  const std::string id = "one";
  put(id.size(), 4);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(1);
  put(0, 8);
  put(0, 8);
  put(0, 4);
  put(0, 2);
  return b;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Another user's folder holds a link to a folder only root may enter: every
// writer walks the target's folders, refuses the link on the way and
// changes nothing behind it.
TEST_F(WriteSafety, ALinkOfAnotherUserOnTheWayIsRefusedByEveryWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder and a link to another user (chown)";
  const fs::path secret = dir / "secret", other = dir / "other", link = other / "sub";
  fs::create_directory(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const fs::path victim = secret / "victim.wav";
  write_text(victim, "secret");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  fs::create_directory(other);
  ASSERT_EQ(::chown(other.c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
  fs::create_symlink(secret, link);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUid, kOtherUid), 0);

  const std::string target = (link / "victim.wav").string();
  const std::string refusal = "'" + link.string() + "' is a link owned by another user";
  const std::string clip = q((dir / "clip.wav").string());
  put_walk_bytes(dir / "font.sf2", midi_test::sine_sf2());
  put_walk_bytes(dir / "song.mid", midi_test::smf(0, 480, {midi_test::Events().on(0, 0, 69, 100).off(240, 0, 69).end()}));
  put_walk_bytes(dir / "one.vbank", walk_test_bank());
  ASSERT_EQ(req("{\"action\":\"load_bank\",\"file\":" + q((dir / "one.vbank").string()) + "}").rfind("OK", 0), 0u);
  ASSERT_EQ(req("{\"action\":\"bus_gain\",\"sidechain_bus\":\"walk\",\"volume\":1}").rfind("OK", 0), 0u);

  struct Case {
    std::string writer, line, reply;
  };
  const std::string error = "Error: " + refusal;
  std::vector<Case> cases;
  for (const auto& [writer, line] : writers(target)) cases.push_back({writer, line, error});
  const std::vector<Case> more = {
      {"stems", "{\"action\":\"render\",\"plays\":[{\"file\":" + clip + "}],\"stems_dir\":" + q(link.string()) + "}",
       error},
      {"bus_tap", "{\"action\":\"bus_tap\",\"sidechain_bus\":\"walk\",\"tap_frames\":4800,\"file\":" + q(target) + "}",
       error},
      {"midi export",
       "{\"action\":\"midi\",\"name\":\"m\",\"file\":" + q((dir / "song.mid").string()) + ",\"soundfont\":" +
           q((dir / "font.sf2").string()) + ",\"midi_render_export\":" + q(target) + "}",
       "Warning: started 'm'; export to '" + target + "' failed: " + refusal},
      {"dump_bank_paths", "{\"action\":\"dump_bank_paths\",\"file\":" + q(target) + "}", error},
      {"input_start", "{\"action\":\"input_start\",\"name\":\"rec\",\"file\":" + q(target) + "}", error},
      {"debug_on", "{\"action\":\"debug_on\",\"file\":" + q(target) + "}", error},
      {"error_log_on", "{\"action\":\"error_log_on\",\"file\":" + q(target) + "}", error},
      {"tap_playback", "{\"action\":\"tap_playback\",\"tap_file\":" + q(target) + "}", error},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    EXPECT_EQ(req(c.line), c.reply) << c.writer;
    EXPECT_TRUE(read_file(victim) == "secret") << c.writer << ": the file behind the link was written";
    EXPECT_EQ(stat_of(victim).st_mode & 07777, 0600u) << c.writer;
    EXPECT_EQ(entries_in(secret), 1u) << c.writer << ": something was created behind the link";
  }
  // The logs stayed off: requests leave nothing behind the link either.
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"x\"}"), "Error: 'x' not found");
  EXPECT_EQ(read_file(victim), "secret");
  EXPECT_EQ(entries_in(secret), 1u);

  // A link of the engine's own user on the way is followed, and the file
  // behind it replaced.
  const fs::path own = dir / "own";
  fs::create_symlink(secret, own);
  EXPECT_EQ(req("{\"action\":\"save_preset\",\"file\":" + q((own / "victim.wav").string()) + "}"),
            "OK: preset saved to '" + (own / "victim.wav").string() + "'");
  EXPECT_NE(read_file(victim), "secret");
  EXPECT_EQ(leftovers_in(secret), 0u);
}

// An existing log that another user made: refused where others could read
// it or planted it in a shared sticky folder; a group's log in its own
// folder is used.
TEST_F(WriteSafety, ALogFileOfAnotherUserIsRefusedWhereOthersCouldReadOrPlantIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a log file to another user (chown)";
  const fs::path sticky = dir / "shared-tmp", plain = dir / "team";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_directory(plain);
  ASSERT_EQ(::chmod(plain.c_str(), 0755), 0);
  struct Case {
    fs::path log;
    uid_t owner;
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {
      {sticky / "debug.log", kOtherUid, 0666, true},  // the planted default
      {sticky / "quiet.log", kOtherUid, 0600, true},  // planted, even closed
      {plain / "open.log", kOtherUid, 0644, true},    // others may read it
      {plain / "group.log", kOtherUid, 0660, false},  // a group's shared log
      {sticky / "root.log", 0, 0644, false},          // root's own
  };
  for (const Case& c : cases) {
    write_text(c.log, "");
    ASSERT_EQ(::chown(c.log.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.log.c_str(), c.mode), 0);
    for (const char* action : {"debug_on", "error_log_on"}) {
      const std::string reply = req(std::string("{\"action\":\"") + action + "\",\"file\":" + q(c.log.string()) + "}");
      if (c.refused) {
        EXPECT_EQ(reply, "Error: log file '" + c.log.string() + "' belongs to another user") << action << " " << c.log;
      } else {
        EXPECT_EQ(reply.rfind("OK: ", 0), 0u) << action << " " << c.log << ": " << reply;
      }
    }
    req("{\"action\":\"stop\",\"name\":\"word for word\"}");
    if (c.refused) EXPECT_EQ(read_file(c.log), "") << c.log;
    else EXPECT_NE(read_file(c.log).find("word for word"), std::string::npos) << c.log;
    req("{\"action\":\"debug_off\"}");
    req("{\"action\":\"error_log_off\"}");
  }
}

// Targets that take nothing are answered while the request is handled.
TEST_F(WriteSafety, LogsRecordingsAndThePlaybackTapCheckTheirTargetAtOnce) {
  const fs::path fifo = dir / "pipe", folder = dir / "folder", sock = dir / "sock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  const int sfd = bound_socket(sock);
  ASSERT_GE(sfd, 0);
  const std::pair<fs::path, std::string> refused[] = {
      {fifo, "' has no reader"}, {folder, "' is not a file"}, {sock, "' is not a file"}};
  for (const auto& [target, tail] : refused) {
    const std::string t = q(target.string()), expected = "Error: '" + target.string() + tail;
    EXPECT_EQ(req("{\"action\":\"debug_on\",\"file\":" + t + "}"), expected);
    EXPECT_EQ(req("{\"action\":\"error_log_on\",\"file\":" + t + "}"), expected);
    const std::string started = req("{\"action\":\"input_start\",\"name\":\"r\",\"file\":" + t + "}");
    if (started.find("input device") == std::string::npos) {
      EXPECT_EQ(started, expected);
    }
    EXPECT_EQ(req("{\"action\":\"input_list\"}"), "No active input sessions");
    if (target != fifo) {  // a pipe's reader shows only when a tap writes it
      EXPECT_EQ(req("{\"action\":\"tap_playback\",\"tap_file\":" + t + "}"), expected);
    }
  }
  ::close(sfd);
  EXPECT_EQ(req("{\"action\":\"debug_on\",\"file\":\"/dev/full\"}"),
            "Error: cannot write log '/dev/full': No space left on device (os error 28)");
  // A log whose folder is yet to come keeps its answer.
  const std::string later = (dir / "later" / "debug.log").string();
  EXPECT_EQ(req("{\"action\":\"debug_on\",\"file\":" + q(later) + "}"),
            "OK: debug logging enabled, writing to '" + later + "'");
  fs::create_directory(dir / "later");
  req("{\"action\":\"stop\",\"name\":\"after the folder came\"}");
  EXPECT_NE(read_file(later).find("after the folder came"), std::string::npos);
  req("{\"action\":\"debug_off\"}");

  // The playback tap: a folder that is missing is refused; a good target is
  // neither created nor truncated by arming.
  const std::string missing = (dir / "nowhere" / "tap.wav").string();
  EXPECT_EQ(req("{\"action\":\"tap_playback\",\"tap_file\":" + q(missing) + "}"),
            "Error: cannot write the playback tap to '" + missing + "': No such file or directory (os error 2)");
  const fs::path fresh = dir / "fresh.wav", kept = dir / "kept.wav";
  write_text(kept, "old take");
  for (const fs::path& p : {fresh, kept})
    EXPECT_EQ(req("{\"action\":\"tap_playback\",\"tap_file\":" + q(p.string()) + ",\"tap_frames\":10}"),
              "OK: playback tap armed -> " + p.string() + " (10 frames)");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(read_file(kept), "old take");
}

// The debug log on /dev/stdout while standard output is a pipe: the link
// chain ends at a pipe, which is opened as the kernel follows it.
TEST(LogOnStandardOutput, ADebugLogOnDevStdoutReachesThePipe) {
  TempDir tmp("velmora-stdout");
  const fs::path sock = tmp.path() / "engine.sock";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("VELMORA_", 0) != 0) env.emplace_back(*e);
  env.push_back("VELMORA_ENGINE_SOCK=" + sock.string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = VELMORA_ENGINE_BIN;
  std::string workdir = tmp.path().string();
  char* argv[] = {bin.data(), workdir.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, (tmp.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);
  std::string text;
  auto read_until = [&](const std::string& wanted, Millis limit) {
    const auto until = Clock::now() + limit;
    char buf[4096];
    while (text.find(wanted) == std::string::npos && Clock::now() < until) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text.find(wanted) != std::string::npos;
  };
  const bool ready = read_until("velmoraware initialised\n", 20s);
  auto c = ready ? LineClient::connect_unix(sock, 5s) : std::nullopt;
  if (c) {
    EXPECT_EQ(c->request("{\"action\":\"debug_on\",\"file\":\"/dev/stdout\"}").value_or("<no reply>"),
              "OK: debug logging enabled, writing to '/dev/stdout'");
    EXPECT_EQ(c->request("{\"action\":\"stop\",\"name\":\"piped\"}").value_or("<no reply>"), "Error: 'piped' not found");
    EXPECT_TRUE(read_until("Debug logging started, writing to: /dev/stdout\n", 5s)) << text;
    EXPECT_TRUE(read_until("piped", 5s)) << text;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  if (!ready && text.find("audio") != std::string::npos) GTEST_SKIP() << "no audio output: " << text;
  ASSERT_TRUE(ready) << text << read_file(tmp.path() / "stderr.txt");
  ASSERT_TRUE(c) << "no connection";
}

// A small tmpfs, filled up: every whole-file writer fails, keeps the old
// file and leaves no temporary file.
class FullDisk : public WriteSafety {
 protected:
  void TearDown() override {
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  fs::path disk;
  bool mounted = false;
};

TEST_F(FullDisk, EveryWholeFileWriterKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  disk = dir / "disk";
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted = true;
  const fs::path target = disk / "out.wav";
  write_text(target, "the old file");
  {
    // Fill what is left.
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  for (const auto& [writer, line] : writers(target.string())) {
    const std::string reply = req(line);
    EXPECT_EQ(reply.rfind("Error", 0), 0u) << writer << ": " << reply;
    EXPECT_NE(reply.find("No space left on device"), std::string::npos) << writer << ": " << reply;
    EXPECT_EQ(read_file(target), "the old file") << writer;
    EXPECT_EQ(entries_in(disk), 2u) << writer << ": a temporary file was left";  // the target and the filler
  }
}

// The TCP listener: a line of HTTP ends the connection before anything runs.
class TcpWriteSafety : public WriteSafety {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.listen = Listen::Tcp;
    return o;
  }
};

TEST_F(TcpWriteSafety, AnHttpRequestLineInAnyCaseAHostHeaderOrTheHttp2PrefaceClosesTheConnectionUnrun) {
  const fs::path log = dir / "errors.log";
  ASSERT_EQ(req("{\"action\":\"error_log_on\",\"file\":" + q(log.string()) + "}").rfind("OK", 0), 0u);
  const std::string preset = (dir / "ran.json").string();
  const std::string body = "{\"action\":\"save_preset\",\"file\":" + q(preset) + "}\n";
  const std::string posts[] = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n" + body,
      "Host: 127.0.0.1:80\r\n\r\n" + body,
      "GET /index.html?x=1 HTTP/1.0\n" + body,
      "post / http/1.1\r\n\r\n" + body,
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + body,
  };
  for (const auto& text : posts) {
    auto c = LineClient::connect(*engine);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(text));
    EXPECT_TRUE(c->at_eof(5s)) << text;  // closed without a reply
    EXPECT_FALSE(fs::exists(preset)) << text;
  }
  const std::string logged = read_file(log);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = logged.find("HTTP request on the TCP listener", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 5u) << logged;
  // JSON that merely mentions HTTP still runs.
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"GET / HTTP/1.1\"}"), "Error: 'GET / HTTP/1.1' not found");
}

TEST_F(WriteSafety, ControlCharactersInRepliesAreEscaped) {
  auto c = LineClient::connect(*engine);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("{\"action\":\"stop\",\"name\":\"a\\u001b[2J\\r\\u0000\\tb\\u007f\\u009b\"}\n"));
  auto line = c->read_line(5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Error: 'a\\u001b[2J\\u000d\\u0000\\u0009b\\u007f\\u009b' not found");
}

TEST_F(WriteSafety, LogsAreCreatedWithTheSocketsMode) {
  const fs::path debug = dir / "debug.log";
  ASSERT_EQ(req("{\"action\":\"debug_on\",\"file\":" + q(debug.string()) + "}").rfind("OK", 0), 0u);
  req("{\"action\":\"stop\",\"name\":\"x\"}");
  struct stat st {};
  ASSERT_EQ(::stat(debug.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class SharedSocketLogs : public WriteSafety {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_SOCKET_MODE"] = "0660";
    o.umask = 022;
    return o;
  }
};

TEST_F(SharedSocketLogs, ALogOfASharedSocketIsReadableByItsGroup) {
  const fs::path error = dir / "error.log";
  ASSERT_EQ(req("{\"action\":\"error_log_on\",\"file\":" + q(error.string()) + "}").rfind("OK", 0), 0u);
  req("{\"action\":\"stop\",\"name\":\"x\"}");
  struct stat st {};
  ASSERT_EQ(::stat(error.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A recording killed outright still plays: its header is kept up to date.
TEST_F(WriteSafety, ARecordingKilledWithSigkillIsReadable) {
  const fs::path wav = dir / "rec.wav";
  const std::string started = req("{\"action\":\"input_start\",\"name\":\"r\",\"file\":" + q(wav.string()) + "}");
  if (started.rfind("OK", 0) != 0) GTEST_SKIP() << "no input device: " << started;
  std::this_thread::sleep_for(4s);
  ::kill(engine->pid(), SIGKILL);
  engine->kill_and_reap();
  const std::string f = read_file(wav);
  ASSERT_GE(f.size(), 44u);
  auto le32 = [&f](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(f[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + 3])) << 24;
  };
  const std::size_t data_at = f.find("data");
  ASSERT_NE(data_at, std::string::npos);
  const std::uint32_t data = le32(data_at + 4);
  // The header names a good part of what was recorded, and no more than
  // the file holds.
  auto w = read_wav(wav);
  ASSERT_TRUE(w);
  const std::uint32_t second = static_cast<std::uint32_t>(w->sample_rate * w->channels * w->bits / 8);
  EXPECT_GE(data, second / 4);
  EXPECT_LE(data_at + 8 + data, f.size());
  EXPECT_EQ(le32(4), data_at + data);  // RIFF size: everything after it
}

// The client refuses a socket at its default path that another user owns,
// before it writes a byte. Run in a private mount namespace with its own
// /tmp, so no real engine's socket is disturbed.
TEST(ClientSocketOwner, ASocketOfAnotherUserAtTheDefaultPathIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp and a socket of another uid";
  // Opened before the private /tmp hides it: the build may live under /tmp.
  const int cli_bin = ::open(VELMORA_CLI_BIN, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cli_bin, 0) << VELMORA_CLI_BIN;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    // A sanitizer build's options name files (reports, suppressions) that
    // may lie under the /tmp just hidden, and the runtime stops when it cannot
    // open them: the client runs with the runtime's defaults.
    for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) ::unsetenv(var);
    const int sfd = bound_socket("/tmp/velmora_engine.sock");
    if (sfd < 0 || ::chown("/tmp/velmora_engine.sock", kOtherUid, kOtherUid) != 0) ::_exit(78);
    const pid_t cli = ::fork();
    if (cli == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::unsetenv("VELMORA_ENGINE_SOCK");
      ::unsetenv("VELMORA_ENGINE_TCP_ADDR");
      char arg0[] = "velmora_cli", arg1[] = "status";
      char* argv[] = {arg0, arg1, nullptr};
      ::fexecve(cli_bin, argv, environ);
      ::_exit(79);
    }
    int status = 0;
    ::waitpid(cli, &status, 0);
    // Whatever reached the forged engine: nothing may have.
    ::fcntl(sfd, F_SETFL, O_NONBLOCK);
    const int conn = ::accept(sfd, nullptr, nullptr);
    char byte;
    const bool wrote = conn >= 0 && ::recv(conn, &byte, 1, MSG_DONTWAIT) == 1;
    ::_exit(wrote ? 80 : (WIFEXITED(status) ? WEXITSTATUS(status) : 81));
  }
  ::close(out[1]);
  ::close(cli_bin);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_NE(WEXITSTATUS(status), 80) << "the client wrote to the forged socket";
  EXPECT_NE(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("socket '/tmp/velmora_engine.sock' is owned by uid 54321, not by you"), std::string::npos)
      << "exit status " << WEXITSTATUS(status) << ": " << text;
}

}  // namespace
}  // namespace velmora::test
