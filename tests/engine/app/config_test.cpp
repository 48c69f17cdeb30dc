// Start-up settings: the environment number grammar, the configuration file
// and the resolution of the numeric settings.
#include "engine/app/config.hpp"

#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::ScopedEnv;
using test::TempDir;
using U64 = std::optional<std::uint64_t>;

// An absent expectation means the text counts as not set, which is different from a result of
// zero.
struct NumberCase {
  const char* text;
  U64 expected;
};

// The accepted form is an optional single plus sign followed by ASCII digits, with a value from 1
// to 2^64 - 1. Leading zeros are free, so a text far longer than 20 digits can still be valid.
// Zero is absent, and a value one past the maximum is absent too instead of being clamped. No
// blanks, separators or minus sign are accepted, not even in "-0".
const NumberCase kNumberCases[] = {
    {"8", 8},
    {"+8", 8},
    {"0008", 8},
    {"1", 1},
    {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    {"000000000000000000000000018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    {"0", std::nullopt},
    {"00", std::nullopt},
    {"+0", std::nullopt},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"++8", std::nullopt},
    {" 8", std::nullopt},
    {"8 ", std::nullopt},
    {"8\t", std::nullopt},
    {"8\n", std::nullopt},
    {"8x", std::nullopt},
    {"x8", std::nullopt},
    {"-8", std::nullopt},
    {"-0", std::nullopt},
    {"1_000", std::nullopt},
    {"1,000", std::nullopt},
    {"8.0", std::nullopt},
    {"0x10", std::nullopt},
    {"18446744073709551616", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"\xd9\xa8", std::nullopt},  // ARABIC-INDIC DIGIT EIGHT is not an ASCII digit
};

TEST(EnvNumber, GrammarTable) {
  for (const auto& c : kNumberCases) {
    EXPECT_EQ(parse_env_number(c.text), c.expected) << "text '" << c.text << "'";
  }
}

// Runs the same table through both environment readers, so neither can drift from
// parse_env_number. The variable is set anew for each row, and one set to an empty text gives the
// same result as one that is not set.
TEST(EnvNumber, ReadersFollowTheGrammarThroughTheEnvironment) {
  for (const auto& c : kNumberCases) {
    ScopedEnv env{{"VELMORA_TEST_NUMBER", std::string(c.text)}};
    EXPECT_EQ(env_u64("VELMORA_TEST_NUMBER"), c.expected) << "text '" << c.text << "'";
    EXPECT_EQ(env_usize("VELMORA_TEST_NUMBER"), c.expected) << "text '" << c.text << "'";
  }
}

TEST(EnvNumber, UnsetAndInvalidUtf8AreAbsent) {
  ScopedEnv env{{"VELMORA_TEST_NUMBER", std::nullopt}};
  EXPECT_EQ(env_u64("VELMORA_TEST_NUMBER"), std::nullopt);
  // The leading digit does not rescue the value: 0xFF is never valid in UTF-8, so the whole text
  // is dropped.
  env.set("VELMORA_TEST_NUMBER", std::string("8\xff"));
  EXPECT_EQ(env_u64("VELMORA_TEST_NUMBER"), std::nullopt);
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  env.set("VELMORA_TEST_NUMBER", std::string("\xc3\x28"));
  EXPECT_EQ(env_usize("VELMORA_TEST_NUMBER"), std::nullopt);
}

// Text settings follow looser rules than numbers: an empty value counts as set and blanks are
// returned untrimmed. Only an unset variable or invalid UTF-8 gives no value.
TEST(EnvText, SetEmptyCountsInvalidUtf8DoesNot) {
  ScopedEnv env{{"VELMORA_TEST_TEXT", std::string("")}};
  EXPECT_EQ(env_text("VELMORA_TEST_TEXT"), std::optional<std::string>(""));
  env.set("VELMORA_TEST_TEXT", std::string("  spaced  "));
  EXPECT_EQ(env_text("VELMORA_TEST_TEXT"), std::optional<std::string>("  spaced  "));
  env.set("VELMORA_TEST_TEXT", std::string("a\xfe"));
  EXPECT_EQ(env_text("VELMORA_TEST_TEXT"), std::nullopt);
  env.set("VELMORA_TEST_TEXT", std::nullopt);
  EXPECT_EQ(env_text("VELMORA_TEST_TEXT"), std::nullopt);
}

// ------------------------------------------------------ configuration file

struct ConfigCase {
  const char* name;
  const char* text;
  bool ok;
  // Rows that must fail leave this at its default, and the test compares them with a default
  // record directly.
  EngineConfig expected;  // when ok
};

// Starts from a default record, so a row lists only the keys it changes and the comparison still
// proves that the other keys were left alone.
EngineConfig cfg_with(std::function<void(EngineConfig&)> f) {
  EngineConfig c;
  f(c);
  return c;
}

// Compares field by field, so a new configuration key has to be added here as well, or the tables
// will pass without looking at it.
bool same(const EngineConfig& a, const EngineConfig& b) {
  return a.worker_threads == b.worker_threads && a.load_threads == b.load_threads &&
         a.speech_threads == b.speech_threads && a.load_timeout_ms == b.load_timeout_ms &&
         a.cache_bytes == b.cache_bytes && a.socket == b.socket && a.tcp_addr == b.tcp_addr && a.pipe == b.pipe &&
         a.hrtf_path == b.hrtf_path && a.socket_mode == b.socket_mode &&
         a.output_period_frames == b.output_period_frames && a.output_periods == b.output_periods &&
         a.realtime == b.realtime && a.max_tracks == b.max_tracks;
}

// Only top-level keys with the exact spelling count. Unknown keys, tables and dotted keys are
// ignored without a warning, whatever their type, and so is "Worker_Threads". A known key of the
// wrong type, a repeated key or a syntax error fails the whole file. The largest integer row uses
// 2^63 - 1, the top of TOML's signed 64-bit range, so a file cannot reach the upper half that the
// environment accepts.
std::vector<ConfigCase> config_cases() {
  return {
      {"empty", "", true, {}},
      {"comments only", "# nothing\n\n", true, {}},
      {"all keys",
       "worker_threads = 3\nload_threads = 5\nspeech_threads = 7\nload_timeout_ms = 1234\n"
       "cache_bytes = 99\nsocket = \"/tmp/a.sock\"\ntcp_addr = \"127.0.0.1:9\"\npipe = \"p\"\n"
       "hrtf_path = \"h.bin\"\nsocket_mode = \"0660\"\n",
       true, cfg_with([](EngineConfig& c) {
         c.worker_threads = 3;
         c.load_threads = 5;
         c.speech_threads = 7;
         c.load_timeout_ms = 1234;
         c.cache_bytes = 99;
         c.socket = "/tmp/a.sock";
         c.tcp_addr = "127.0.0.1:9";
         c.pipe = "p";
         c.hrtf_path = "h.bin";
         c.socket_mode = "0660";
       })},
      {"zeros kept", "worker_threads = 0\nload_timeout_ms = 0\nload_threads = 0\n", true, cfg_with([](EngineConfig& c) {
         // The parser records zeros as written. What they mean is settled later by
         // resolve_startup_settings, which treats zero workers as absent but keeps a zero load
         // count or timeout.
         c.worker_threads = 0;
         c.load_timeout_ms = 0;
         c.load_threads = 0;
       })},
      {"largest integer", "cache_bytes = 9223372036854775807\n", true,
       cfg_with([](EngineConfig& c) { c.cache_bytes = 9223372036854775807ull; })},
      {"hex integer", "load_threads = 0x10\n", true, cfg_with([](EngineConfig& c) { c.load_threads = 16; })},
      {"unknown keys ignored", "colour = \"blue\"\nworker_threads = 2\nlist = [1, 2]\n", true,
       cfg_with([](EngineConfig& c) { c.worker_threads = 2; })},
      {"unknown key of any type", "thing = 1979-05-27T07:32:00Z\nother = { a = 1 }\n", true, {}},
      {"keys under a table name nothing", "[engine]\nworker_threads = 9\nsocket = \"/x\"\n", true, {}},
      {"keys before a table count", "load_threads = 4\n[engine]\nworker_threads = 9\n", true,
       cfg_with([](EngineConfig& c) { c.load_threads = 4; })},
      {"dotted key is a table", "engine.worker_threads = 9\n", true, {}},
      {"letter case differs", "Worker_Threads = 9\nSOCKET = \"/x\"\n", true, {}},
      {"empty strings", "socket = \"\"\ntcp_addr = \"\"\n", true, cfg_with([](EngineConfig& c) {
         c.socket = "";
         c.tcp_addr = "";
       })},
      {"pipe as string", "pipe = \"anything at all\"\n", true,
       cfg_with([](EngineConfig& c) { c.pipe = "anything at all"; })},
      {"pipe as integer", "pipe = 5\nworker_threads = 2\n", false, {}},
      {"string for a number", "worker_threads = \"4\"\nload_threads = 3\n", false, {}},
      {"negative number", "load_threads = 3\nworker_threads = -1\n", false, {}},
      {"fractional number", "worker_threads = 1.5\n", false, {}},
      {"boolean for a number", "cache_bytes = true\n", false, {}},
      {"number for a text", "socket = 5\n", false, {}},
      {"array for a text", "hrtf_path = [\"a\"]\n", false, {}},
      {"table for a number", "[worker_threads]\na = 1\n", false, {}},
      {"repeated key", "worker_threads = 2\nworker_threads = 3\n", false, {}},
      {"syntax error", "worker_threads = \n", false, {}},
      {"unterminated string", "socket = \"/tmp\n", false, {}},
      {"socket_mode as number", "socket_mode = 666\n", false, {}},
      {"output settings", "output_period_frames = 512\noutput_periods = 3\nrealtime = false\n", true,
       cfg_with([](EngineConfig& c) {
         c.output_period_frames = 512;
         c.output_periods = 3;
         c.realtime = false;
       })},
      {"output zeros kept in the record", "output_period_frames = 0\noutput_periods = 0\nrealtime = true\n", true,
       cfg_with([](EngineConfig& c) {
         // Recorded as zero here, although resolution later replaces both with the defaults of 256
         // and 4.
         c.output_period_frames = 0;
         c.output_periods = 0;
         c.realtime = true;
       })},
      {"negative period", "output_period_frames = -256\nworker_threads = 2\n", false, {}},
      {"track limit", "max_tracks = 64\n", true, cfg_with([](EngineConfig& c) { c.max_tracks = 64; })},
      {"text for the track limit", "max_tracks = \"64\"\n", false, {}},
      {"text for periods", "output_periods = \"4\"\n", false, {}},
      {"fractional periods", "output_periods = 2.5\n", false, {}},
      {"number for realtime", "realtime = 1\nload_threads = 3\n", false, {}},
      {"text for realtime", "realtime = \"off\"\n", false, {}},
  };
}

TEST(ConfigParse, Table) {
  for (const auto& c : config_cases()) {
    // Declared inside the loop so that a warning from one row cannot reach the next row's
    // emptiness check.
    std::string warning;
    EngineConfig got = parse_engine_config("cfg.toml", c.text, &warning);
    if (c.ok) {
      EXPECT_TRUE(warning.empty()) << c.name << ": " << warning;
      EXPECT_TRUE(same(got, c.expected)) << c.name;
    } else {
      // Several failing rows also hold a valid key. For example, load_threads = 3 comes before a
      // negative worker count, and the 3 must not survive.
      EXPECT_TRUE(same(got, EngineConfig{})) << c.name << ": a bad file must discard every key";
      // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
      EXPECT_EQ(warning.rfind("Warning: failed to parse config cfg.toml: ", 0), 0u) << c.name << ": " << warning;
      // Only the presence of a position is checked, so the parser's own wording may change.
      EXPECT_NE(warning.find("line "), std::string::npos) << c.name << ": " << warning;
      EXPECT_NE(warning.find("column "), std::string::npos) << c.name << ": " << warning;
    }
  }
}

TEST(ConfigParse, ParseErrorNamesTheLineOfTheFault) {
  std::string warning;
  parse_engine_config("c.toml", "load_threads = 1\n\nworker_threads = \"x\"\n", &warning);
  EXPECT_NE(warning.find("line 3"), std::string::npos) << warning;
}

// Runs read_engine_config in `dir` with VELMORA_CONFIG as given, capturing
// standard error.
struct ReadOutcome {
  EngineConfig cfg;
  std::string err;
};

// The working directory, the environment and standard error belong to the whole process, so this
// must not run beside other threads that use them. Capturing starts before the read and ends right
// after it, because the framework allows one capture at a time. The old directory is put back
// before returning, so later relative paths are not affected.
ReadOutcome read_in(const std::filesystem::path& dir, std::optional<std::string> config_var) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ScopedEnv env{{"VELMORA_CONFIG", config_var}};
  testing::internal::CaptureStderr();
  ReadOutcome o;
  o.cfg = read_engine_config();
  o.err = testing::internal::GetCapturedStderr();
  std::filesystem::current_path(old);
  return o;
}

