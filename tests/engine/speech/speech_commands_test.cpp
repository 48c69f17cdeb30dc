// The replies of the speech, native-speech and screen-reader actions.
#include <algorithm>
#include <regex>

#include "engine/speech/native_speech.hpp"
#include "speech_fixture.hpp"

namespace velmora {
namespace {

using test::wait_until;

// Most checks here look at a reply alone and do not wait for the speech itself. The loop is
// running all the same, so accepted jobs are worked on in the background.
class SpeechCommands : public test::SpeechFixture {};

TEST_F(SpeechCommands, SpeakReplies) {
  struct Case {
    const char* fields;
    const char* reply;
  };
  // The order of the rows matters, as they share one context. The fifth row creates "speech" with
  // the default voice and rate; the sixth asks for Alex at 90 and must still be answered with
  // Samantha at 200.
  const Case cases[] = {
      {R"("name":"x")", "Error: text is required for speak"},
      {R"("text":" \t ")", "Error: text is required for speak"},
      {R"("text":"a\u0000b")", "Error: speech text contains a NUL character"},
      {R"("text":"hello","voice":"Al\u0000ex")", "Error: speech voice contains a NUL character"},
      {R"("text":"hello")", "OK: queued speech on 'speech' (voice=Samantha, rate=200.0)"},
      // An existing channel keeps its voice and rate; the reply shows them.
      {R"("text":"hello","voice":"Alex","rate":90)", "OK: queued speech on 'speech' (voice=Samantha, rate=200.0)"},
      // One decimal of the stored 32-bit value (123.45 is 123.4499969...).
      {R"("name":"v","text":"hi","voice":"","rate":123.45)", "OK: queued speech on 'v' (voice=, rate=123.4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(speak(c.fields), c.reply) << c.fields;
  // Empty text with a file: the text still counts.
  Command cmd;
  // An empty text is still a present one and hides the file. The file counts only once text is
  // unset, as the reset below shows.
  cmd.text = "";
  cmd.file = "some words";
  EXPECT_EQ(cmd_speak(*ctx, cmd), "Error: text is required for speak");
  cmd.text.reset();
  cmd.name = "f";
  EXPECT_EQ(cmd_speak(*ctx, cmd), "OK: queued speech on 'f' (voice=Samantha, rate=200.0)");
}

TEST_F(SpeechCommands, ChannelManagementReplies) {
  EXPECT_EQ(cmd_speech_list(state), "No speech instances");
  EXPECT_EQ(cmd_speech_new(*ctx, std::string("a"), std::string("Alex"), 150.0f),
            "OK: speech instance 'a' ready (voice=Alex, rate=150.0)");
  // New refuses a name that exists, while speak and set accept it and use the channel.
  EXPECT_EQ(cmd_speech_new(*ctx, std::string("a"), std::nullopt, std::nullopt),
            "Error: speech instance 'a' already exists");
  // The length is given because a plain literal would end at the NUL: with 3, the string holds x,
  // NUL and y.
  EXPECT_EQ(cmd_speech_new(*ctx, std::string("b"), std::string("x\0y", 3), std::nullopt),
            "Error: speech voice contains a NUL character");
  const std::string fresh = cmd_speech_new(*ctx, std::nullopt, std::nullopt, std::nullopt);
  // A channel without a name gets one made of "tts" and a number. The number differs from run to
  // run, so it is captured and only its upper bound is checked.
  const std::regex tts("OK: speech instance 'tts([0-9]+)' ready \\(voice=Samantha, rate=200\\.0\\)");
  std::smatch mt;
  ASSERT_TRUE(std::regex_match(fresh, mt, tts)) << fresh;
  EXPECT_LE(std::stoul(mt[1]), 65535u);

  EXPECT_EQ(cmd_speech_set(*ctx, "", std::string("V"), 1.0f), "Error: speech name is required");
  EXPECT_EQ(cmd_speech_set(*ctx, "a", std::string("x\0", 2), 1.0f), "Error: speech voice contains a NUL character");
  // A value that is not given stays as it was: the rate is still the 150 from creation.
  EXPECT_EQ(cmd_speech_set(*ctx, "a", std::string("Fred"), std::nullopt),
            "OK: speech 'a' set to voice=Fred rate=150.0");
  // Set on an unknown name creates the channel and fills the missing voice with the default.
  EXPECT_EQ(cmd_speech_set(*ctx, "new", std::nullopt, 250.0f), "OK: speech 'new' set to voice=Samantha rate=250.0");

  // The three commands share one signature, so one loop covers their common refusals.
  for (auto* fn : {&cmd_speech_stop, &cmd_speech_clear, &cmd_speech_kill}) {
    EXPECT_EQ(fn(state, ""), "Error: speech name is required");
    EXPECT_EQ(fn(state, "ghost"), "Error: speech instance 'ghost' not found");
  }
  // Channel "a" has not spoken at all: stop and clear need a channel, not an utterance.
  EXPECT_EQ(cmd_speech_stop(state, "a"), "OK: stopped speech 'a'");
  EXPECT_EQ(cmd_speech_clear(state, "a"), "OK: cleared speech queue 'a'");

  const std::string list = cmd_speech_list(state);
  EXPECT_NE(list.find("a voice=Fred rate=150.0"), std::string::npos) << list;
  EXPECT_NE(list.find("new voice=Samantha rate=250.0"), std::string::npos) << list;
  // Three channels are registered: "a", the tts one and "new"; "b" was refused. Lines are
  // separated, not ended, by a newline, so three lines have two. Their order is not assumed, hence
  // the searches above.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;

  EXPECT_EQ(cmd_speech_kill(state, "a"), "OK: killed speech 'a'");
  // The search text matches this channel alone, because neither "new" nor a tts name ends in "a".
  ASSERT_TRUE(wait_until([&] { return cmd_speech_list(state).find("a voice") == std::string::npos; }));
}

TEST_F(SpeechCommands, AChannelWhoseWorkerEndedIsNotRunning) {
  // An entry whose receiving end is gone, as in the moment after a kill.
  auto q = make_queue<SpeechMessage>(io.get_executor());
  // With the receiving end closed, a message sent through q.first cannot be delivered, which is
  // how the commands notice that the worker has ended.
  q.second.close();
  state.speech_instances.write([&](SpeechRegistry& r) {
    r.emplace("gone", SpeechInstance{make_cell<std::string>("Alex"), make_cell<float>(80.0f), q.first, 999});
  });
  EXPECT_EQ(speak(R"("name":"gone","text":"hi")"), "Error: speech instance 'gone' not running");
  EXPECT_EQ(cmd_speech_stop(state, "gone"), "Error: speech instance 'gone' not running");
  EXPECT_EQ(cmd_speech_clear(state, "gone"), "Error: speech instance 'gone' not running");
  EXPECT_EQ(cmd_speech_kill(state, "gone"), "OK: killed speech 'gone'");
  // Set needs only the stored voice and rate, not a worker, so it succeeds: Alex stays and 80
  // becomes 70. It also shows that the kill above left the entry in place.
  EXPECT_EQ(cmd_speech_set(*ctx, "gone", std::nullopt, 70.0f), "OK: speech 'gone' set to voice=Alex rate=70.0");
  // There is no worker to remove this entry. Left in, it would make TearDown wait for an empty
  // registry until its five-second limit.
  state.speech_instances.write([](SpeechRegistry& r) { r.erase("gone"); });
}

TEST_F(SpeechCommands, VoicesAndVolume) {
  EXPECT_EQ(cmd_speech_voices(),
            "Say voices:\nSay voices unavailable on this platform\n\nNative voices:\nNative voices unsupported on "
            "this platform");
  RwCell<float> volume{1.0f};
  std::vector<std::string> debug;
  auto log = [&](std::string_view l) { debug.emplace_back(l); };
  struct Case {
    float v;
    const char* reply;
  };
  // The volume is stored and shown as given: -2 is not raised to 0, and 1 is printed without the
  // decimal that rates have.
  const Case cases[] = {{1.0f, "OK: global speech volume=1"},
                        {0.5f, "OK: global speech volume=0.5"},
                        {-2.0f, "OK: global speech volume=-2"},
                        {3.25f, "OK: global speech volume=3.25"}};
  for (const auto& c : cases) {
    EXPECT_EQ(cmd_speech_volume(volume, c.v, log), c.reply);
    EXPECT_EQ(volume.get(), c.v);
  }
  // The first call logs its entry and then its reply, so the first two lines belong to the case
  // with volume 1.
  EXPECT_EQ(debug.front(), "cmd_speech_volume ENTER: volume=1");
  EXPECT_EQ(debug[1], "cmd_speech_volume: OK: global speech volume=1");
}

// The channel "real" exists as an ordinary one, so the "not found" replies for it below show that
// the native commands do not look among those channels.
TEST_F(SpeechCommands, NativeSpeechAndScreenReaderAnswerTheirPlatformErrors) {
  (void)speak(R"("name":"real","text":"hello")");
  auto with = [](std::optional<std::string> text, std::optional<std::string> file) {
    Command c;
    c.text = std::move(text);
    c.file = std::move(file);
    return c;
  };
  struct Case {
    std::string reply, want;
  };
  // The commands run while this table is built, row by row; the loop below only compares finished
  // replies. Missing input is reported ahead of the missing platform support, and the wanted texts
  // hold on a platform other than macOS and Windows.
  const Case cases[] = {
      {cmd_speak_native(with(std::nullopt, std::nullopt)), "Error: text is required for speak_native"},
      {cmd_speak_native(with(std::string(""), std::string("file"))), "Error: text is required for speak_native"},
      {cmd_speak_native(with(std::string(" hi "), std::nullopt)),
       "Error: native speech is only supported on macOS/Windows"},
      {cmd_speak_native(with(std::nullopt, std::string("f.txt"))),
       "Error: native speech is only supported on macOS/Windows"},
      {cmd_speech_native_set("", std::string("V"), 1.0f), "Error: speech name is required"},
      {cmd_speech_native_set("n", std::nullopt, std::nullopt),
       "Error: native speech is only supported on macOS/Windows"},
      {cmd_speech_native_stop(state, ""), "Error: speech name is required"},
      {cmd_speech_native_stop(state, "real"), "Error: native speech instance 'real' not found"},
      {cmd_speech_native_kill(state, ""), "Error: speech name is required"},
      {cmd_speech_native_kill(state, "x"), "Error: native speech instance 'x' not found"},
      {cmd_speech_native_list(state), "No native speech instances"},
      {cmd_nvda(with(std::string("  "), std::nullopt)), "Error: nvda requires <text>"},
      {cmd_nvda(with(std::nullopt, std::nullopt)), "Error: nvda requires <text>"},
      {cmd_nvda(with(std::string("read"), std::nullopt)), "Error: NVDA speech is only supported on Windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, c.want);
}

}  // namespace
}  // namespace velmora
