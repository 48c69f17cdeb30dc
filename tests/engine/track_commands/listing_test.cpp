// list, meters, status, wait and tempo.
#include "engine/track_commands/listing.hpp"

#include <chrono>
#include <cmath>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/audio/audio_device.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/tracks/status_line.hpp"
#include "trackcmd_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;
using testing::TrackCommandTest;

// Most tests set up tracks and engine counters directly, send a JSON request and compare the exact
// reply. Replies with one line per track are compared as unordered sets of lines, so the tests do
// not depend on map order. The meters command also appends one record per bus to a bounded
// history. The wait command sleeps on the io_context, so its tests measure elapsed time as well as
// the text.
class Listing : public TrackCommandTest {
 protected:
  std::shared_ptr<Bus> bus(const std::string& name, float gain) {
    auto b = get_or_create_bus(engine->dsp.bus_map, name);
    b->set_gain(gain);
    return b;
  }
  std::string wait(const std::string& json, std::chrono::duration<double>* took) {
    const auto t0 = std::chrono::steady_clock::now();
    // The reply is awaited to the end here, so the time measured includes the whole sleep.
    std::string reply = request(json);
    *took = std::chrono::steady_clock::now() - t0;
    return reply;
  }
};

// A multiset drops the order but keeps repeated lines, so a line printed twice still fails the
// comparison.
std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.insert(line);
  return out;
}

TEST_F(Listing, EmptyEngine) {
  EXPECT_EQ(request(R"({"action":"list"})"), "No tracks");
  EXPECT_EQ(request(R"({"action":"meters"})"), "No tracks active");
}

TEST_F(Listing, ListHasOneStatusLinePerTrack) {
  Track& a = add_track("a");
  Track& b = add_track("b");
  b.looping = true;
  const std::string reply = request(R"({"action":"list"})");
  EXPECT_EQ(reply.find('\n'), reply.rfind('\n')) << "two lines, one break";
  EXPECT_NE(reply.back(), '\n');
  // The expected lines come from track_status_line itself: this test covers how the list is put
  // together, not how a line is formatted.
  EXPECT_EQ(lines_of(reply), (std::multiset<std::string>{track_status_line("a", a), track_status_line("b", b)}));
}

TEST_F(Listing, MetersPerTrackAndPerBus) {
  auto fx = bus("fx", 0.5f);
  auto dry = bus("dry", 2.0f);
  Track& a = add_track("a");
  Track& b = add_track("b");
  Track& c = add_track("c");
  Track& d = add_track("d");
  a.peak->store(0.5f);
  b.peak->store(0.8f);
  c.peak->store(0.1234f);
  d.peak->store(0.3f);
  a.route_to(fx);
  b.route_to(fx);
  // A bus shows the highest peak of the tracks routed to it: a at 0.5 and b at 0.8 give fx 0.8.
  // The bus gains of 0.5 and 2.0 do not enter the figure. c has no route and appears only among
  // the tracks.
  d.route_to(dry);
  engine->transport.stored_pos.set(7.5f);
  const std::string reply = request(R"({"action":"meters"})");
  const std::string buses = "---- buses ----";
  const auto at = reply.find(buses);
  ASSERT_NE(at, std::string::npos) << reply;
  EXPECT_EQ(lines_of(reply.substr(0, at)),
            (std::multiset<std::string>{"a: peak=0.500", "b: peak=0.800", "c: peak=0.123", "d: peak=0.300"}));
  // The text after the heading begins with its line break, which gives the one empty line in the
  // expected set.
  EXPECT_EQ(lines_of(reply.substr(at + buses.size())),
            (std::multiset<std::string>{"", "bus fx: peak=0.800", "bus dry: peak=0.300"}));
  // One record is kept per bus, not per track, and each carries the transport position at the time
  // of the call.
  const auto history = engine->tracks.peak_history.get();
  ASSERT_EQ(history.size(), 2u);
  for (const auto& r : history) {
    EXPECT_FLOAT_EQ(r.transport_pos, 7.5f);
    EXPECT_FLOAT_EQ(r.peak, r.track == "fx" ? 0.8f : 0.3f) << r.track;
  }
}