TEST(ConfigRead, DefaultPathInWorkingDirectory) {
  TempDir dir;
  // The first read happens before the file exists: a missing default file gives defaults without a
  // warning. The second read finds the new file, so nothing is remembered between calls.
  auto none = read_in(dir.path(), std::nullopt);
  EXPECT_TRUE(same(none.cfg, EngineConfig{}));
  EXPECT_EQ(none.err, "");
  dir.write("config/velmora.toml", "worker_threads = 6\n");
  auto found = read_in(dir.path(), std::nullopt);
  EXPECT_EQ(found.cfg.worker_threads, U64(6));
  EXPECT_EQ(found.err, "");
}

TEST(ConfigRead, EmptyVariableReadsNothingEvenWhenDefaultExists) {
  TempDir dir;
  dir.write("config/velmora.toml", "worker_threads = 6\n");
  // A variable set to an empty text turns the file off, whereas an unset variable selects the
  // default path. The file written above exists to tell the two apart.
  auto o = read_in(dir.path(), std::string(""));
  EXPECT_TRUE(same(o.cfg, EngineConfig{}));
  EXPECT_EQ(o.err, "");
}

TEST(ConfigRead, InvalidUtf8VariableFallsBackToDefaultPath) {
  TempDir dir;
  dir.write("config/velmora.toml", "load_threads = 9\n");
  // An invalid name is treated as if the variable were not set, as env_text does, so the default
  // file is read instead of failing on the odd path.
  auto o = read_in(dir.path(), std::string("\xff.toml"));
  EXPECT_EQ(o.cfg.load_threads, U64(9));
}

