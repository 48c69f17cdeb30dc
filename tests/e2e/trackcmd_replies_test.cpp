// Replies of the track commands and the transport through the real engine
// program and its socket.
#include <regex>

#include "trackcmd_support.hpp"

namespace velmora::e2e {
namespace {

// Each test sends JSON request lines through the socket to an engine of its own and checks the
// text that comes back. The fixture starts a new sound server and engine for each test, so no
// tracks, tempo or counters carry over between tests. Within a test one engine answers all
// requests in turn, so a reply can depend on the requests before it and the order of table rows
// matters. Fixed replies are compared whole, while replies holding times or machine-dependent
// counts are matched by a regular expression or searched for a part.
class TrackCommandReplies : public EngineWithSound {};

struct Case {
  const char* request;
  const char* reply;
};

// The listener, tempo and transport rows build on state left by earlier rows. The last tempo row,
// for instance, restores 120 bpm, which the transport rows then count on.
TEST_F(TrackCommandReplies, WithNoTracks) {
  // Position 2.25 s at 120 bpm is 4.5 beats. In 3/8 the four whole beats fill one bar and leave
  // one over, hence bar 2 beat 2; the lower figure does not change the beat count. A top figure of
  // 0 is taken as 1, so each beat is a bar and the same position is bar 5 beat 1. Out-of-range
  // tempos are clamped to 20 or 300, whereas a wait that is too long is refused.
  const Case cases[] = {
      {R"({"action":"volume","name":"a","volume":0.5})", "Error: 'a' not found"},
      {R"({"action":"volume","name":"all"})", "Error: 'all' not found"},
      {R"({"action":"volume","name":"*"})", "Error: no tracks match '*'"},
      {R"({"action":"pan","name":"a"})", "Error: 'a' not found"},
      {R"({"action":"pan","name":"a*"})", "Error: no tracks match 'a*'"},
      {R"({"action":"pitch","name":"a","semitones":2})", "Error: 'a' not found"},
      {R"({"action":"pitch","name":"a*"})", "Error: no tracks match 'a*'"},
      {R"({"action":"volume_all","volume":0.75})", "OK: global sound volume=0.75"},
      {R"({"action":"volume_all"})", "OK: global sound volume=1"},
      {R"({"action":"pos","name":"a"})", "Error: 'a' not found"},
      {R"({"action":"pos","name":"*"})", "Error: no tracks match '*'"},
      {R"({"action":"spatial"})", "Error: spatial requires a track name"},
      {R"({"action":"spatial","name":"a"})", "Error: 'a' not found"},
      {R"({"action":"spatial","name":"a*"})", "Error: no tracks match 'a*'"},
      {R"({"action":"listener"})", "OK: listener pos=(0.000,0.000,0.000) forward=(0.000,0.000,1.000)"},
      {R"({"action":"listener","listener_x":1,"listener_y":2,"listener_z":3})",
       "OK: listener pos=(1.000,2.000,3.000) forward=(0.000,0.000,1.000)"},
      {R"({"action":"listener","listener_x":0,"listener_y":0,"listener_z":0,"listener_yaw":90})",
       "OK: listener pos=(0.000,0.000,0.000) forward=(1.000,0.000,-0.000)"},
      {R"({"action":"listener","listener_yaw":0})", "OK: listener pos=(0.000,0.000,0.000) forward=(0.000,0.000,1.000)"},
      {R"({"action":"list"})", "No tracks"},
      {R"({"action":"meters"})", "No tracks active"},
      {R"({"action":"wait"})", "Warning: wait skipped (no duration provided)"},
      {R"({"action":"wait","wait":0.05})", "OK: waited 0.050s"},
      {R"({"action":"wait","duration":0.02})", "OK: waited 0.020s"},
      {R"({"action":"wait","track_duration":true})", "Error: wait needs a track name when using track_duration"},
      {R"({"action":"wait","name":"a"})", "Error: track 'a' not found for wait"},
      {R"({"action":"wait","wait":1e40})", "Error: wait time must be a finite number of seconds, at most 86400"},
      {R"({"action":"wait","wait":100000})", "Error: wait time must be a finite number of seconds, at most 86400"},
      {R"({"action":"tempo","tempo":500})", "OK: tempo set to 300.00 bpm"},
      {R"({"action":"tempo","tempo":5})", "OK: tempo set to 20.00 bpm"},
      {R"({"action":"tempo"})", "OK: tempo set to 120.00 bpm"},
      {R"({"action":"pause"})", "No tracks to pause"},
      {R"({"action":"pause","name":"all"})", "No tracks to pause"},
      {R"({"action":"pause","name":"a"})", "Error: 'a' not found"},
      {R"({"action":"resume"})", "No tracks to resume"},
      {R"({"action":"resume","name":"a*"})", "No tracks to resume"},
      {R"({"action":"resume","name":"a"})", "Error: 'a' not found"},
      {R"({"action":"transport_status"})", "transport: stopped @ 0.000s (bpm 120.00)"},
      {R"({"action":"transport_beats"})", "transport: 0.000s | 0.000 beats | bar 1 beat 1 (4 / 4)"},
      {R"({"action":"transport_set","transport_pos":-5})", "OK: transport set to 0.000s"},
      {R"({"action":"transport_set","duration":2.25})", "OK: transport set to 2.250s"},
      {R"({"action":"transport_beats","sig_top":3,"sig_bottom":8})",
       "transport: 2.250s | 4.500 beats | bar 2 beat 2 (3 / 8)"},
      {R"({"action":"transport_beats","sig_top":0})", "transport: 2.250s | 4.500 beats | bar 5 beat 1 (1 / 4)"},
      {R"({"action":"transport_stop"})", "OK: transport stopped at 2.250s"},
      {R"({"action":"transport_set"})", "OK: transport set to 0.000s"},
  };
  // EXPECT lets the table run on after a wrong reply. A row that failed to change the state can
  // therefore make later rows fail too, so read the first failure first.
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // None of the rows loaded a file, so the cache and load figures must still be zero, including
  // the average over no loads. Free slots, cache limit and underruns may vary and are matched by
  // shape only. The match covers the whole line, so a new status field must be added here as well.
  const std::string status = request(R"({"action":"status"})");
  EXPECT_TRUE(std::regex_match(status, std::regex(R"(status: load_active=0 pending=0 slots_free=\d+ )"
                                                  R"(cache=0\.00MB/\d+\.\d\dMB hits=0 miss=0 vwav_cache=0 )"
                                                  R"(vwav_tracks=0 load_ms\(avg=0\.0,max=0\.0,n=0\) heavy_fx=0 )"
                                                  R"(streaming=0 vwav_debug=false underruns=\d+)")))
      << status;
}

TEST_F(TrackCommandReplies, WithPlayingTracks) {
  write_wav(path("tone.wav"), sine(440, 2.0, 0.3f), 1, 48000);
  // The names are picked for the patterns below: drum* matches two tracks, p* one and * all three,
  // while Pad matches none because names are case-sensitive.
  for (const char* n : {"drum1", "drum2", "pad"}) {
    const std::string reply =
        request(std::string(R"({"action":"loop","name":")") + n + R"(","file":")" + path("tone.wav") + R"("})");
    // The counts in the table need all three tracks, so the test ends here if one did not start.
    ASSERT_EQ(reply, std::string("OK: loop '") + n + "' started") << reply;
  }
  // The pause and resume rows form a chain. Pausing pad leaves two to pause and one already
  // paused, then * finds all three paused; after drum1 is resumed, all resumes two and reports one
  // as already playing. The tracks loop, so none ends midway and upsets the counts.
  const Case cases[] = {
      {R"({"action":"volume","name":"pad","volume":0.5,"duration":0.2})", "OK: volume set for 'pad'"},
      {R"({"action":"volume","name":"drum*","volume":0.5})", "OK: volume set for multiple tracks"},
      {R"({"action":"volume","name":"Pad"})", "Error: 'Pad' not found"},
      {R"({"action":"pan","name":"drum*","pan":-1})", "OK: pan set for 2 tracks"},
      {R"({"action":"pan","name":"p*","pan":1})", "OK: pan set for 1 tracks"},
      {R"({"action":"pan","name":"pad","pan":0.5,"duration":1})", "OK: pan set for 'pad'"},
      {R"({"action":"pitch","name":"*","semitones":1})", "OK: pitch set for 3 tracks"},
      {R"({"action":"pitch","name":"pad"})", "OK: pitch set for 'pad'"},
      {R"({"action":"pos","name":"pad","pos_x":1})", "OK: 'pad' position set"},
      {R"({"action":"pos","name":"d*"})", "OK: updated position for 2 track(s)"},
      {R"({"action":"spatial","name":"pad","occlusion":2})", "OK: spatial updated"},
      {R"({"action":"spatial","name":"drum*","spatial_mode":"stereo"})", "OK: spatial updated for 2 track(s)"},
      {R"({"action":"wait","name":"pad"})", "Warning: track 'pad' is looping; wait skipped"},
      {R"({"action":"pause","name":"pad"})", "OK: paused 1 track(s)"},
      {R"({"action":"pause"})", "OK: paused 2 track(s) (1 already paused)"},
      {R"({"action":"pause","name":"*"})", "OK: paused 0 track(s) (3 already paused)"},
      {R"({"action":"resume","name":"drum1"})", "OK: resumed 1 track(s)"},
      {R"({"action":"resume","name":"all"})", "OK: resumed 2 track(s) (1 already playing)"},
      {R"({"action":"resume","name":"zz*"})", "No tracks to resume"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;

  // Only the base name of the file is expected, though the tracks were started with a full path.
  // Each entry is searched for separately, so the order of the tracks is left open.
  const std::string list = request(R"({"action":"list"})");
  for (const char* n : {"drum1: file=tone.wav", "drum2: file=tone.wav", "pad: file=tone.wav"})
    EXPECT_NE(list.find(n), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 0) << "line breaks travel escaped";
  // The search is for two characters, a backslash and an n. A reply is one line on the socket, so
  // a real line break would end it before the last track.
  EXPECT_EQ(list.find("\\n") != std::string::npos, true) << list;
  // The peak depends on the moment of the request, so only its format is checked.
  const std::string meters = request(R"({"action":"meters"})");
  EXPECT_TRUE(std::regex_search(meters, std::regex(R"(pad: peak=\d\.\d{3})"))) << meters;
  const std::string status = request(R"({"action":"status"})");
  // Without this check the next one would also pass on a reply that has no load figures at all.
  EXPECT_NE(status.find("load_ms(avg="), std::string::npos) << status;
  EXPECT_EQ(status.find(",n=0)"), std::string::npos) << "the loads are counted: " << status;
}

TEST_F(TrackCommandReplies, WaitForAPlayedTrack) {
  write_wav(path("short.wav"), sine(440, 0.4, 0.3f), 1, 48000);
  ASSERT_EQ(request(R"({"action":"play","name":"s","file":")" + path("short.wav") + R"("})"), "OK: play 's' started");
  // The clock starts before the wait request is sent, so the measured time covers the whole wait.
  // Only a lower bound is set, 10 ms under the 0.4 s of the file, since a busy machine may answer
  // later.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request(R"({"action":"wait","name":"s"})"), "OK: waited 0.400s");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.39);
}

TEST_F(TrackCommandReplies, StatusCountsLoadsAndTheCache) {
  // One second of mono float samples: 192000 bytes in the cache.
  write_wav(path("one.wav"), sine(440, 1.0, 0.2f), 1, 48000);
  write_wav(path("two.wav"), sine(440, 2.0, 0.2f), 1, 48000);
  // The groups are cache size, hits, misses, loads and the debug flag, in that order; the checks
  // below use their numbers.
  const std::regex re(R"(status: load_active=0 pending=0 slots_free=\d+ cache=(\d+\.\d\d)MB/16\.00MB hits=(\d+) )"
                      R"(miss=(\d+) vwav_cache=0 vwav_tracks=0 load_ms\(avg=\d+\.\d,max=\d+\.\d,n=(\d+)\) )"
                      R"(heavy_fx=0 streaming=0 vwav_debug=(true|false) underruns=\d+)");
  // The figures are running totals after the request, not changes. The cache size is text so that
  // it is compared with the two decimals the reply prints.
  struct Step {
    const char* request;
    const char* cache_mb;
    int hits, misses, loads;
  };
  // 192000 bytes are 0.18 MB of 1048576 bytes each; adding the 384000 bytes of two.wav makes
  // 576000, or 0.55 MB. The second play of one.wav is a hit and adds no bytes, yet it raises the
  // load count, so loads equal hits plus misses.
  const Step steps[] = {
      {R"({"action":"vwav_debug_off"})", "0.00", 0, 0, 0},
      {R"({"action":"play","name":"a","file":"one.wav"})", "0.18", 0, 1, 1},
      {R"({"action":"play","name":"b","file":"one.wav"})", "0.18", 1, 1, 2},
      {R"({"action":"loop","name":"c","file":"two.wav"})", "0.55", 1, 2, 3},
      {R"({"action":"vwav_debug_on"})", "0.55", 1, 2, 3},
  };
  for (const auto& s : steps) {
    // A refused request would shift the totals of all later steps, so the test stops at the first
    // one.
    ASSERT_EQ(request(s.request).rfind("OK: ", 0), 0u) << s.request;
    const std::string status = request(R"({"action":"status"})");
    // The match refers into the status string, which must therefore be a named variable that
    // outlives the checks.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(status, m, re)) << status;
    EXPECT_EQ(m[1], s.cache_mb) << s.request;
    EXPECT_EQ(std::stoi(m[2]), s.hits) << s.request;
    EXPECT_EQ(std::stoi(m[3]), s.misses) << s.request;
    EXPECT_EQ(std::stoi(m[4]), s.loads) << s.request;
    EXPECT_EQ(m[5], std::string(s.request).find("vwav_debug_on") != std::string::npos ? "true" : "false");
  }
}

TEST_F(TrackCommandReplies, TransportAdvancesWithTempo) {
  ASSERT_EQ(request(R"({"action":"transport_start"})"), "OK: transport started at 0.000s");
  std::this_thread::sleep_for(1s);
  // At 120 bpm one second is two beats.
  std::smatch m;
  std::string beats = request(R"({"action":"transport_beats"})");
  const std::regex re(R"(transport: (\d+\.\d{3})s \| (\d+\.\d{3}) beats \| bar (\d+) beat (\d+) \(4 / 4\))");
  ASSERT_TRUE(std::regex_match(beats, m, re)) << beats;
  // Both numbers come from one reply, so they describe the same instant and can be compared
  // closely. The 0.01 leaves room for rounding to three decimals.
  double secs = std::stod(m[1]), b = std::stod(m[2]);
  EXPECT_GE(secs, 1.0);
  EXPECT_LT(secs, 1.5);
  EXPECT_NEAR(b, secs * 2, 0.01);
  // Under 1.5 s is under 3 beats, so the position is still in the first bar of four. Beats count
  // from 1: 2.02 beats is beat 3.
  EXPECT_EQ(m[3], "1");
  EXPECT_EQ(m[4], std::to_string(static_cast<int>(std::floor(b)) + 1));
  // At 60 bpm the same position is fewer beats; the position runs on.
  EXPECT_EQ(request(R"({"action":"tempo","tempo":60})"), "OK: tempo set to 60.00 bpm");
  beats = request(R"({"action":"transport_beats"})");
  ASSERT_TRUE(std::regex_match(beats, m, re)) << beats;
  EXPECT_GE(std::stod(m[1]), secs);
  // At 60 bpm a beat lasts a second, so both numbers agree. Beats are worked out from the position
  // in seconds with the current tempo, which is why their number falls from about 2 to about 1.
  EXPECT_NEAR(std::stod(m[2]), std::stod(m[1]), 0.01);
  const std::string status = request(R"({"action":"transport_status"})");
  EXPECT_EQ(status.rfind("transport: running @ 1.", 0), 0u) << status;
  EXPECT_NE(status.find("(bpm 60.00)"), std::string::npos) << status;
  const std::string stopped = request(R"({"action":"transport_stop"})");
  ASSERT_EQ(stopped.rfind("OK: transport stopped at 1.", 0), 0u) << stopped;
  // A transport that kept running would move on by 0.2 s here and no longer match the position in
  // the stop reply.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(request(R"({"action":"transport_status"})"),
            "transport: stopped @ " + stopped.substr(25, 5) + "s (bpm 60.00)");
}

}  // namespace
}  // namespace velmora::e2e