TEST_F(Listing, MetersWithoutBusesKeepNoHistory) {
  add_track("a").peak->store(0.25f);
  EXPECT_EQ(request(R"({"action":"meters"})"), "a: peak=0.250");
  EXPECT_TRUE(engine->tracks.peak_history.get().empty());
}

TEST_F(Listing, PeakHistoryKeepsTheNewest256) {
  Track& a = add_track("a");
  a.route_to(bus("fx", 1.0f));
  // Each call adds one record for the single bus, with the loop index as its peak. Of 300 records
  // the oldest 44 are dropped, so the first one left is number 44.
  for (int i = 0; i < 300; ++i) {
    a.peak->store(static_cast<float>(i) / 1000.0f);
    cmd_meters(*engine, engine->transport);
  }
  const auto history = engine->tracks.peak_history.get();
  ASSERT_EQ(history.size(), 256u);
  EXPECT_FLOAT_EQ(history.front().peak, 44.0f / 1000.0f);
  EXPECT_FLOAT_EQ(history.back().peak, 299.0f / 1000.0f);
}

TEST_F(Listing, StatusFigures) {
  // The underrun count belongs to the whole process and other tests may have raised it, so it is
  // read here instead of being taken as zero.
  EXPECT_EQ(request(R"({"action":"status"})"),
            "status: load_active=0 pending=0 slots_free=2 cache=0.00MB/1.00MB hits=0 miss=0 vwav_cache=0 "
            "vwav_tracks=0 load_ms(avg=0.0,max=0.0,n=0) heavy_fx=0 streaming=0 vwav_debug=false underruns=" +
                std::to_string(audio::playback_underruns()));

  // The underrun count is the device layer's, appended last so that readers
  // of the older line keep working.
  const std::uint64_t underruns = audio::playback_underruns();
  audio::count_playback_underrun();
  audio::count_playback_underrun();
  // Setting the active count by hand does not change slots_free, which stays at 2 in the reply
  // below.
  engine->loading.loads_active = 3;
  engine->loading.loads_pending = 5;
  // The average is 39.5 / 3 = 13.17, printed as 13.2.
  engine->loading.load_times.set({10.0f, 25.5f, 4.0f});
  engine->loading.vwav_debug.set(true);
  Track& v = add_track("v");
  // Having metadata is what makes a track count in vwav_tracks.
  v.metadata = VwavMetadata{};
  Track& s = add_track("s");
  s.streaming = true;
  Track& fx = add_track("fx");
  EffectChain heavy;
  // Seven effects count as heavy and the six of the next track do not. Only the length of the
  // chain matters, so null entries will do.
  for (int i = 0; i < 7; ++i) heavy.push_back(nullptr);
  publish_chain(*fx.track_effects, std::move(heavy));
  Track& light = add_track("light");
  EffectChain six;
  for (int i = 0; i < 6; ++i) six.push_back(nullptr);
  publish_chain(*light.track_effects, std::move(six));
  EXPECT_EQ(request(R"({"action":"status"})"),
            "status: load_active=3 pending=5 slots_free=2 cache=0.00MB/1.00MB hits=0 miss=0 vwav_cache=0 "
            "vwav_tracks=1 load_ms(avg=13.2,max=25.5,n=3) heavy_fx=1 streaming=1 vwav_debug=true underruns=" +
                std::to_string(underruns + 2));
}

TEST_F(Listing, StatusCacheBudgetInMegabytes) {
  // 3 MB and 512 KB, printed as 3.50MB. The first argument is the number of load slots.
  auto big = std::make_shared<Engine>(4, std::chrono::seconds(1), 3u * 1024 * 1024 + 512 * 1024);
  const std::string reply = cmd_status(*big);
  EXPECT_NE(reply.find(" slots_free=4 "), std::string::npos) << reply;
  EXPECT_NE(reply.find(" cache=0.00MB/3.50MB "), std::string::npos) << reply;
}