TEST(ConfigRead, RelativeAndAbsoluteVariablePaths) {
  TempDir dir;
  auto abs = dir.write("a/b.toml", "speech_threads = 4\n");
  EXPECT_EQ(read_in(dir.path(), abs.string()).cfg.speech_threads, U64(4));
  // The relative path resolves against the working directory that read_in has set, and so reaches
  // the same file as the absolute one.
  EXPECT_EQ(read_in(dir.path(), std::string("a/b.toml")).cfg.speech_threads, U64(4));
}

TEST(ConfigRead, MissingFileIsSilent) {
  TempDir dir;
  // A file named explicitly but missing is as quiet as a missing default file; a mistyped path
  // leaves no message.
  auto o = read_in(dir.path(), std::string("nope.toml"));
  EXPECT_TRUE(same(o.cfg, EngineConfig{}));
  EXPECT_EQ(o.err, "");
}

TEST(ConfigRead, ReadFailuresWarnAndGiveDefaults) {
  TempDir dir;
  // A directory in the file's place passes an existence check but fails when read, which separates
  // this case from a missing file.
  std::filesystem::create_directories(dir / "isdir.toml");
  // Invalid UTF-8 is detected while reading, so the warning says "failed to read" and not "failed
  // to parse", even though the file is otherwise proper TOML.
  dir.write("bad.toml", "socket = \"\xff\xfe\"\n");
  struct Case {
    const char* path;
  } cases[] = {{"isdir.toml"}, {"bad.toml"}};
  for (auto& c : cases) {
    auto o = read_in(dir.path(), std::string(c.path));
    EXPECT_TRUE(same(o.cfg, EngineConfig{})) << c.path;
    EXPECT_EQ(o.err.rfind(std::string("Warning: failed to read config ") + c.path + ": ", 0), 0u)
        << c.path << ": " << o.err;
    // Counting newlines ensures that the warning is a single line and is printed once.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one warning line: " << o.err;
  }
  auto dir_case = read_in(dir.path(), std::string("isdir.toml"));
  // Error 21 is EISDIR on Linux. It is checked separately because the invalid UTF-8 case does not
  // come from a system error.
  EXPECT_NE(dir_case.err.find("os error 21"), std::string::npos) << dir_case.err;
}

