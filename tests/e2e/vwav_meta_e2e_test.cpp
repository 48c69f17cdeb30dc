// vwav_meta through the real engine program and its socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_engine.hpp"

namespace {

namespace fs = std::filesystem;

class Engine {
 public:
  Engine() : spawned_("/tmp/velmora_e2e_tracks_XXXXXX") {}
  ~Engine() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready(std::string* output) { return spawned_.wait_socket(output) && connect(); }
  std::string request(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "<write failed>";
    std::string reply;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, spawned_.socket().c_str(), sizeof a.sun_path - 1);
    for (int i = 0; i < 100; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  velmora::test::SocketEngine spawned_;
  int fd_ = -1;
};

TEST(VwavMetaEndToEnd, RepliesThroughTheSocket) {
  Engine engine;
  std::string output;
  if (!engine.ready(&output)) {
    if (output.find("default output device") != std::string::npos)
      GTEST_SKIP() << "no audio output for the engine (run through scripts/test.sh): " << output;
    FAIL() << "engine did not start: " << output;
  }
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"action":"vwav_meta"})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":""})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":"door"})", "Error: track 'door' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.request(c.request), c.reply) << c.request;
}

}  // namespace
