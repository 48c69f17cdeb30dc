// Track positions, spatial settings and the listener.
#include "engine/track_commands/position.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "trackcmd_fixture.hpp"

namespace velmora {
namespace {

using testing::TrackCommandTest;

// Sends pos, spatial and listener requests as JSON through the dispatcher and compares both the
// reply and the values stored in the track or the engine. Several tables run against one engine,
// so a row starts from what the row before it left, and reordering rows changes the expected
// values. Where JSON cannot express the input, or exact floats matter, the tests call the handler
// functions directly with an update struct.
class Position : public TrackCommandTest {};

// Compares by component with a small tolerance; `what` names the failing table row in the output.
void expect_vec(const Vec3& v, float x, float y, float z, const std::string& what) {
  EXPECT_NEAR(v[0], x, 1e-5) << what;
  EXPECT_NEAR(v[1], y, 1e-5) << what;
  EXPECT_NEAR(v[2], z, 1e-5) << what;
}

TEST_F(Position, Replies) {
  add_track("door");
  add_track("drip1");
  add_track("drip2");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The form of the name picks the reply, not the number of matches: "do*" reaches only door yet
  // gets the counting text. A pos without a name looks up the empty name and fails there, while
  // spatial turns down a missing or empty name with its own message.
  const Case cases[] = {
      {R"({"action":"pos","name":"door","pos_x":1})", "OK: 'door' position set"},
      {R"({"action":"pos","name":"drip*"})", "OK: updated position for 2 track(s)"},
      {R"({"action":"pos","name":"do*"})", "OK: updated position for 1 track(s)"},
      {R"({"action":"pos","name":"window"})", "Error: 'window' not found"},
      {R"({"action":"pos"})", "Error: '' not found"},
      {R"({"action":"pos","name":"w*"})", "Error: no tracks match 'w*'"},
      {R"({"action":"spatial","name":"door"})", "OK: spatial updated"},
      {R"({"action":"spatial","name":"dr*","occlusion":0.5})", "OK: spatial updated for 2 track(s)"},
      {R"({"action":"spatial"})", "Error: spatial requires a track name"},
      {R"({"action":"spatial","name":""})", "Error: spatial requires a track name"},
      {R"({"action":"spatial","name":"window"})", "Error: 'window' not found"},
      {R"({"action":"spatial","name":"win*"})", "Error: no tracks match 'win*'"},
      {R"({"action":"listener"})", "OK: listener pos=(0.000,0.000,0.000) forward=(0.000,0.000,1.000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(Position, PosDefaultsAndPatterns) {
  add_track("a1");
  add_track("a2");
  add_track("b");
  EXPECT_EQ(request(R"({"action":"pos","name":"a1","pos_x":2})"), "OK: 'a1' position set");
  // Coordinates left out of a pos take fixed defaults, not the present position: y becomes 0 and z
  // becomes 1, although the track stood at z 0.
  expect_vec(track("a1").position->load(), 2, 0, 1, "only x given");
  EXPECT_EQ(request(R"({"action":"pos","name":"a*","pos_x":-1,"pos_y":2,"pos_z":-3})"),
            "OK: updated position for 2 track(s)");
  expect_vec(track("a1").position->load(), -1, 2, -3, "a1");
  expect_vec(track("a2").position->load(), -1, 2, -3, "a2");
  expect_vec(track("b").position->load(), 0, 0, 0, "b untouched");
}

TEST_F(Position, SpatialChangesOnlyWhatIsGiven) {
  Track& t = add_track("a");
  // Position and mode start away from the values a reset would give, so a field that is wrongly
  // overwritten shows up.
  t.position->store(Vec3{4, 5, 6});
  t.spatial_mode->store(0);
  struct Case {
    const char* request;
    std::uint8_t mode;
    float occlusion, air;
    Vec3 pos;
  };
  // Fields pile up from row to row: pos_y 3 from the first row is still there in the last. "HRTF"
  // and "binaural" give mode 1, "Stereo" and "mono" give 0, and the unknown "3d" and the empty
  // text keep the mode. Occlusion 1.5 is stored as 1 and -2 as 0; air absorption 7 is stored as 1.
  const Case cases[] = {
      {R"({"action":"spatial","name":"a","pos_y":3})", 0, 0.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","spatial_mode":"HRTF"})", 1, 0.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","spatial_mode":"3d"})", 1, 0.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","spatial_mode":""})", 1, 0.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","spatial_mode":"Stereo"})", 0, 0.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","spatial_mode":"binaural","occlusion":1.5})", 1, 1.0f, 0.0f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","occlusion":-2,"air_absorption":0.25})", 1, 0.0f, 0.25f, {4, 3, 6}},
      {R"({"action":"spatial","name":"a","air_absorption":7,"pos_x":-1,"pos_z":0})", 1, 0.0f, 1.0f, {-1, 3, 0}},
      {R"({"action":"spatial","name":"a","spatial_mode":"mono"})", 0, 0.0f, 1.0f, {-1, 3, 0}},
      {R"({"action":"spatial","name":"a"})", 0, 0.0f, 1.0f, {-1, 3, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(c.request), "OK: spatial updated") << c.request;
    EXPECT_EQ(t.spatial_mode->load(), c.mode) << c.request;
    EXPECT_FLOAT_EQ(t.occlusion->load(), c.occlusion) << c.request;
    EXPECT_FLOAT_EQ(t.air_absorption->load(), c.air) << c.request;
    expect_vec(t.position->load(), c.pos[0], c.pos[1], c.pos[2], c.request);
  }
}

TEST_F(Position, SpatialClampsNaNToZero) {
  Track& t = add_track("a");
  // Starting at 0.5 tells a NaN stored as 0 from a NaN that was skipped. JSON has no NaN or
  // infinity, so the update is built by hand.
  t.occlusion->store(0.5f);
  SpatialUpdate u;
  u.occlusion = std::nanf("");
  u.air_absorption = INFINITY;
  spatial_update_track(u, t);
  EXPECT_EQ(t.occlusion->load(), 0.0f);
  EXPECT_EQ(t.air_absorption->load(), 1.0f);
}

TEST_F(Position, ListenerMovesAndTurns) {
  // The listener moves only when all three coordinates are given, so x and y alone change nothing.
  // Yaw 90 faces +x; adding pitch 30 keeps that yaw and gives cos 30 = 0.866 along x and sin 30 =
  // 0.5 upwards. A -0.000 is a tiny negative rounding rest of the sine or cosine, printed to three
  // places.
  struct Case {
    const char* request;
    const char* reply;
  };
  // One engine, the requests in order: each starts from the state the last left.
  const Case cases[] = {
      {R"({"action":"listener","listener_x":1,"listener_y":2})",
       "OK: listener pos=(0.000,0.000,0.000) forward=(0.000,0.000,1.000)"},
      {R"({"action":"listener","listener_yaw":90})",
       "OK: listener pos=(0.000,0.000,0.000) forward=(1.000,0.000,-0.000)"},
      {R"({"action":"listener","listener_pitch":30})",
       "OK: listener pos=(0.000,0.000,0.000) forward=(0.866,0.500,-0.000)"},
      {R"({"action":"listener","listener_x":1,"listener_y":-2,"listener_z":3.25})",
       "OK: listener pos=(1.000,-2.000,3.250) forward=(0.866,0.500,-0.000)"},
      {R"({"action":"listener","listener_yaw":180,"listener_pitch":0})",
       "OK: listener pos=(1.000,-2.000,3.250) forward=(-0.000,0.000,-1.000)"},
      {R"({"action":"listener","listener_yaw":-90})",
       "OK: listener pos=(1.000,-2.000,3.250) forward=(-1.000,0.000,-0.000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The up vector stays at +y even after a pitch, so it need not be at right angles to the forward
  // vector.
  expect_vec(engine->dsp.listener_up->load(), 0, 1, 0, "up is never changed");
}

TEST_F(Position, ListenerForwardIsUnitLength) {
  ListenerUpdate u;
  u.yaw = 37.0f;
  u.pitch = -61.0f;
  cmd_listener(u, *engine);
  const Vec3 f = engine->dsp.listener_forward->load();
  EXPECT_NEAR(f[0] * f[0] + f[1] * f[1] + f[2] * f[2], 1.0f, 1e-5);
  // Turning keeps the pitch, and reading the angles back gives them.
  ListenerUpdate yaw_only;
  // The pitch is left unset, so the handler has to recover -61 degrees from the stored forward
  // vector.
  yaw_only.yaw = 10.0f;
  cmd_listener(yaw_only, *engine);
  const Vec3 g = engine->dsp.listener_forward->load();
  // Pitch is the angle between y and the horizontal length, and yaw is the angle from +z towards
  // +x; 57.29578 turns radians into degrees.
  EXPECT_NEAR(std::atan2(g[1], std::sqrt(g[0] * g[0] + g[2] * g[2])) * 57.29578f, -61.0f, 1e-3);
  EXPECT_NEAR(std::atan2(g[0], g[2]) * 57.29578f, 10.0f, 1e-3);
}

}  // namespace
}  // namespace velmora