TEST(ConfigRead, UnreadableFileWarns) {
  // Permission bits do not stop the superuser, so the read would succeed and the test would fail
  // for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop reading";
  TempDir dir;
  auto p = dir.write("locked.toml", "worker_threads = 2\n");
  ::chmod(p.c_str(), 0);
  auto o = read_in(dir.path(), std::string("locked.toml"));
  EXPECT_TRUE(same(o.cfg, EngineConfig{}));
  EXPECT_NE(o.err.find("Warning: failed to read config locked.toml: "), std::string::npos) << o.err;
  // Error 13 is EACCES: a file that exists but may not be read warns, unlike one that is missing.
  EXPECT_NE(o.err.find("os error 13"), std::string::npos) << o.err;
}

TEST(ConfigRead, ParseFailureWarnsOnceWithPath) {
  TempDir dir;
  // The second key is valid but must be lost along with the first, as in the parse table. Here the
  // rule is checked through the path that prints the warning.
  dir.write("c.toml", "worker_threads = \"abc\"\nload_threads = 3\n");
  auto o = read_in(dir.path(), std::string("c.toml"));
  EXPECT_TRUE(same(o.cfg, EngineConfig{}));
  EXPECT_EQ(o.err.rfind("Warning: failed to parse config c.toml: ", 0), 0u) << o.err;
  EXPECT_EQ(o.err.back(), '\n');
}

