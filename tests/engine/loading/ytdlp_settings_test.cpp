// The engine-wide yt-dlp settings from the environment, a request's
// overrides from its Command, and the two combined.
#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/app/handle_command.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::ScopedEnv;
using Text = std::optional<std::string>;
using Words = std::vector<std::string>;

// One set of environment texts and the settings they must lead to. An empty optional leaves the
// variable unset, which is not the same as Text(""), a variable that exists and is empty.
struct EnvCase {
  const char* name;
  // The rows fill these by position, so a new variable must be added at the same place in every
  // row.
  Text bin, format, timeout, retries, max_seconds, extra;
  YtdlpSettings expected;
};

YtdlpSettings defaults() { return YtdlpSettings{}; }
// Starts from the defaults and lets f change them, so a row names just the fields in which it
// differs.
YtdlpSettings with(std::function<void(YtdlpSettings&)> f) {
  YtdlpSettings s;
  f(s);
  return s;
}

std::vector<EnvCase> env_cases() {
  const Text none;
  // A number may carry a leading plus, but a blank, a letter or a value that does not fit makes
  // the variable count for nothing. Retries of 4294967295 are kept, while 4294967296 falls back to
  // the default instead of being cut down to the maximum. Zero depends on the field: the timeout
  // keeps its 20000, and for the maximum length it means no limit.
  return {
      {"nothing set", none, none, none, none, none, none, defaults()},
      {"defaults are as documented", none, none, none, none, none, none, with([](YtdlpSettings& s) {
         // Written out as literals on purpose of comparison: the row above checks against
         // YtdlpSettings{} and would follow a changed default, while this one fails.
         s.bin = "yt-dlp";
         s.format = "bestaudio[ext=m4a]/bestaudio";
         s.timeout_ms = 20000;
         s.retries = 0;
         s.max_seconds = std::nullopt;
         s.extra_args = {};
       })},
      {"texts unchanged", Text("/opt/yt-dlp"), Text(" worst "), none, none, none, none, with([](YtdlpSettings& s) {
         // Environment texts are taken as they are, including the blanks around the format. The
         // overrides from a Command are trimmed instead.
         s.bin = "/opt/yt-dlp";
         s.format = " worst ";
       })},
      {"empty program name", Text(""), Text(""), none, none, none, none, with([](YtdlpSettings& s) {
         // A variable that is set but empty replaces the default; it does not bring it back.
         s.bin = "";
         s.format = "";
       })},
      {"timeout +1500", none, none, Text("+1500"), none, none, none,
       with([](YtdlpSettings& s) { s.timeout_ms = 1500; })},
      {"timeout 0 keeps default", none, none, Text("0"), none, none, none, defaults()},
      {"timeout letters keep default", none, none, Text("abc"), none, none, none, defaults()},
      {"timeout blank keeps default", none, none, Text(" 100"), none, none, none, defaults()},
      {"retries +3", none, none, none, Text("+3"), none, none, with([](YtdlpSettings& s) { s.retries = 3; })},
      {"retries 0", none, none, none, Text("0"), none, none, defaults()},
      {"retries max", none, none, none, Text("4294967295"), none, none,
       with([](YtdlpSettings& s) { s.retries = 4294967295u; })},
      {"retries too big", none, none, none, Text("4294967296"), none, none, defaults()},
      {"retries huge", none, none, none, Text("99999999999999999999999"), none, none, defaults()},
      {"retries minus", none, none, none, Text("-1"), none, none, defaults()},
      {"retries blank", none, none, none, Text(" 3"), none, none, defaults()},
      {"retries empty", none, none, none, Text(""), none, none, defaults()},
      {"max seconds 90", none, none, none, none, Text("90"), none, with([](YtdlpSettings& s) { s.max_seconds = 90; })},
      {"max seconds 0 is none", none, none, none, none, Text("0"), none, defaults()},
      {"max seconds +0 is none", none, none, none, none, Text("+0"), none, defaults()},
      {"max seconds too big", none, none, none, none, Text("4294967296"), none, defaults()},
      {"max seconds x", none, none, none, none, Text("9x"), none, defaults()},
      {"extra args split", none, none, none, none, none, Text("  --a \t\t--b   c\t"), with([](YtdlpSettings& s) {
         // Runs of blanks and tabs count as one separator, and those at either end give no empty
         // words.
         s.extra_args = {"--a", "--b", "c"};
       })},
      {"extra args unicode blanks", none, none, none, none, none, Text("x\xe2\x80\x83y\xe3\x80\x80z"),
       with([](YtdlpSettings& s) {
         // The separators here are U+2003 and U+3000 in UTF-8, so splitting at ASCII blanks alone
         // would leave one word.
         s.extra_args = {"x", "y", "z"};
       })},
      {"extra args only blanks", none, none, none, none, none, Text("   "), defaults()},
      {"extra args no quoting", none, none, none, none, none, Text("--title \"a b\""), with([](YtdlpSettings& s) {
         // Quotes have no meaning to the splitter. They stay in the words, and the blank between
         // them still separates, which gives three arguments instead of two.
         s.extra_args = {"--title", "\"a", "b\""};
       })},
      {"invalid UTF-8 counts as unset", Text("yt\xff"), Text("f\xfe"), Text("1\xff"), Text("3\xff"), Text("9\xff"),
       Text("--a\xff"), defaults()},
  };
}