TEST_F(Listing, WaitRepliesWithoutSleeping) {
  Track& looping = add_track("loop");
  looping.looping = true;
  Track& done = add_track("done");
  done.deadline->set(std::chrono::steady_clock::now() - 1s);
  add_track("empty", 0.0f);
  Track& late = add_track("late", 1.0f);
  // Playing would start at 2 s in a sound of 1 s, so nothing is left to wait for.
  late.play.start_at = 2.0f;
  struct Case {
    const char* request;
    const char* reply;
  };
  // Without a time, a given name means waiting for that track. An explicit time of 0 turns that
  // off unless track_duration is set, so "loop" with 0 gives the no-duration warning. 1e39 does
  // not fit in a float and is refused like 86401, which is just over the limit.
  const Case cases[] = {
      {R"({"action":"wait"})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","name":""})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","wait":0})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","wait":-4})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","track_duration":true})", "Error: wait needs a track name when using track_duration"},
      {R"({"action":"wait","name":"","track_duration":true})",
       "Error: wait needs a track name when using track_duration"},
      {R"({"action":"wait","name":"ghost"})", "Error: track 'ghost' not found for wait"},
      {R"({"action":"wait","name":"gh*"})", "Error: track 'gh*' not found for wait"},
      {R"({"action":"wait","name":"loop"})", "Warning: track 'loop' is looping; wait skipped"},
      {R"({"action":"wait","name":"done"})", "Warning: track 'done' already finished; wait skipped"},
      {R"({"action":"wait","name":"empty"})", "Warning: track 'empty' has no measurable duration; wait skipped"},
      {R"({"action":"wait","name":"late"})", "Warning: track 'late' has no measurable duration; wait skipped"},
      {R"({"action":"wait","name":"loop","wait":0})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","name":"loop","wait":0,"track_duration":true})",
       "Warning: track 'loop' is looping; wait skipped"},
      {R"({"action":"wait","wait":1e39})", "Error: wait time must be a finite number of seconds, at most 86400"},
      {R"({"action":"wait","wait":86401})", "Error: wait time must be a finite number of seconds, at most 86400"},
      {R"({"action":"wait","duration":1e300})", "Error: wait time must be a finite number of seconds, at most 86400"},
  };
  for (const auto& c : cases) {
    std::chrono::duration<double> took{};
    EXPECT_EQ(wait(c.request, &took), c.reply) << c.request;
    EXPECT_LT(took.count(), 0.5) << c.request << " answers without sleeping";
  }
}

TEST_F(Listing, WaitSleepsTheGivenTime) {
  struct Case {
    const char* request;
    const char* reply;
    double seconds;
  };
  // "wait" wins over "duration" when both are given. With a time and no track_duration the name is
  // not looked up, so "ghost" gives no error.
  const Case cases[] = {
      {R"({"action":"wait","wait":0.25})", "OK: waited 0.250s", 0.25},
      {R"({"action":"wait","duration":0.1})", "OK: waited 0.100s", 0.1},
      {R"({"action":"wait","wait":0.05,"duration":5})", "OK: waited 0.050s", 0.05},
      {R"({"action":"wait","name":"ghost","wait":0.05})", "OK: waited 0.050s", 0.05},
  };
  for (const auto& c : cases) {
    std::chrono::duration<double> took{};
    EXPECT_EQ(wait(c.request, &took), c.reply) << c.request;
    // Only a lower bound is checked, since a loaded machine may sleep longer.
    EXPECT_GE(took.count(), c.seconds) << c.request;
  }
}