// ------------------------------------------------------ startup settings

struct Env {
  // Rows fill these by position, so their order matters. A field left out unsets its variable for
  // the test, which keeps values from the surrounding environment out of the results.
  std::optional<std::string> workers{}, loads{}, speech{}, timeout{}, cache{};
};

struct SettingsCase {
  const char* name;
  Env env;
  // Edits a default record in place of parsing a file, so these tests depend on resolution alone.
  std::function<void(EngineConfig&)> file;
  std::optional<std::uint64_t> processors;
  // Written by position as workers, load threads, speech threads, timeout, cache bytes and
  // blocking pool limit. Other settings are not compared in this table.
  StartupSettings expected;
};

const auto kNoFile = [](EngineConfig&) {};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Workers come from the environment, then the file, then the processor count, then 4. Load threads
// default to twice the workers but at most 64, and the pool limit is load plus speech threads.
// With 8 processors that gives 8 workers, 16 load threads and a pool of 16 + 2 = 18. With 40
// workers the doubled 80 is cut to 64, so the pool is 66; 32 workers land exactly on the cap. The
// largest worker count must also end at 64.
std::vector<SettingsCase> settings_cases() {
  return {
      {"defaults with 8 processors", {}, kNoFile, 8, {8, 16, 2, 5000, 16777216, 18}},
      {"unknown processor count", {}, kNoFile, std::nullopt, {4, 8, 2, 5000, 16777216, 10}},
      {"1 worker", {std::string("1")}, kNoFile, 8, {1, 2, 2, 5000, 16777216, 4}},
      {"3 workers", {std::string("3")}, kNoFile, 8, {3, 6, 2, 5000, 16777216, 8}},
      {"40 workers", {std::string("40")}, kNoFile, 8, {40, 64, 2, 5000, 16777216, 66}},
      {"32 workers", {std::string("32")}, kNoFile, 8, {32, 64, 2, 5000, 16777216, 66}},
      {"huge workers saturate the doubling",
       {std::string("18446744073709551615")},
       kNoFile,
       8,
       {kMax, 64, 2, 5000, 16777216, 66}},
      {"file workers 0 counts as absent",
       {},
       [](EngineConfig& c) { c.worker_threads = 0; },
       6,
       {6, 12, 2, 5000, 16777216, 14}},
      {"env workers 0 counts as absent",
       {std::string("0")},
       [](EngineConfig& c) { c.worker_threads = 6; },
       8,
       {6, 12, 2, 5000, 16777216, 14}},
      {"env abc falls back to file",
       {std::string("abc")},
       [](EngineConfig& c) { c.worker_threads = 6; },
       8,
       {6, 12, 2, 5000, 16777216, 14}},
      {"env beats file",
       {std::string("2"), std::string("5"), std::string("7"), std::string("100"), std::string("10")},
       [](EngineConfig& c) {
         // The value 9 appears in none of the environment settings, so a setting taken from the
         // wrong source stands out. The explicit 5 load threads also replace the doubling, which
         // would give 4 for 2 workers, and the pool becomes 5 + 7 = 12.
         c.worker_threads = 9;
         c.load_threads = 9;
         c.speech_threads = 9;
         c.load_timeout_ms = 9;
         c.cache_bytes = 9;
       },
       8,
       {2, 5, 7, 100, 10, 12}},
      {"file beats defaults",
       {},
       [](EngineConfig& c) {
         // An explicit load count replaces the 16 derived from 8 workers, and the pool follows the
         // chosen values: 3 + 1 = 4.
         c.load_threads = 3;
         c.speech_threads = 1;
         c.load_timeout_ms = 250;
         c.cache_bytes = 1024;
       },
       8,
       {8, 3, 1, 250, 1024, 4}},
      {"file load_threads 0 is kept", {}, [](EngineConfig& c) { c.load_threads = 0; }, 8, {8, 0, 2, 5000, 16777216, 2}},
      {"file load_timeout 0 is kept",
       {},
       [](EngineConfig& c) { c.load_timeout_ms = 0; },
       8,
       {8, 16, 2, 0, 16777216, 18}},
      {"file cache 0 is kept", {}, [](EngineConfig& c) { c.cache_bytes = 0; }, 8, {8, 16, 2, 5000, 0, 18}},
      {"load and speech 0 give a pool of 0",
       {},
       [](EngineConfig& c) {
         // Zero is a real value for both counts when it comes from the file, and the pool limit
         // has no lower bound of its own. In the environment a zero counts as absent, as the
         // timeout row that follows shows.
         c.load_threads = 0;
         c.speech_threads = 0;
       },
       8,
       {8, 0, 0, 5000, 16777216, 0}},
      {"env 0 for timeout does not override file",
       {std::nullopt, std::nullopt, std::nullopt, std::string("0")},
       [](EngineConfig& c) { c.load_timeout_ms = 77; },
       8,
       {8, 16, 2, 77, 16777216, 18}},
      {"pool sum saturates",
       {std::nullopt, std::string("18446744073709551615"), std::string("5")},
       kNoFile,
       8,
       {8, kMax, 5, 5000, 16777216, kMax}},
  };
}