TEST(YtdlpSettingsFromEnv, Table) {
  for (const auto& c : env_cases()) {
    // All six variables are named in each pass, so a value from the surrounding environment cannot
    // reach a row. The object must live until the settings have been read.
    ScopedEnv env{{"VELMORA_YTDLP_BIN", c.bin},
                  {"VELMORA_YTDLP_FORMAT", c.format},
                  {"VELMORA_YTDLP_TIMEOUT_MS", c.timeout},
                  {"VELMORA_YTDLP_RETRIES", c.retries},
                  {"VELMORA_YTDLP_MAX_SECONDS", c.max_seconds},
                  {"VELMORA_YTDLP_EXTRA_ARGS", c.extra}};
    // In the invalid UTF-8 row the whole text is dropped: "3\xff" is not read as 3, and the
    // program name is not kept up to the bad byte.
    YtdlpSettings s = ytdlp_settings_from_env();
    // Compared field by field, so a failure shows which one differs; a new setting needs its own
    // line here.
    EXPECT_EQ(s.bin, c.expected.bin) << c.name;
    EXPECT_EQ(s.format, c.expected.format) << c.name;
    EXPECT_EQ(s.timeout_ms, c.expected.timeout_ms) << c.name;
    EXPECT_EQ(s.retries, c.expected.retries) << c.name;
    EXPECT_EQ(s.max_seconds, c.expected.max_seconds) << c.name;
    EXPECT_EQ(s.extra_args, c.expected.extra_args) << c.name;
  }
}

// One way of filling a Command and the overrides it must give. An expected value of {} means that
// the request overrides nothing.
struct OverrideCase {
  const char* name;
  std::function<void(Command&)> fields;
  YtdlpOverrides expected;
};

// The counterpart of with() for overrides: it starts with all fields absent, and f sets the ones a
// row expects.
YtdlpOverrides ov(std::function<void(YtdlpOverrides&)> f) {
  YtdlpOverrides o;
  f(o);
  return o;
}

