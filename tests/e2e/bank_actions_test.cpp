// Bank and VWAV actions through the engine's socket.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/loading/audio_fixtures.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "support/workdir_engine.hpp"

extern char** environ;

namespace velmora {
namespace {

using velmora::test::TempDir;
using velmora::testing::write_bytes;

// The engine program in its own working directory, listening on a private
// socket; stopped (by its pid) when the fixture ends. The test's own
// VELMORA_* variables pass through, except the endpoint ones.
class BankEngine : public velmora::test::WorkdirEngine {
 public:
  // Entries of extra_env have the form NAME=value and are handed on to the base class, which does
  // the starting and stopping.
  explicit BankEngine(const std::filesystem::path& workdir, std::vector<std::string> extra_env = {})
      : WorkdirEngine(workdir, std::move(extra_env), velmora::test::OuterVelmoraEnv::KeepAllButEndpoint, 200) {}
};

// Builds the smallest bank image with the given ids, as a header followed by one entry per id and
// no sound data. The byte at index 5 is the version, which a test below changes to 2. An entry
// takes 27 bytes plus its id, so "one" takes 30.
std::vector<std::uint8_t> tiny_bank(const std::vector<std::string>& ids) {
  std::vector<std::uint8_t> b = {'V', 'B', 'A', 'N', 'K', 1, 0, 0, 0};
  // Appends the low w bytes of v, lowest first: put(21, 8) gives 0x15 and then seven zero bytes. w
  // must not exceed 8, or the shift would reach the width of v.
  auto put = [&](std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(ids.size(), 4);
  // 21 is the size of everything before the first entry: 9 bytes of magic and version, 4 of count
  // and 8 for this field. It has to change if the header grows.
  put(21, 8);
  for (const auto& id : ids) {
    put(id.size(), 4);
    b.insert(b.end(), id.begin(), id.end());
    b.push_back(1);
    put(0, 8);
    put(0, 8);
    put(0, 4);
    put(0, 2);
  }
  return b;
}

// The test framework builds a new fixture object for each test, so each has its own TempDir and no
// bank file carries over.
class BankActions : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(BankActions, LoadListReloadUnloadAndDump) {
  const std::string a = (dir / "a.vbank").string(), b = (dir / "banks/b.VBANK").string();
  std::filesystem::create_directories(dir.path() / "banks");
  // "one" and "ONE" differ only in case and count as one sound, which is why the listings below
  // show 2 sounds for three entries.
  write_bytes(a, tiny_bank({"one", "ONE", "two"}));
  write_bytes(b, tiny_bank({"x"}));
  // Two bytes can't hold a header, so loading the directory succeeds for b and fails for this
  // file.
  write_bytes((dir / "banks/broken.vbank").string(), {'n', 'o'});
  BankEngine engine(dir.path());
  ASSERT_TRUE(engine.connected());

  EXPECT_EQ(engine.request({{"action", "banks"}}), "No banks loaded");
  EXPECT_EQ(engine.request({{"action", "load_bank"}, {"file", a}}), "OK: loaded bank '" + a + "'");
  EXPECT_EQ(engine.request({{"action", "load_bank"}}),
            "Error: failed to load bank '': No such file or directory (os error 2)");
  // Only the start of the reply is compared, leaving the parser's reason for the broken file open.
  const std::string dir_reply = engine.request({{"action", "load_bank"}, {"file", (dir / "banks").string()}});
  EXPECT_EQ(
      dir_reply.rfind("Warning: loaded 1/2 bank(s) from '" + (dir / "banks").string() +
                          "' but failed to load 1: Failed to load '" + (dir / "banks/broken.vbank").string() + "': ",
                      0),
      0u)
      << dir_reply;
  // Banks are listed in load order. The separator is a backslash and an n, two characters, so the
  // reply stays on one line.
  EXPECT_EQ(engine.request({{"action", "list_banks"}}), a + " (2 sounds)\\n" + b + " (1 sounds)");
  // Reloading moves a bank to the end of the list: a, b becomes b, a.
  EXPECT_EQ(engine.request({{"action", "reload_bank"}, {"file", a}}), "OK: reloaded bank '" + a + "'");
  EXPECT_EQ(engine.request({{"action", "banks"}}), b + " (1 sounds)\\n" + a + " (2 sounds)");

  EXPECT_EQ(engine.request({{"action", "dump_bank_paths"}}), "OK: dumped 2 bank path(s) to 'bank_paths.txt'");
  std::ifstream dumped((dir / "bank_paths.txt").string());
  std::string text((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>());
  // Unlike the reply, the file has real line feeds, with none after the last path. It is found in
  // dir because the engine writes the relative name in its working directory.
  EXPECT_EQ(text, b + "\n" + a);

  // Only b lies under banks, so a stays loaded.
  EXPECT_EQ(engine.request({{"action", "unload_banks"}, {"file", (dir / "banks").string()}}),
            "OK: unloaded 1 bank from '" + (dir / "banks").string() + "'");
  // a is still loaded, so this adds a second copy; the next unload removes both, and the one after
  // it finds nothing.
  EXPECT_EQ(engine.request({{"action", "load_bank"}, {"file", a}}), "OK: loaded bank '" + a + "'");
  EXPECT_EQ(engine.request({{"action", "unload_bank"}, {"file", a}}), "OK: unloaded 2 banks from '" + a + "'");
  EXPECT_EQ(engine.request({{"action", "unload_bank"}, {"file", a}}),
            "Error: failed to unload '" + a + "': Bank '" + a + "' is not loaded");
  EXPECT_EQ(engine.request({{"action", "dump_bank_paths"}}), "No banks loaded");

  // A path holding a NUL byte is refused whole, never cut at the NUL.
  const std::string nul = a + std::string(1, '\0') + "x";
  // The part before the NUL names an existing, valid bank, so a path cut there would load it; the
  // empty listing at the end rules that out.
  const std::string nul_reply = engine.request({{"action", "load_bank"}, {"file", nul}});
  EXPECT_NE(nul_reply.find("Invalid argument (os error 22)"), std::string::npos) << nul_reply;
  EXPECT_EQ(nul_reply.rfind("Error: failed to load bank '", 0), 0u) << nul_reply;
  EXPECT_EQ(engine.request({{"action", "banks"}}), "No banks loaded");
}

TEST_F(BankActions, EncipheredBankWithoutKeyIsRefusedAndTheKeyIsNeverEchoed) {
  const std::string enc = (dir / "enc.vbank").string();
  auto img = tiny_bank({"s"});
  // Marks the bank as enciphered through the version byte alone. The entry table stays plain, and
  // the bank still loads and lists one sound once a key is set.
  img[5] = 2;
  write_bytes(enc, img);
  {
    // The variable is set explicitly because a value in the test's own environment would otherwise
    // pass through to the engine.
    BankEngine engine(dir.path(), {"VELMORA_BANK_KEY="});
    ASSERT_TRUE(engine.connected());
    EXPECT_EQ(engine.request({{"action", "load_bank"}, {"file", enc}}),
              "Error: failed to load bank '" + enc + "': Bank '" + enc +
                  "' is encrypted; set VELMORA_BANK_KEY or configure BUILTIN_BANK_KEY");
  }
  const std::string key = "TopSecretKey42";
  const std::string log = (dir / "debug.log").string();
  {
    // The inner scope stops the engine before its log and output files are read below.
    BankEngine engine(dir.path(), {"VELMORA_BANK_KEY=" + key});
    ASSERT_TRUE(engine.connected());
    // Debug logging must be on before the load, or the parse_bank line expected below would not be
    // written.
    EXPECT_EQ(engine.request({{"action", "debug_on"}, {"file", log}}).rfind("OK: ", 0), 0u);
    const std::string reply = engine.request({{"action", "load_bank"}, {"file", enc}});
    EXPECT_EQ(reply, "OK: loaded bank '" + enc + "'");
    EXPECT_EQ(engine.request({{"action", "banks"}}), enc + " (1 sounds)");
  }
  for (const auto& f : {log, (dir / "engine.out").string(), (dir / "engine.err").string()}) {
    std::ifstream in(f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(key), std::string::npos) << f;
    if (f == log) {
      // Shows that the log did record the load, so the missing key there isn't just due to an
      // empty log.
      EXPECT_NE(text.find("parse_bank: version=2, num_sounds=1"), std::string::npos) << text;
    }
  }
}

TEST_F(BankActions, VwavInfo) {
  const auto payload = velmora::testing::ogg_opus_stream(1, 0, velmora::testing::opus_packets(1, 3));
  const std::string v = (dir / "clip.vwav").string();
  write_bytes(v, build_vwav_image(payload, R"({"bpm": 120, "tags": ["a"]})", {3, 1}));
  BankEngine engine(dir.path());
  ASSERT_TRUE(engine.connected());
  EXPECT_EQ(engine.request({{"action", "vwav_info"}}), "Error: vwav_info requires a file");
  const std::string reply = engine.request({{"action", "vwav_info"}, {"file", v}});
  // meta_len counts the 27 bytes of JSON as stored, while meta is printed from the parsed fields:
  // absent ones appear as null and 120 becomes 120.0.
  EXPECT_EQ(reply, "VWAV " + v + " v3 codec=Opus payload_len=" + std::to_string(payload.size()) +
                       " meta_len=27 meta={\\n  \"loop_start\": null,\\n  \"loop_end\": null,\\n"
                       "  \"loop_xfade_ms\": null,\\n  \"gain_db\": null,\\n  \"lufs\": null,\\n  \"bpm\": 120.0,\\n"
                       "  \"key\": null,\\n  \"bus\": null,\\n  \"preset\": null,\\n  \"tags\": [\\n    \"a\"\\n  ],\\n"
                       "  \"content_sha256\": null\\n}");
  // The blank after "Error" sets this reply apart from the "Error:" given when no file is named.
  EXPECT_EQ(engine.request({{"action", "vwav_info"}, {"file", (dir / "engine.sock").string()}}).rfind("Error ", 0), 0u);
}

}  // namespace
}  // namespace velmora