TEST(StartupSettingsResolution, Table) {
  for (const auto& c : settings_cases()) {
    // All five variables are set or unset for each row and must stay so until
    // resolve_startup_settings returns, because that call reads them.
    ScopedEnv env{{"VELMORA_WORKER_THREADS", c.env.workers},
                  {"VELMORA_LOAD_THREADS", c.env.loads},
                  {"VELMORA_SPEECH_THREADS", c.env.speech},
                  {"VELMORA_LOAD_TIMEOUT_MS", c.env.timeout},
                  {"VELMORA_CACHE_BYTES", c.env.cache}};
    EngineConfig cfg;
    c.file(cfg);
    StartupSettings s = resolve_startup_settings(cfg, c.processors);
    EXPECT_EQ(s.worker_threads, c.expected.worker_threads) << c.name;
    EXPECT_EQ(s.load_threads, c.expected.load_threads) << c.name;
    EXPECT_EQ(s.speech_threads, c.expected.speech_threads) << c.name;
    EXPECT_EQ(s.load_timeout_ms, c.expected.load_timeout_ms) << c.name;
    EXPECT_EQ(s.cache_bytes, c.expected.cache_bytes) << c.name;
    // The sum must saturate: for the largest load count plus 5, wrapping round would give a pool
    // of 4. That row also shows that the cap of 64 applies only to the derived load count, not to
    // an explicit one.
    EXPECT_EQ(s.blocking_pool_max, c.expected.blocking_pool_max) << c.name;
  }
}

