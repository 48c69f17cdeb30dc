/*
 * Drives the speech commands from the test's thread while a second thread runs the loop that the
 * channel workers live on. A test calls speak, which turns JSON fields into a Command; the worker
 * runs the fake program, whose arguments are logged for said to read back, and then hands its
 * result to fake_start, which registers a track and records it. Failures come back through the
 * context's report hook. Both records are shared between the threads and guarded by one mutex.
 * TearDown has to see the channels end before it stops the loop, because the workers need the loop
 * to finish.
 */
#pragma once
// A speech context on a private event loop, with the fake `say` and a fake
// track starter: a started utterance becomes a track whose sink holds a
// short clip on an offline mixer, so it plays until the test renders the
// mixer (or removes the track).
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/audio_test_sources.hpp"
#include "engine/speech/speech_channel.hpp"
#include "engine/speech/speech_commands.hpp"
#include "engine/tracks/track_map.hpp"
#include "fake_programs.hpp"
#include "support/poll_until.hpp"

namespace velmora::test {

// Tests assert the result, so that they stop on a timeout before they index a list that is still
// too short.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return poll_until(done, limit, std::chrono::milliseconds(2));
}

// Filled in declared order by the braced list in fake_start, so a new field needs its value at the
// same place there. The sink is shared with the track and outlives the track's removal.
struct StartedTrack {
  std::string name, source, aux;
  float volume = 0, fadein = 0, pan = 0, semitones = 0;
  bool speech = false;
  std::size_t effects = 0;
  std::shared_ptr<audio::Sink> sink;
};

class SpeechFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment and the hooks are set before the loop's thread starts, so no worker sees
    // them half set.
    env.set("FAKE_LOG", log.string());
    env.set("FAKE_SAY_SECONDS", "0.02");
    env.set("SPEECH_TMPDIR", dir.path().string());
    ctx = std::make_shared<SpeechContext>(state, tracks, io.get_executor(), pool);
    ctx->self = ctx;
    ctx->programs.say = write_program(dir, "say", kFakeSay).string();
    ctx->start_track = [this](GeneratedTrackArgs a) { return fake_start(this, std::move(a)); };
    ctx->report = [this](std::string_view line) {
      std::lock_guard lk(m);
      reports.emplace_back(line);
    };
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Every channel ends; then the loop stops.
    std::vector<std::string> names;
    // The names are copied out first, so that no kill runs while the registry is held for reading.
    state.speech_instances.read([&](const SpeechRegistry& r) {
      for (const auto& kv : r) names.push_back(kv.first);
    });
    for (const auto& n : names) (void)cmd_speech_kill(state, n);
    wait_until([&] { return state.speech_instances.read([](const SpeechRegistry& r) { return r.empty(); }); });
    guard.reset();
    io.stop();
    runner.join();
    // Whatever a test left registered (its timers belong to the loop) goes
    // before the loop does.
    state.speech_instances.write([](SpeechRegistry& r) { r.clear(); });
  }

  // A static coroutine keeps its parameters in its own frame, whereas a lambda coroutine would
  // reach its captures through the lambda object, which may be gone after a suspension.
  static asio::awaitable<std::string> fake_start(SpeechFixture* f, GeneratedTrackArgs a) {
    if (a.name.empty()) co_return "Error: name is required for MIDI playback";
    if (f->tracks.read([&](const TrackMap& m) { return m.count(a.name) != 0; }))
      co_return "Error: '" + a.name + "' already exists";
    Track t;
    t.sink = f->mixer.add_sink();
    // 960 samples on 2 channels are 480 frames, or 10 ms at 48000 Hz. One render of 4096 frames in
    // finish_utterances runs past that end.
    t.sink->append(std::make_unique<audio::testing::BufferSource>(std::vector<float>(960, 0.1f), 2, 48000));
    // The track is registered before it is recorded, so a test that sees the count rise can
    // already find it in the map.
    f->tracks.write([&](TrackMap& m) { m.emplace(a.name, t); });
    std::lock_guard lk(f->m);
    f->started.push_back(
        {a.name, a.source, a.aux, a.volume, a.fadein, a.pan, a.semitones, a.speech, a.effects.size(), t.sink});
    co_return "OK: started '" + a.name + "' (source=" + a.source + ", aux=" + a.aux + ")";
  }

  std::size_t started_count() {
    std::lock_guard lk(m);
    return started.size();
  }
  StartedTrack started_at(std::size_t i) {
    std::lock_guard lk(m);
    return started.at(i);
  }
  std::vector<std::string> report_lines() {
    std::lock_guard lk(m);
    return reports;
  }
  // Plays every sink to its end, as the output would.
  void finish_utterances() {
    std::vector<float> buf(2 * 4096);
    mixer.render(buf.data(), 4096);
  }
  // The texts `say` was run with, in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& run : logged_runs(log))
      if (!run.empty()) out.push_back(run.back());
    return out;
  }
  // Takes the inside of a JSON object without its braces. A field left out stays unset in the
  // Command, which the commands tell apart from an empty value.
  std::string speak(const std::string& json_fields) {
    Command cmd;
    auto j = nlohmann::json::parse("{" + json_fields + "}");
    if (j.contains("name")) cmd.name = j["name"].get<std::string>();
    if (j.contains("text")) cmd.text = j["text"].get<std::string>();
    if (j.contains("voice")) cmd.voice = j["voice"].get<std::string>();
    if (j.contains("effect")) cmd.effect = j["effect"].get<std::string>();
    if (j.contains("rate")) cmd.rate = j["rate"].get<float>();
    if (j.contains("pitch")) cmd.pitch = j["pitch"].get<float>();
    if (j.contains("interrupt")) cmd.interrupt = j["interrupt"].get<bool>();
    if (j.contains("uninterruptible")) cmd.uninterruptible = j["uninterruptible"].get<bool>();
    return cmd_speak(*ctx, cmd);
  }
  bool has_track(const std::string& name) {
    return tracks.read([&](const TrackMap& m) { return m.count(name) != 0; });
  }

  TempDir dir{"velmora-speech"};
  std::filesystem::path log = dir / "say.log";
  ScopedEnv env;
  SpeechState state;
  RwCell<TrackMap> tracks;
  asio::io_context io;
  // Keeps run() from returning while no job is waiting.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread runner;
  BlockingPool pool{4};
  audio::Mixer mixer{48000};
  SpeechContextHandle ctx;
  std::mutex m;
  std::vector<StartedTrack> started;
  std::vector<std::string> reports;
};

}  // namespace velmora::test
