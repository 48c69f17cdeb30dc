// The example scripts in examples/, each run whole against a real engine
// through the real client. A script stops at the first error or warning
// reply; the test also checks the replies that show each script did its job.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

struct ScriptRun {
  int status = -1;
  std::string out;
};

// bash SCRIPT with the engine's socket, the client and a scratch folder in
// its environment; standard output and error go to one file.
ScriptRun run_example(const std::string& script, const EngineProcess& engine, const TempDir& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("VELMORA_", 0) == 0 || kv.rfind("EXAMPLE_DIR=", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("VELMORA_ENGINE_SOCK=" + engine.socket_path().string());
  env.push_back(std::string("VELMORA_CLI=") + VELMORA_CLI_BIN);
  env.push_back("EXAMPLE_DIR=" + (scratch.path() / "work").string());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string path = (fs::path(VELMORA_SOURCE_DIR) / "examples" / script).string();
  const std::string out_file = (scratch.path() / "out.txt").string();
  std::string bash = "bash";
  std::vector<char*> argv = {bash.data(), const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ScriptRun run;
  if (posix_spawnp(&pid, "bash", &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = read_file(out_file);
  return run;
}

struct Example {
  const char* script;
  std::vector<std::string> shows;  // reply texts the run must print
};

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, RunsWholeAgainstTheEngine) {
  const Example& ex = GetParam();
  EngineProcess engine;
  VELMORA_START_ENGINE(engine);
  TempDir scratch("velmora-example");
  const ScriptRun run = run_example(ex.script, engine, scratch);
  EXPECT_EQ(run.status, 0) << run.out << engine.describe();
  for (const auto& text : ex.shows) EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  // Nothing the script started plays on for long: what it does not stop
  // itself ends on its own (an outro, a one-shot).
  auto client = LineClient::connect(engine);
  ASSERT_TRUE(client.has_value()) << engine.describe();
  std::string listed;
  for (int i = 0; i < 100 && listed != "No tracks"; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    listed = client->request(R"({"action":"list"})", 5s).value_or("<no reply>");
  }
  EXPECT_EQ(listed, "No tracks") << "left playing after the script:\n" << run.out;
}

const std::vector<std::string> kExampleScripts = {"footsteps.sh", "music_ducking.sh", "door_scene.sh"};

// Every script in examples/ (common.sh is their shared part) runs here.
TEST(ExampleScripts, EveryScriptInTheFolderIsRun) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(fs::path(VELMORA_SOURCE_DIR) / "examples"))
    if (e.path().extension() == ".sh" && e.path().filename() != "common.sh") found.push_back(e.path().filename());
  std::sort(found.begin(), found.end());
  std::vector<std::string> run = kExampleScripts;
  std::sort(run.begin(), run.end());
  EXPECT_EQ(found, run);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Examples,
    ::testing::Values(
        Example{"footsteps.sh",
                {"OK: bus 'hall' effect 'reverb' added", "OK: 'steps' routed to bus 'hall'", "(single grouped track)",
                 "OK: stopped 1 track(s)"}},
        // After the stop the outro has taken the name over.
        Example{"music_ducking.sh",
                {"OK: music 'song' starting intro then main (outro armed)", "OK: 'song' ducked by 'voice'",
                 "OK: input 'clip' stopped (wrote 1.00s", "OK: 'voice' now sends to 'voice'", "song: file=outro.wav"}},
        Example{"door_scene.sh",
                {"OK: object 'door' option 'open' executed (4 commands)", "house (state=", "track(s) for object 'door'",
                 "OK: object 'door' option 'close' executed (1 commands)", "OK: scene 'house' stopped"}}),
    [](const ::testing::TestParamInfo<Example>& info) {
      std::string n = info.param.script;
      return n.substr(0, n.find('.'));
    });

}  // namespace
}  // namespace velmora::test