// The output settings: environment, then file, then default, with the
// numeric settings' grammar (an environment value of 0 or anything but
// digits counts as absent; so does a file value of 0, as for workers).
TEST(StartupSettingsResolution, OutputPeriodsAndRealtime) {
  struct Case {
    const char* name;
    std::optional<std::string> env_period, env_periods, env_realtime;
    std::function<void(EngineConfig&)> file;
    std::uint64_t period, periods;
    bool realtime;
  };
  // All three values differ from the defaults of 256, 4 and true, so each result shows which
  // source it came from.
  const auto file_512_3_off = [](EngineConfig& c) {
    c.output_period_frames = 512;
    c.output_periods = 3;
    c.realtime = false;
  };
  // The realtime switch accepts words as well as digits, and "ON" and "No" show that letter case
  // does not matter. An empty text, an unknown word or " 1" with its blank counts as absent and
  // falls through to the file or the default. The three settings are resolved separately, so the
  // last row takes realtime from the environment while the period settings still come from the
  // file.
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, kNoFile, 256, 4, true},
      {"file", std::nullopt, std::nullopt, std::nullopt, file_512_3_off, 512, 3, false},
      {"environment beats file", std::string("+1024"), std::string("0002"), std::string("ON"), file_512_3_off, 1024, 2,
       true},
      {"environment alone", std::string("128"), std::string("8"), std::string("off"), kNoFile, 128, 8, false},
      {"environment 0 falls to file", std::string("0"), std::string("+0"), std::string(""), file_512_3_off, 512, 3,
       false},
      {"environment junk falls to file", std::string("256x"), std::string("-4"), std::string("maybe"), file_512_3_off,
       512, 3, false},
      {"environment blanks fall to default", std::string(" 64"), std::string("3 "), std::string(" 1"), kNoFile, 256, 4,
       true},
      {"file 0 counts as absent", std::nullopt, std::nullopt, std::nullopt,
       [](EngineConfig& c) {
         // Zero frames or periods cannot describe an output buffer, so the defaults take over,
         // unlike a zero load count, which is kept.
         c.output_period_frames = 0;
         c.output_periods = 0;
       },
       256, 4, true},
      {"realtime words", std::nullopt, std::nullopt, std::string("No"), kNoFile, 256, 4, false},
      {"realtime 1 beats a file's false", std::nullopt, std::nullopt, std::string("1"), file_512_3_off, 512, 3, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"VELMORA_OUTPUT_PERIOD_FRAMES", c.env_period},
                  {"VELMORA_OUTPUT_PERIODS", c.env_periods},
                  {"VELMORA_REALTIME", c.env_realtime}};
    EngineConfig cfg;
    c.file(cfg);
    const StartupSettings s = resolve_startup_settings(cfg, 8);
    EXPECT_EQ(s.output_period_frames, c.period) << c.name;
    EXPECT_EQ(s.output_periods, c.periods) << c.name;
    EXPECT_EQ(s.realtime, c.realtime) << c.name;
  }
}

// The track limit: environment, then file (0 there counts as absent), then
// the entry cap of one request.
TEST(StartupSettingsResolution, TrackLimit) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::uint64_t> file;
    std::uint64_t limit;
  };
  // The file value is optional, so a missing key and a written 0 are separate rows that both end
  // at 4096. "+12" follows the number grammar and gives 12, while the trailing blank in "8 " makes
  // it absent.
  const std::vector<Case> cases = {
      {"default", std::nullopt, std::nullopt, 4096},
      {"file", std::nullopt, 100, 100},
      {"environment beats file", std::string("+12"), 100, 12},
      {"environment 0 falls to file", std::string("0"), 100, 100},
      {"file 0 counts as absent", std::nullopt, 0, 4096},
      {"environment junk falls to default", std::string("8 "), std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"VELMORA_MAX_TRACKS", c.env}};
    EngineConfig cfg;
    // Assigned directly, without the parser, so that a row can pass either no value or an explicit
    // zero.
    cfg.max_tracks = c.file;
    EXPECT_EQ(resolve_startup_settings(cfg, 8).max_tracks, c.limit) << c.name;
  }
}

TEST(StartupSettingsResolution, AvailableProcessorsIsPlausible) {
  // The real count depends on the machine, so the test can only check that one is found and that
  // it lies within bounds.
  auto n = available_processors();
  ASSERT_TRUE(n.has_value());
  EXPECT_GE(*n, 1u);
  // CPU_SETSIZE is the number of processors that a fixed-size cpu_set_t can describe, which makes
  // it a natural upper limit.
  EXPECT_LE(*n, static_cast<std::uint64_t>(CPU_SETSIZE));
}

}  // namespace
}  // namespace velmora