// Absent and zero are kept apart where zero is useful. Retries of 0 is a real override, because a
// request may switch off the engine's retries, while 0 for the timeout or the maximum length
// counts as not given. Program and format are trimmed, and a program name of blanks alone counts
// as absent. Extra arguments that are empty or blank do give an override, namely an empty list.
std::vector<OverrideCase> override_cases() {
  return {
      {"no fields", [](Command&) {}, {}},
      {"timeout 0 is no override", [](Command& c) { c.ytdlp_timeout_ms = 0; }, {}},
      {"timeout 2500", [](Command& c) { c.ytdlp_timeout_ms = 2500; },
       ov([](YtdlpOverrides& o) { o.timeout_ms = 2500; })},
      {"bin only blanks", [](Command& c) { c.ytdlp_bin = " \t\xe2\x80\x83 "; }, {}},
      {"bin empty", [](Command& c) { c.ytdlp_bin = ""; }, {}},
      {"bin trimmed", [](Command& c) { c.ytdlp_bin = "  /usr/bin/yt-dlp\t"; },
       ov([](YtdlpOverrides& o) { o.bin = "/usr/bin/yt-dlp"; })},
      {"format trimmed", [](Command& c) { c.ytdlp_format = "  bestaudio  "; },
       ov([](YtdlpOverrides& o) { o.format = "bestaudio"; })},
      {"format inner blanks kept", [](Command& c) { c.ytdlp_format = " a  b "; },
       ov([](YtdlpOverrides& o) { o.format = "a  b"; })},
      {"retries 0 overrides", [](Command& c) { c.ytdlp_retries = 0; }, ov([](YtdlpOverrides& o) { o.retries = 0; })},
      {"retries 5", [](Command& c) { c.ytdlp_retries = 5; }, ov([](YtdlpOverrides& o) { o.retries = 5; })},
      {"max seconds 0 is no override", [](Command& c) { c.ytdlp_max_seconds = 0; }, {}},
      {"max seconds 30", [](Command& c) { c.ytdlp_max_seconds = 30; },
       ov([](YtdlpOverrides& o) { o.max_seconds = 30; })},
      {"extra args empty gives an empty list", [](Command& c) { c.ytdlp_extra_args = ""; },
       ov([](YtdlpOverrides& o) { o.extra_args = Words{}; })},
      {"extra args blanks give an empty list", [](Command& c) { c.ytdlp_extra_args = "  \t "; },
       ov([](YtdlpOverrides& o) { o.extra_args = Words{}; })},
      {"extra args two words", [](Command& c) { c.ytdlp_extra_args = "--no-part    \t --quiet"; },
       ov([](YtdlpOverrides& o) {
         o.extra_args = Words{"--no-part", "--quiet"};
       })},
      {"all together",
       [](Command& c) {
         // The three numbers differ, as do the three texts, so a value copied into the wrong field
         // shows up.
         c.ytdlp_timeout_ms = 1;
         c.ytdlp_bin = "b";
         c.ytdlp_format = "f";
         c.ytdlp_retries = 2;
         c.ytdlp_max_seconds = 3;
         c.ytdlp_extra_args = "x";
       },
       ov([](YtdlpOverrides& o) {
         o.timeout_ms = 1;
         o.bin = "b";
         o.format = "f";
         o.retries = 2;
         o.max_seconds = 3;
         o.extra_args = Words{"x"};
       })},
  };
}

TEST(YtdlpOverridesFromCommand, Table) {
  for (const auto& c : override_cases()) {
    // A new Command for each row, so no field is carried over from the row before.
    Command cmd;
    cmd.action = "play";
    c.fields(cmd);
    EXPECT_EQ(ytdlp_overrides_from_command(cmd), c.expected) << c.name;
  }
}

TEST(EffectiveYtdlpSettings, PresentFieldsReplaceAbsentOnesKeep) {
  YtdlpSettings base;
  base.bin = "engine-bin";
  base.format = "engine-format";
  // The same as the built-in default, unlike the other five values, so this one cannot show
  // whether base or the default was used.
  base.timeout_ms = 20000;
  base.retries = 4;
  base.max_seconds = 600;
  base.extra_args = {"--engine"};

  // A context without overrides must hand the engine's settings through unchanged.
  RequestContext none;
  YtdlpSettings same = effective_ytdlp_settings(base, none);
  EXPECT_EQ(same.bin, "engine-bin");
  EXPECT_EQ(same.format, "engine-format");
  EXPECT_EQ(same.timeout_ms, 20000u);
  EXPECT_EQ(same.retries, 4u);
  EXPECT_EQ(same.max_seconds, std::optional<std::uint32_t>(600));
  EXPECT_EQ(same.extra_args, Words{"--engine"});

  RequestContext ctx;
  ctx.ytdlp.format = "request-format";
  // Present but zero: it must replace the engine's 4. A test for a non-zero value instead of
  // presence would keep the 4.
  ctx.ytdlp.retries = 0;
  ctx.ytdlp.extra_args = Words{};
  YtdlpSettings s = effective_ytdlp_settings(base, ctx);
  EXPECT_EQ(s.bin, "engine-bin");
  EXPECT_EQ(s.format, "request-format");
  EXPECT_EQ(s.timeout_ms, 20000u);
  EXPECT_EQ(s.retries, 0u);
  EXPECT_EQ(s.max_seconds, std::optional<std::uint32_t>(600));
  EXPECT_TRUE(s.extra_args.empty()) << "a present, empty list drops the engine's extra arguments";
}

