// Writes stalled on a pipe that is held open but never read wait only on
// each other: a flood of them leaves loads, and so track starts, free.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "play_e2e_support.hpp"
#include "support/poll_until.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

std::string pool_json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// Whether a reply (or anything) waits to be read on `c`.
bool pool_reply_waiting(const LineClient& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class StalledWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions o;
    // A small blocking pool (three threads), which fifty writes on it would
    // fill many times over.
    o.set_env["VELMORA_LOAD_THREADS"] = "2";
    o.set_env["VELMORA_SPEECH_THREADS"] = "1";
    engine = std::make_unique<EngineProcess>(o);
    VELMORA_START_ENGINE(*engine);
    dir = engine->dir();
  }
  std::string req(const std::string& line) {
    auto c = LineClient::connect(*engine);
    if (!c) return "<no connection>";
    return c->request(line).value_or("<no reply>");
  }
  std::unique_ptr<EngineProcess> engine;
  fs::path dir;
};

TEST_F(StalledWrites, FiftyRendersAndTapsIntoAnUnreadPipeLeaveAPlayOfANewFileFree) {
  // Two seconds: each render is 384 kB, many times what the pipe holds.
  write_wav(dir / "clip.wav", sine(440.0, 48000, 2.0, 0.5), 48000, 1, 16);
  const fs::path fifo = dir / "stuck.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // open, never read
  ASSERT_GE(reader, 0);
  // A track on a bus, so that every tap and bus tap has frames to write.
  const std::string clip = pool_json_text((dir / "clip.wav").string());
  ASSERT_EQ(req("{\"action\":\"loop\",\"name\":\"bed\",\"file\":" + clip + "}"), "OK: loop 'bed' started");
  ASSERT_EQ(req(R"({"action":"bus_route","name":"bed","sidechain_bus":"flood"})"), "OK: 'bed' routed to bus 'flood'");

  const std::string target = pool_json_text(fifo.string());
  const std::string lines[] = {
      "{\"action\":\"render_mix\",\"plays\":[{\"file\":" + clip + "}],\"to_file\":" + target + "}",
      "{\"action\":\"tap\",\"tap_file\":" + target + "}",
      "{\"action\":\"bus_tap\",\"sidechain_bus\":\"flood\",\"file\":" + target + "}",
  };
  std::vector<LineClient> writers;
  for (int i = 0; i < 50; ++i) {
    auto c = LineClient::connect(*engine);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_line(lines[i % 3]));
    writers.push_back(std::move(*c));
  }
  // The pipe fills (to within a page): the first writes are stuck on it, the
  // rest queue.
  int held = 0;
  ASSERT_TRUE(poll_until([&] { return ::ioctl(reader, FIONREAD, &held) == 0 && held > 65536 - 4096; }, 5s, 5ms))
      << "the pipe holds " << held << " bytes";
  std::this_thread::sleep_for(300ms);

  // A file nothing has loaded yet: its load cannot come from the cache.
  write_wav(dir / "fresh.wav", sine(660.0, 48000, 1.0, 0.5), 48000, 1, 16);
  const std::string fresh = pool_json_text((dir / "fresh.wav").string());
  EXPECT_EQ(req("{\"action\":\"loop\",\"name\":\"probe\",\"file\":" + fresh + "}"), "OK: loop 'probe' started");
  const std::string listed = req(R"({"action":"list"})");
  EXPECT_NE(listed.find("probe"), std::string::npos) << listed;
  // It started while every write still waited on the pipe: none has answered.
  for (std::size_t i = 0; i < writers.size(); ++i) EXPECT_FALSE(pool_reply_waiting(writers[i])) << "writer " << i;

  // A reader that goes away fails the writes, each with its reply.
  ::close(reader);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const auto reply = writers[i].read_line(30s);
    ASSERT_TRUE(reply) << "writer " << i;
    EXPECT_EQ(reply->rfind("Error", 0), 0u) << "writer " << i << ": " << *reply;
  }
}

}  // namespace
}  // namespace velmora::test
