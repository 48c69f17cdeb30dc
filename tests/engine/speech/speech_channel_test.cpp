// Speech channels and their workers: queueing, interrupts, stop, clear and
// kill, failures, the cache, and concurrent creation.
#include <atomic>
#include <barrier>

#include "speech_fixture.hpp"

namespace velmora {
namespace {

using test::wait_until;
using Strings = std::vector<std::string>;

// Each test gets its own context, loop thread and fake starter from the fixture. The worker acts
// on the loop's thread, so a test waits with wait_until before it reads what the worker did. A
// fixed sleep stands where the point is that nothing more happens.
class SpeechChannels : public test::SpeechFixture {};

// Leaves the samples as they are: the tests ask whether an effect was built and handed to the
// starter, not how it sounds.
class PassThrough final : public BusEffect {
 public:
  void process_block(float*, std::size_t) override {}
  std::unique_ptr<BusEffect> fresh_instance() const override { return std::make_unique<PassThrough>(); }
};

// Knows one kind; records the rate it was built for.
asio::awaitable<Result<std::unique_ptr<BusEffect>>> make_effect(std::atomic<int>* built, std::string kind,
                                                                std::uint32_t rate) {
  // The refusal comes before the store, so an unknown kind leaves the last recorded rate in place.
  if (kind != "lowpass") co_return err("Error: unknown effect '" + kind + "'");
  built->store(static_cast<int>(rate));
  // Held as the base type that the Result carries; co_return can then move the local, which a
  // unique_ptr needs as it cannot be copied.
  std::unique_ptr<BusEffect> fx = std::make_unique<PassThrough>();
  co_return fx;
}

TEST_F(SpeechChannels, QueuedJobsFollowOneAnother) {
  // The raw string ends inside the open text value and the appended quote closes it, giving
  // "name":"c","text":"one 300". The reply confirms the queueing only; the utterance starts later.
  for (const char* t : {"one 300", "two 400", "three 500"})
    ASSERT_EQ(speak(R"("name":"c","text":")" + std::string(t) + "\""),
              "OK: queued speech on 'c' (voice=Samantha, rate=200.0)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  // A clip stays in its sink until the mixer is rendered, so the first utterance cannot end by
  // itself during this pause. A second start here would mean that the worker did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(started_count(), 1u) << "the second job started while the first still played";
  for (std::size_t n = 2; n <= 3; ++n) {
    // One render ends the clip that plays and lets one more job start: the count reaches 2 after
    // the first render and 3 after the second.
    finish_utterances();
    ASSERT_TRUE(wait_until([&] { return started_count() == n; })) << n;
  }
  EXPECT_EQ(said(), (Strings{"one 300", "two 400", "three 500"}));
  const auto t = started_at(0);
  EXPECT_EQ(t.name, "c");
  EXPECT_EQ(t.source, "speech:Samantha");
  EXPECT_EQ(t.aux, "Samantha");
  EXPECT_TRUE(t.speech);
}

// The interrupt acts on the utterance that plays and on the jobs behind it: "second" and "third"
// do not even reach the speech program.
TEST_F(SpeechChannels, InterruptCutsTheUtteranceAndDropsTheWaitingJobs) {
  speak(R"("name":"c","text":"first")");
  speak(R"("name":"c","text":"second")");
  speak(R"("name":"c","text":"third")");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  // Keeps a share of the sink, so it can still be asked whether it was stopped once its track is
  // gone.
  const auto first = started_at(0).sink;
  speak(R"("name":"c","text":"urgent","interrupt":true)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 2; }));
  EXPECT_TRUE(first->is_stopped());
  // Ending "urgent" would let a surviving job start, so a count that stays at 2 shows that the
  // queue was emptied.
  finish_utterances();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(started_count(), 2u);
  EXPECT_EQ(said(), (Strings{"first", "urgent"}));
}

// Against a protected utterance the interrupt neither cuts nor drops, it only moves to the front.
// Sent as protected, queued, urgent, the jobs play as protected, urgent, queued.
TEST_F(SpeechChannels, InterruptDuringAnUninterruptibleUtterancePlaysNext) {
  speak(R"("name":"c","text":"protected","uninterruptible":true)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  speak(R"("name":"c","text":"queued")");
  speak(R"("name":"c","text":"urgent","interrupt":true)");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(started_count(), 1u);
  EXPECT_FALSE(started_at(0).sink->is_stopped());
  finish_utterances();
  ASSERT_TRUE(wait_until([&] { return started_count() == 2; }));
  finish_utterances();
  ASSERT_TRUE(wait_until([&] { return started_count() == 3; }));
  EXPECT_EQ(said(), (Strings{"protected", "urgent", "queued"}));
}

TEST_F(SpeechChannels, StopAndClearEndEvenAnUninterruptibleUtterance) {
  // Both rounds use the same channel, so the second one also shows that a channel still takes jobs
  // after a stop.
  for (const char* action : {"stop", "clear"}) {
    SCOPED_TRACE(action);
    // Starts add up over the rounds, so each round counts from its own base: 0 for stop, 1 for
    // clear.
    const std::size_t before = started_count();
    speak(R"("name":"c","text":"long )" + std::string(action) + R"(","uninterruptible":true)");
    speak(R"("name":"c","text":"after )" + std::string(action) + "\"");
    ASSERT_TRUE(wait_until([&] { return started_count() == before + 1; }));
    const std::string reply =
        std::string(action) == "stop" ? cmd_speech_stop(state, "c") : cmd_speech_clear(state, "c");
    EXPECT_EQ(reply, std::string(action) == "stop" ? "OK: stopped speech 'c'" : "OK: cleared speech queue 'c'");
    // The track must be gone before the next round, because the fake starter refuses a name that
    // is still in the track map.
    ASSERT_TRUE(wait_until([&] { return !has_track("c"); }));
    EXPECT_TRUE(started_at(before).sink->is_stopped());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started_count(), before + 1) << "a dropped job started";
  }
  // Unlike kill, both actions leave the channel registered with its voice and rate.
  EXPECT_EQ(cmd_speech_list(state), "c voice=Samantha rate=200.0");
}

TEST_F(SpeechChannels, KillEndsTheWorkerAndRemovesTheEntry) {
  // A running worker holds one reference to the context, so the use count tells whether it lives:
  // base before, base + 1 while it speaks, base again after the kill.
  const long base = ctx.use_count();
  speak(R"("name":"k","text":"going")");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  EXPECT_EQ(ctx.use_count(), base + 1);  // the worker's handle
  EXPECT_EQ(cmd_speech_kill(state, "k"), "OK: killed speech 'k'");
  // The worker takes its entry out after the reply, so the second kill must come after this wait:
  // while an entry remains, kill still answers OK.
  ASSERT_TRUE(wait_until([&] { return cmd_speech_list(state) == "No speech instances"; }));
  EXPECT_FALSE(has_track("k"));
  EXPECT_TRUE(wait_until([&] { return ctx.use_count() == base; }));
  EXPECT_EQ(cmd_speech_kill(state, "k"), "Error: speech instance 'k' not found");
}

TEST_F(SpeechChannels, AFailedJobIsReportedAndTheNextStartsAtTheNextTick) {
  speak(R"("name":"c","text":"will fail")");
  speak(R"("name":"c","text":"fine 600")");
  // The failed job starts no track, so the count reaches 1 through the second job alone, and no
  // render is needed to get there.
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  EXPECT_EQ(report_lines(),
            (Strings{"speech 'c': Error: speech synth failed (voice 'Samantha', status exit status: 3): no such voice "
                     "here"}));
  // A run is logged even when it fails, so both texts appear.
  EXPECT_EQ(said(), (Strings{"will fail", "fine 600"}));
}

// The rates 199.6 and 200.4 both round to 200 and the blanks around the text are dropped, so the
// two requests share one cache key. Two tracks start, but the program runs once.
TEST_F(SpeechChannels, AReplayComesFromTheCache) {
  speak(R"("name":"c","text":"again","rate":199.6)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  finish_utterances();
  speak(R"("name":"c","text":"  again ","rate":200.4)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 2; }));
  EXPECT_EQ(said(), (Strings{"again"}));
  EXPECT_EQ(state.speech_cache.read([](const SpeechCache& c) { return c.size(); }), 1u);
}

// The fixture leaves create_effect unset, which makes the effect fail. The clip is stored although
// its job fails, so the later request without an effect plays with no second run of the program.
TEST_F(SpeechChannels, AnEffectWithoutEffectProcessorsFailsButTheClipIsCached) {
  speak(R"("name":"c","text":"echoing","effect":"reverb")");
  ASSERT_TRUE(wait_until([&] { return !report_lines().empty(); }));
  EXPECT_EQ(report_lines()[0],
            "speech 'c': Error: effect 'reverb' cannot be built: the effect processors (create_effect) are not part "
            "of this build");
  EXPECT_EQ(started_count(), 0u);
  speak(R"("name":"c","text":"echoing")");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  EXPECT_EQ(said(), (Strings{"echoing"}));
}

TEST_F(SpeechChannels, AnEffectIsBuiltForTheTrack) {
  // Atomic because the factory runs away from the test's thread, which reads the value below.
  std::atomic<int> built{0};
  ctx->create_effect = [&built](std::string kind, Command, std::uint32_t rate) {
    return make_effect(&built, std::move(kind), rate);
  };
  speak(R"("name":"c","text":"wet","effect":"lowpass")");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  EXPECT_EQ(started_at(0).effects, 1u);
  EXPECT_EQ(built.load(), 48000);
  speak(R"("name":"c","text":"bad","effect":"nonsense","interrupt":true)");
  // The interrupt cuts "wet", so this job is reached without rendering the mixer. It starts no
  // track, so its report is what marks its end.
  ASSERT_TRUE(wait_until([&] { return report_lines().size() == 1; }));
  EXPECT_EQ(report_lines()[0], "speech 'c': Error: unknown effect 'nonsense'");
}

// The default voice is recognised whatever its case and outer blanks, and is then labelled
// voice_default. The requested pitch of 3 becomes 0 for it.
TEST_F(SpeechChannels, DefaultVoiceRunsWithoutVoiceArgumentAndWithoutPitch) {
  speak(R"("name":"c","text":"plain","voice":" Default_Voice ","pitch":3)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  auto t = started_at(0);
  EXPECT_EQ(t.source, "speech:voice_default");
  EXPECT_EQ(t.aux, "voice_default");
  EXPECT_EQ(t.semitones, 0.0f);
  auto runs = test::logged_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  // The log leaves out the program's name, so index 0 is the first argument. Finding -r there
  // shows that -v was left out, not passed with an empty value.
  EXPECT_EQ(runs[0][0], "-r");
  // Another voice keeps its pitch; an empty voice speaks as Samantha.
  speak(R"("name":"c","text":"pitched","voice":"","pitch":3,"interrupt":true)");
  ASSERT_TRUE(wait_until([&] { return started_count() == 2; }));
  EXPECT_EQ(started_at(1).semitones, 3.0f);
  // The channel was created with the default voice, yet this job speaks as Samantha: a voice given
  // with a job, even an empty one, wins over the channel's for that job.
  EXPECT_EQ(started_at(1).source, "speech:Samantha");
  runs = test::logged_runs(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1][0], "-v");
  EXPECT_EQ(runs[1][1], "Samantha");
}

// The channel stores 30 as given; the raise to 60 is applied for the run alone, so the list shows
// 30 before and after it.
TEST_F(SpeechChannels, ARateSetBelowSixtyShowsAsSetAndSpeaksAtSixty) {
  EXPECT_EQ(cmd_speech_set(*ctx, "slow", std::nullopt, 30.0f), "OK: speech 'slow' set to voice=Samantha rate=30.0");
  EXPECT_EQ(cmd_speech_list(state), "slow voice=Samantha rate=30.0");
  speak(R"("name":"slow","text":"slowly")");
  ASSERT_TRUE(wait_until([&] { return started_count() == 1; }));
  const auto runs = test::logged_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  // With a voice the arguments begin -v, Samantha, -r, 60, which puts the rate at index 3.
  EXPECT_EQ(runs[0][3], "60");
  EXPECT_EQ(cmd_speech_list(state), "slow voice=Samantha rate=30.0");
}

TEST_F(SpeechChannels, AnEmptyChannelNameNeverPlaysButCachesItsClip) {
  EXPECT_EQ(speak(R"("name":"","text":"nameless")"), "OK: queued speech on '' (voice=Samantha, rate=200.0)");
  ASSERT_TRUE(wait_until([&] { return !report_lines().empty(); }));
  // Speak accepts the empty name and creates a channel for it; it is the starter that refuses,
  // when the clip is already in the cache.
  EXPECT_EQ(report_lines()[0], "speech '': Error: name is required for MIDI playback");
  EXPECT_EQ(state.speech_cache.read([](const SpeechCache& c) { return c.size(); }), 1u);
  EXPECT_EQ(cmd_speech_list(state), " voice=Samantha rate=200.0");
}

TEST_F(SpeechChannels, ManyCreatorsOfOneNameGetOneChannelAndOneWorker) {
  const long base = ctx.use_count();
  constexpr int kThreads = 16;
  // One slot for each thread, so the writes need no lock. The slots begin as errors, so one that
  // was not written would fail the checks below.
  std::vector<Result<SpeechChannel>> got(kThreads, err(""));
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Releases the 16 threads together, so that they race to create the same name.
      sync.arrive_and_wait();
      // Each thread asks for its own pair, from V0 at 100 to V15 at 115. Which one wins is open,
      // so the results are compared with got[0] and not with a fixed voice.
      got[i] = ensure_speech_instance(*ctx, "same", "V" + std::to_string(i), 100.0f + i);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]) << got[0].error();
  for (int i = 1; i < kThreads; ++i) {
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->voice.get(), got[0]->voice.get());
    EXPECT_EQ(got[i]->rate.get(), got[0]->rate.get());
  }
  // Dropped before counting, so that nothing the results hold can add to the context's use count.
  got.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ctx.use_count(), base + 1) << "more than one worker runs";
  // The worker ends, and removes its own entry.
  EXPECT_EQ(cmd_speech_kill(state, "same"), "OK: killed speech 'same'");
  ASSERT_TRUE(wait_until([&] { return cmd_speech_list(state) == "No speech instances"; }));
}

TEST_F(SpeechChannels, WithoutTheEngineHandleNothingIsCreated) {
  // Undoes what SetUp set. Speak and new must then refuse before they touch the registry, which
  // the empty list confirms.
  ctx->self.reset();
  EXPECT_EQ(speak(R"("text":"hello")"), "Error: speech engine not initialized");
  EXPECT_EQ(cmd_speech_new(*ctx, std::string("n"), std::nullopt, std::nullopt), "Error: speech engine not initialized");
  EXPECT_EQ(cmd_speech_list(state), "No speech instances");
}

}  // namespace
}  // namespace velmora