TEST(EngineState, InitialCellsAndMinimums) {
  // Constructor arguments and what becomes of them: zero threads or zero bytes are raised to 1,
  // and larger values are taken as given.
  struct Case {
    std::uint64_t load_threads, cache_bytes;
    std::uint64_t permits;
    std::size_t budget;
  } cases[] = {{0, 0, 1, 1}, {1, 1, 1, 1}, {16, 16777216, 16, 16777216}};
  for (auto& c : cases) {
    // An unusual timeout, so that finding it again shows the argument was stored.
    Engine e(c.load_threads, std::chrono::milliseconds(1234), c.cache_bytes);
    EXPECT_EQ(e.loading.load_slots.available(), c.permits) << c.load_threads;
    EXPECT_EQ(e.loading.decode_cache.read([](const DecodeCache& d) { return d.budget(); }), c.budget) << c.cache_bytes;
    EXPECT_EQ(e.loading.load_timeout, std::chrono::milliseconds(1234));
  }
  Engine e(2, std::chrono::seconds(5), 1024);
  EXPECT_EQ(e.tracks.global_sound_volume.get(), 1.0f);
  EXPECT_EQ(e.tracks.global_speech_volume.get(), 1.0f);
  EXPECT_EQ(e.transport.tempo.get(), 120.0f);
  EXPECT_FALSE(e.transport.running.load());
  EXPECT_EQ(e.tracks.track_id_counter.get(), 0u);
  EXPECT_FALSE(e.log.debug_enabled->get());
  EXPECT_FALSE(e.log.error_enabled->get());
  EXPECT_EQ(e.log.debug_path->get(), std::nullopt);
  EXPECT_EQ(e.tracks.current_hrtf_profile.get(), "default");
  // The listener starts at the origin, looking along +z with +y as up.
  EXPECT_EQ(e.dsp.listener_pos->load(), (Vec3{0, 0, 0}));
  EXPECT_EQ(e.dsp.listener_forward->load(), (Vec3{0, 0, 1}));
  EXPECT_EQ(e.dsp.listener_up->load(), (Vec3{0, 1, 0}));
  EXPECT_FALSE(e.loading.vwav_debug.get());
  EXPECT_EQ(transport_position(e.transport), 0.0f);
}

TEST(EngineState, ChangesThroughOneHandleAreSeenThroughEveryOther) {
  auto a = std::make_shared<Engine>(2, std::chrono::seconds(5), 1024);
  // A second handle to the same engine, not a copy, so the volume set through a is read through b.
  EngineHandle b = a;
  a->tracks.global_sound_volume.set(0.25f);
  EXPECT_EQ(b->tracks.global_sound_volume.get(), 0.25f);
  // The engine keeps a weak reference to itself. A shared one would form a cycle, and the engine
  // would never be destroyed.
  auto weak = std::weak_ptr<Engine>(a);
  a->self_handle.set(weak);
  EXPECT_EQ(upgrade_engine_handle(*b), a);
}

TEST(EngineState, TransportPosition) {
  Engine e(2, std::chrono::seconds(5), 1024);
  // The position is the stored part plus the time since the start instant, and that time counts
  // when the transport runs and the instant lies in the past.
  e.transport.stored_pos.set(2.0f);
  EXPECT_EQ(transport_position(e.transport), 2.0f);
  // Running without a start instant adds nothing.
  e.transport.running.store(true);
  EXPECT_EQ(transport_position(e.transport), 2.0f);
  e.transport.started_at.set(std::chrono::steady_clock::now() - std::chrono::seconds(3));
  float p = transport_position(e.transport);
  // 2 stored plus 3 elapsed gives at least 5. The wide upper limit leaves room for a slow machine.
  EXPECT_GE(p, 5.0f);
  EXPECT_LT(p, 60.0f);
  // A start instant in the future adds nothing.
  e.transport.started_at.set(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(transport_position(e.transport), 2.0f);
  e.transport.running.store(false);
  e.transport.started_at.set(std::chrono::steady_clock::now() - std::chrono::seconds(3));
  // The start instant is 3 seconds old again, but a stopped transport ignores it and reports the
  // stored 2.
  EXPECT_EQ(transport_position(e.transport), 2.0f);
}

}  // namespace
}  // namespace velmora