TEST_F(Listing, WaitForATrack) {
  add_track("clip", 0.3f);
  // The length of 10 s is far from the 200 ms deadline set below, so the reply shows which of the
  // two was used.
  Track& timed = add_track("timed", 10.0f);
  std::chrono::duration<double> took{};
  // The whole clip from its start, not what is left of it.
  EXPECT_EQ(wait(R"({"action":"wait","name":"clip"})", &took), "OK: waited 0.300s");
  EXPECT_GE(took.count(), 0.3);
  // Until the play deadline, not the length of the sound.
  timed.deadline->set(std::chrono::steady_clock::now() + 200ms);
  const std::string r = wait(R"({"action":"wait","name":"timed"})", &took);
  // Less than 200 ms, because some of the time to the deadline passes before the request is
  // handled.
  EXPECT_GE(took.count(), 0.15);
  ASSERT_EQ(r.rfind("OK: waited 0.", 0), 0u) << r;
  // "OK: waited " is 11 characters long, and stod stops at the "s" after the number.
  EXPECT_NEAR(std::stod(r.substr(11)), 0.2, 0.05) << r;
  // A time and the track: one after the other, the total is the sum.
  EXPECT_EQ(wait(R"({"action":"wait","name":"clip","wait":0.1,"track_duration":true})", &took), "OK: waited 0.400s");
  EXPECT_GE(took.count(), 0.4);
  // A warning after the sleep replaces the reply.
  EXPECT_EQ(wait(R"({"action":"wait","name":"timed","wait":0.05,"track_duration":true})", &took),
            "Warning: track 'timed' already finished; wait skipped");
  // The deadline ran out during the waits above, so the track part gives a warning, but the 0.05 s
  // were still slept first.
  EXPECT_GE(took.count(), 0.05);
}

TEST_F(Listing, WaitDoesNotBlockTheThread) {
  // A long and a short wait on one single-threaded io_context: the short one
  // answers first, so the long one never held the thread.
  asio::io_context io;
  std::vector<std::string> replies;
  // The callbacks run on the one thread inside io.run, so replies needs no lock. Nothing starts
  // before that call, which puts both waits in the queue together.
  auto run = [&](float secs) {
    asio::co_spawn(io, cmd_wait(std::nullopt, secs, false, engine), [&](std::exception_ptr e, std::string reply) {
      ASSERT_FALSE(e);
      replies.push_back(reply);
    });
  };
  run(0.4f);
  run(0.05f);
  io.run();
  EXPECT_EQ(replies, (std::vector<std::string>{"OK: waited 0.050s", "OK: waited 0.400s"}));
}

TEST_F(Listing, TempoIsClamped) {
  struct Case {
    const char* request;
    const char* reply;
    float stored;
  };
  // The range is 20 to 300 and a missing value means 120. The reply rounds to two decimals while
  // the cell keeps the full value, as 93.456 shows. Numbers too large for a float end at the
  // nearer limit.
  const Case cases[] = {
      {R"({"action":"tempo","tempo":500})", "OK: tempo set to 300.00 bpm", 300.0f},
      {R"({"action":"tempo","tempo":5})", "OK: tempo set to 20.00 bpm", 20.0f},
      {R"({"action":"tempo","tempo":-1e39})", "OK: tempo set to 20.00 bpm", 20.0f},
      {R"({"action":"tempo","tempo":1e39})", "OK: tempo set to 300.00 bpm", 300.0f},
      {R"({"action":"tempo","tempo":93.456})", "OK: tempo set to 93.46 bpm", 93.456f},
      {R"({"action":"tempo"})", "OK: tempo set to 120.00 bpm", 120.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.request), c.reply) << c.request;
    EXPECT_FLOAT_EQ(engine->transport.tempo.get(), c.stored) << c.request;
  }
  // NaN goes to the lower limit. It is passed directly because JSON has no way to write it.
  EXPECT_EQ(cmd_tempo(std::nanf(""), *engine), "OK: tempo set to 20.00 bpm");
}

}  // namespace
}  // namespace velmora
