// vwav_meta through the real engine program and its socket.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/line_client.hpp"
#include "support/socket_engine.hpp"

namespace {

namespace fs = std::filesystem;

// Holds one spawned engine and one connection to it; request() dereferences client_ unchecked, so
// ready() must have returned true first.
class Engine {
 public:
  Engine() : spawned_("velmora-e2e-tracks") {}
  bool ready(std::string* output) {
    if (!spawned_.wait_socket(output)) return false;
    client_ = velmora::test::LineClient::connect_unix(spawned_.socket(), std::chrono::seconds(2));
    return client_.has_value();
  }
  // A missing reply becomes a text that matches no expected reply, so it shows up as an ordinary
  // mismatch.
  std::string request(const std::string& line) { return client_->request(line).value_or("<no reply>"); }

 private:
  velmora::test::SocketEngine spawned_;
  // Declared after spawned_, so it is destroyed before it.
  std::optional<velmora::test::LineClient> client_;
};

TEST(VwavMetaEndToEnd, RepliesThroughTheSocket) {
  Engine engine;
  std::string output;
  if (!engine.ready(&output)) {
    // Both macros return from the test, so no request runs without a connection.
    if (output.find("default output device") != std::string::npos)
      GTEST_SKIP() << "no audio output for the engine (run through scripts/test.sh): " << output;
    FAIL() << "engine did not start: " << output;
  }
  struct Case {
    const char* request;
    const char* reply;
  };
  // An absent and an empty name must answer alike; 'door' passes that check and fails as an
  // unknown track.
  const Case cases[] = {
      {R"({"action":"vwav_meta"})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":""})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":"door"})", "Error: track 'door' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.request(c.request), c.reply) << c.request;
}

}  // namespace
