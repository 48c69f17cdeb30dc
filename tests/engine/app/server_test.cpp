// The listener's choices: endpoint, HRIR path, socket mode, the loopback test
// of the TCP warning, and which replies go to the error log.
#include "engine/app/server.hpp"

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::ScopedEnv;
using Text = std::optional<std::string>;
using Kind = ListenEndpoint::Kind;

// Leading blanks are skipped, including the three-byte U+2003 space, and a marker must then open
// the reply with its colon directly attached. "Error:" and "Warning:" match in that exact case
// only, while "AError:" matches in any mix of case, so "aerror:" is logged and "error:" is not.
TEST(ReplyGoesToErrorLog, Table) {
  struct Case {
    const char* reply;
    bool logged;
  } cases[] = {
      {"Error: unknown action 'x'", true},
      {"Warning: something", true},
      {"   Error: with leading blanks", true},
      {"\t\xe2\x80\x83Warning: unicode blank first", true},
      {"AError: odd prefix", true},
      {"aerror: lower", true},
      {"AERROR: upper", true},
      {"aErRoR: mixed", true},
      {"  AError: blanks then", true},
      {"error: lower case word", false},
      {"ERROR: upper case word", false},
      {"warning: lower", false},
      {"Error without colon", false},
      {"Error :spaced", false},
      {"OK: fine", false},
      {"", false},
      {"Errors: plural", false},
      {"AErro: short", false},
      {"x Error: not first", false},
  };
  for (auto& c : cases) EXPECT_EQ(reply_goes_to_error_log(c.reply), c.logged) << "'" << c.reply << "'";
}

// One row of inputs and the endpoint they must give. An absent optional means the setting is not
// given, which differs from an empty string.
struct EndpointCase {
  const char* name;
  Text tcp_env, sock_env;
  Text cfg_tcp, cfg_sock;
  ListenEndpoint expected;
};

// The sources are consulted in the order TCP variable, socket variable, config TCP address, config
// socket, built-in path. The first one present decides both kind and address, even when it is
// empty or padded with blanks. An environment value that is not valid UTF-8 counts as absent, so
// "\xff" for TCP lets "/e.sock" win.
TEST(ChooseListenEndpoint, PrecedenceTable) {
  const Text none;
  const EndpointCase cases[] = {
      {"nothing", none, none, none, none, {Kind::Unix, "/tmp/velmora_engine.sock"}},
      {"tcp env wins over all",
       Text("127.0.0.1:1"),
       Text("/e.sock"),
       Text("127.0.0.1:2"),
       Text("/c.sock"),
       {Kind::Tcp, "127.0.0.1:1"}},
      {"sock env over config", none, Text("/e.sock"), Text("127.0.0.1:2"), Text("/c.sock"), {Kind::Unix, "/e.sock"}},
      {"config tcp over config socket", none, none, Text("127.0.0.1:2"), Text("/c.sock"), {Kind::Tcp, "127.0.0.1:2"}},
      {"config socket", none, none, none, Text("/c.sock"), {Kind::Unix, "/c.sock"}},
      {"empty tcp env still selects tcp", Text(""), Text("/e.sock"), none, Text("/c.sock"), {Kind::Tcp, ""}},
      {"empty sock env still selects unix", none, Text(""), Text("127.0.0.1:2"), none, {Kind::Unix, ""}},
      {"values are not trimmed", Text(" 127.0.0.1:1 "), none, none, none, {Kind::Tcp, " 127.0.0.1:1 "}},
      {"invalid UTF-8 tcp env is unset", Text("\xff"), Text("/e.sock"), none, none, {Kind::Unix, "/e.sock"}},
      {"invalid UTF-8 sock env is unset", none, Text("/\xff"), none, Text("/c.sock"), {Kind::Unix, "/c.sock"}},
  };
  for (const auto& c : cases) {
    // Both variables are named in every row, so that a value inherited from the shell running the
    // tests cannot decide a result.
    ScopedEnv env{{"VELMORA_ENGINE_TCP_ADDR", c.tcp_env}, {"VELMORA_ENGINE_SOCK", c.sock_env}};
    EngineConfig cfg;
    cfg.tcp_addr = c.cfg_tcp;
    cfg.socket = c.cfg_sock;
    EXPECT_EQ(choose_listen_endpoint(cfg), c.expected) << c.name;
  }
}

// An empty variable still beats the config and yields an empty path; only an unset or non-UTF-8
// one lets "cfg.bin" through.
TEST(ChooseHrtfPath, EnvThenConfigThenDefault) {
  struct Case {
    Text env, cfg;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "assets/hrtf/IRC_1002_C.bin"},
      {std::nullopt, Text("cfg.bin"), "cfg.bin"},
      {Text("env.bin"), Text("cfg.bin"), "env.bin"},
      {Text(""), Text("cfg.bin"), ""},
      {Text("\xff"), Text("cfg.bin"), "cfg.bin"},
  };
  for (auto& c : cases) {
    ScopedEnv env{{"VELMORA_HRTF_PATH", c.env}};
    EngineConfig cfg;
    cfg.hrtf_path = c.cfg;
    EXPECT_EQ(choose_hrtf_path(cfg), c.expected);
  }
}

// Modes are read as octal, so "666", "0666" and "0o640" are accepted, up to 0777. "0888" has
// digits outside octal, "1777" is above the range, and "00666", a sign or a leading blank are
// refused too. A refused value gives 0600 with a warning.
TEST(ChooseSocketMode, Table) {
  struct Case {
    Text env, cfg;
    mode_t mode;
    bool warns;
  } cases[] = {
      {std::nullopt, std::nullopt, 0600, false},     {Text("0666"), std::nullopt, 0666, false},
      {Text("666"), std::nullopt, 0666, false},      {Text("0660"), Text("0644"), 0660, false},
      {std::nullopt, Text("0644"), 0644, false},     {Text("0600"), std::nullopt, 0600, false},
      {Text("0"), std::nullopt, 0, false},           {Text("0777"), std::nullopt, 0777, false},
      {Text("0o640"), std::nullopt, 0640, false},    {Text(""), Text("0666"), 0600, true},
      {Text("rw-rw-rw-"), std::nullopt, 0600, true}, {Text("0888"), std::nullopt, 0600, true},
      {Text("1777"), std::nullopt, 0600, true},      {Text("00666"), std::nullopt, 0600, true},
      {Text(" 0666"), std::nullopt, 0600, true},     {Text("-1"), std::nullopt, 0600, true},
      {std::nullopt, Text("abc"), 0600, true},
  };
  for (auto& c : cases) {
    ScopedEnv env{{"VELMORA_SOCKET_MODE", c.env}};
    EngineConfig cfg;
    cfg.socket_mode = c.cfg;
    std::string warning;
    EXPECT_EQ(choose_socket_mode(cfg, &warning), c.mode)
        << c.env.value_or("<unset>") << " / " << c.cfg.value_or("<unset>");
    if (c.warns) {
      // The warning quotes the source that was chosen. With an empty variable and config "0666" it
      // names '' and the mode is 0600, since a bad variable does not fall through to the config.
      std::string bad = c.env ? *c.env : *c.cfg;
      EXPECT_EQ(warning, "Warning: invalid socket mode '" + bad + "'; using 0600");
    } else {
      EXPECT_EQ(warning, "");
    }
  }
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:7000", true},  {"127.1.2.3:1", true},        {"localhost:7000", true}, {"[::1]:7000", true},
      {"0.0.0.0:7000", false},   {"192.168.1.20:7000", false}, {"10.0.0.1:80", false},   {"[::]:7000", false},
      {"example.com:80", false}, {"128.0.0.1:80", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_loopback_host(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace velmora
