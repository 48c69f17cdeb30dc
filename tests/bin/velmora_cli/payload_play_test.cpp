// Requests that start tracks: play, loop, background, layer, midi, music,
// rapid and crossfade, and the load flags they share.
#include <gtest/gtest.h>

#include "payload_support.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::expect_requests;
using testing::request_of;

// The comparison is on compact JSON text, so a row fails when a number changes kind (0 against
// 0.0) or when an optional key appears that should have been left out. Key order and line breaks
// in the expected strings don't matter, because both sides pass through nlohmann::json, which
// sorts object keys and drops the white space between tokens.
TEST(PayloadPlay, KeysTypesAndAbsentKeys) {
  // Volume, fadein, pan and pitch are sent even when not given; the other optional keys appear
  // only when their words do. A blank word is not the same as a missing one for repeat_delay: "1",
  // "", "", "", "", "off" yields repeat_delay 0.0, while the short rows have no such key. Blank
  // start and loop points and a reverse of "off" leave no key. When both flags are given,
  // --stop-on-invalid beats --allow-invalid (0.0, not -1.0) and --no-stream beats --stream.
  // Stretch is converted before formant whatever the order typed, so 's' is the reported error.
  expect_requests({
      {{"play", "door", "door.wav"},
       R"({"action":"play","fadein":0.0,"file":"door.wav","name":"door","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"loop", "door", "door.wav", "--replace-on-end", "--replace"},
       R"({"action":"loop","fadein":0.0,"file":"door.wav","name":"door","pan":0.0,"pitch":0.0,"volume":1.0,
           "replace":true,"replace_on_end":true})"},
      {{"play", "door", "door.wav", "--repick"},
       R"({"action":"play","fadein":0.0,"file":"door.wav","name":"door","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"bgm", "b", "music/*.ogg", "--repick"},
       R"({"action":"background","fadein":0.0,"file":"music/*.ogg","name":"b","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"play", "a", "f", "0.5", "-1", "-0.25", "2", "10", "1.5", "0.5", "1", "3", "yes"},
       R"({"action":"play","name":"a","file":"f","volume":0.5,"fadein":-1.0,"pan":-0.25,"pitch":2.0,
           "play_duration":10.0,"repeat_delay":1.5,"start_at":0.5,"loop_start":1.0,"loop_end":3.0,"reverse":true})"},
      {{"play", "a", "f", "1", "0", "0", "0", "1", "", "", "", "", "off"},
       R"({"action":"play","name":"a","file":"f","volume":1.0,"fadein":0.0,"pan":0.0,"pitch":0.0,
           "play_duration":1.0,"repeat_delay":0.0})"},
      {{"play", "a", "f", "0.7"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":0.699999988079071})"},
      {{"play", "a", "f", "nan"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":null})"},
      {{"play", "a", "f", "--lfo-preset", " wob ", "--automation-preset", "sweep", "--effect-preset", " hall",
        "--stretch", "1.5", "--formant", "1"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,
           "lfo_preset":" wob ","automation_preset":"sweep","effect_preset":" hall","time_stretch":1.5,"formant":true})"},
      {{"play", "a", "f", "--formant", "0"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,"formant":false})"},
      {{"play", "a", "f", "--formant", " "},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"play", "a", "f", "--stop-on-invalid", "--allow-invalid"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,"stop_on_invalid":0.0})"},
      {{"play", "a", "f", "--allow-invalid"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,"stop_on_invalid":-1.0})"},
      {{"play", "a", "f", "--priority", "High", "--load-timeout-ms", "2500", "--stream"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,
           "priority":"High","load_timeout_ms":2500,"stream":true})"},
      {{"play", "a", "f", "--stream", "--no-stream"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,"stream":false})"},
      {{"play", "a", "f", "--no-stream"},
       R"({"action":"play","fadein":0.0,"file":"f","name":"a","pan":0.0,"pitch":0.0,"volume":1.0,"stream":false})"},
      // the first bad conversion, in the fixed order, is the error
      {{"play", "a", "f", "loud"}, R"({"error":"Expected number for 'loud'"})"},
      {{"play", "a", "f", "1,2,3"}, R"({"error":"Invalid range '1,2,3'"})"},
      {{"play", "a", "f", "x", "0", "y"}, R"({"error":"Expected number for 'x'"})"},
      {{"play", "a", "f", "1", "0", "0", "0", "1", "0", "0", "0", "0", "maybe"},
       R"({"error":"Expected bool for 'maybe'"})"},
      {{"play", "a", "f", "1", "0", "0", "0", "1", "0", "0", "0", "0", "yes", "--stretch", "s"},
       R"({"error":"Expected number for 's'"})"},
      {{"play", "a", "f", "--formant", "f", "--stretch", "s"}, R"({"error":"Expected number for 's'"})"},
  });
}

// The three actions get identical words, so a difference left after removing "action" comes from
// the builder's own choice of keys.
TEST(PayloadPlay, ActionsDifferOnlyInActionAndReplaceOnEnd) {
  // The numbers are single values and not ranges, because a range would be drawn separately for
  // each request and the equality checks would then fail by chance. --replace-on-end is included
  // on purpose: it must reach the loop request and be dropped from the other two.
  const std::vector<std::string> rest = {"a", "f", "0.5", "0", "0.25", "--replace-on-end", "--effect-preset", "x"};
  // Builds the request for one subcommand from the shared words and removes "action", the one key
  // that is expected to differ between the results.
  auto with = [&](const char* sub) {
    std::vector<std::string> w = {sub};
    w.insert(w.end(), rest.begin(), rest.end());
    json r = request_of(w);
    r.erase("action");
    return r;
  };
  // Play and background can be compared at once. Loop needs its additional key checked and then
  // erased before it can equal play, so the order of the lines below matters.
  json play = with("play"), loop = with("loop"), background = with("background");
  EXPECT_EQ(play, background);
  // at() throws when the key is missing, so a loop request that lost replace_on_end fails here and
  // is not hidden by the erase that follows.
  EXPECT_TRUE(loop.at("replace_on_end").get<bool>());
  loop.erase("replace_on_end");
  EXPECT_EQ(loop, play);
}

// A range such as "0.8,0.2" becomes two things in the request: a number drawn between its ends,
// and for some keys an extra "_expr" text with the ends put in ascending order.
TEST(PayloadPlay, RangesDrawAndSendTheirExprText) {
  // The numbers are random, so the bounds are checked over many requests; a single draw could fall
  // inside them by luck.
  for (int i = 0; i < 50; ++i) {
    // The words after the file are volume, fadein, pan, pitch, play duration and repeat delay.
    // Volume and repeat delay are written high end first to show that the ends are swapped, and
    // the blank fifth word skips the duration so that the sixth can be reached.
    json r = request_of({"play", "a", "f", "0.8,0.2", "0", "-1,1", "0", "", "3,1"});
    // The bounds are float literals because the request holds floats widened to double. The float
    // nearest 0.8 is about 0.800000012, so a draw at the top end would fail against the double
    // 0.8.
    EXPECT_GE(r["volume"].get<double>(), 0.2f);
    EXPECT_LE(r["volume"].get<double>(), 0.8f);
    EXPECT_EQ(r["volume_expr"], "0.2,0.8");
    EXPECT_EQ(r["pan_expr"], "-1,1");
    // Fadein was given as the single number "0", and a plain number carries no range text.
    EXPECT_FALSE(r.contains("fadein_expr"));
    EXPECT_EQ(r["repeat_delay_expr"], "1,3");
    EXPECT_GE(r["repeat_delay"].get<double>(), 1.0);
    EXPECT_LE(r["repeat_delay"].get<double>(), 3.0);
    // Here the ranges sit in the play duration (2 to 4) and start_at (1 to 2) positions. Both are
    // drawn like the others, but their range text is not sent, so the receiver sees only the drawn
    // number.
    json s = request_of({"play", "a", "f", "1", "0", "0", "0", "2,4", "0", "1,2"});
    EXPECT_GE(s["play_duration"].get<double>(), 2.0);
    EXPECT_LE(s["play_duration"].get<double>(), 4.0);
    EXPECT_GE(s["start_at"].get<double>(), 1.0);
    EXPECT_FALSE(s.contains("play_duration_expr") || s.contains("start_at_expr"));
  }
}

// With -r the name becomes the given name, an underscore and a random suffix. The file must stay
// as typed, since it says what to load while the name only labels the track.
TEST(PayloadPlay, RandomizeAppendsASuffixToTheNameOnly) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"play", "door", "door.wav", "-r"});
    const std::string name = r["name"];
    // 4 letters of "door", 1 underscore and 6 suffix characters make 11. This is an ASSERT so that
    // the substr(5) below is not reached with a name of another length; substr throws when the
    // start lies past the end.
    ASSERT_EQ(name.size(), 11u);
    EXPECT_EQ(name.substr(0, 5), "door_");
    for (char c : name.substr(5)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    EXPECT_EQ(r["file"], "door.wav");
    names.insert(name);
  }
  // Six characters out of 36 give about 2.2 billion suffixes, so 20 draws should practically all
  // differ. The limit of 15 leaves room for chance repeats, yet a constant or barely varying
  // suffix still fails.
  EXPECT_GT(names.size(), 15u);
}

// Layer follows the play rules for positions, defaults and load flags, so a change to the shared
// part of the builder shows up here as well as in the play table.
TEST(PayloadLayer, IsThePlayRequestWithoutNameOptions) {
  // The second row leaves the play duration blank and gives a repeat delay of 2, so only
  // repeat_delay is sent. In the third row the repeat delay word is present but blank and still
  // yields 0.0, and the last position "on" yields reverse.
  expect_requests({
      {{"layer", "amb", "amb/*.wav"},
       R"({"action":"layer","fadein":0.0,"file":"amb/*.wav","name":"amb","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"layer", "amb", "p", "0.5", "1", "0", "0", "", "2", "--stretch", "0.5", "--allow-invalid", "--priority", "pri"},
       R"({"action":"layer","name":"amb","file":"p","volume":0.5,"fadein":1.0,"pan":0.0,"pitch":0.0,"repeat_delay":2.0,
           "time_stretch":0.5,"stop_on_invalid":-1.0,"priority":"pri"})"},
      {{"layer", "amb", "p", "1", "0", "0", "0", "", "", "", "", "", "on"},
       R"({"action":"layer","name":"amb","file":"p","volume":1.0,"fadein":0.0,"pan":0.0,"pitch":0.0,"repeat_delay":0.0,"reverse":true})"},
      {{"layer", "amb", "p", "1", "x"}, R"({"error":"Expected number for 'x'"})"},
  });
  // Compares the two builders directly with the same words. The values are fixed and -r is not
  // used, since a drawn number or a random suffix would make the two requests differ.
  json play = request_of({"play", "x", "p", "0.5", "0", "0.25", "--effect-preset", "e", "--stream"});
  json layer = request_of({"layer", "x", "p", "0.5", "0", "0.25", "--effect-preset", "e", "--stream"});
  play.erase("action");
  layer.erase("action");
  EXPECT_EQ(play, layer);
  // A pitch range keeps its text for layer too; only the text is compared, because the drawn pitch
  // changes from run to run.
  json pitched = request_of({"layer", "x", "p", "1", "0", "0", "-2,2"});
  EXPECT_EQ(pitched["pitch_expr"], "-2,2");
}

TEST(PayloadMidi, KeysDefaultsAndConversionOrder) {
  // Two switches are sent in one direction only: loop appears when it is "yes", and midi_limiter
  // appears when it is "off"; the opposite words leave no key. Channel 300 and cc_volume -1 pass
  // through unchanged, so the builder checks that they are integers but not their range. With "x"
  // as channel and "1.5" as cc_volume the error names '1.5', which shows that cc_volume is
  // converted first. A bad loop word is likewise reported before a bad limiter word.
  expect_requests({
      {{"midi", "song", "song.mid", "piano.sf2"},
       R"({"action":"midi","fadein":0.0,"file":"song.mid","midi_tail":1.0,"name":"song","pan":0.0,"pitch":0.0,
           "soundfont":"piano.sf2","velocity_scale":1.0,"volume":1.0})"},
      {{"midi",
        "s",
        "m",
        "f",
        "0.5",
        "1",
        "-0.5",
        "12",
        "30",
        "yes",
        "9",
        "0.75",
        "100",
        "140",
        "2",
        "off",
        "0.5",
        "0.25",
        "0.125",
        "out.wav",
        "--replace",
        "--effect-preset",
        "room",
        "--formant",
        "2",
        "--stop-on-invalid",
        "--load-timeout-ms",
        "+9"},
       R"({"action":"midi","name":"s","file":"m","soundfont":"f","volume":0.5,"fadein":1.0,"pan":-0.5,"pitch":12.0,
           "play_duration":30.0,"loop":true,"midi_channel":9,"velocity_scale":0.75,"cc_volume":100,"midi_tempo":140.0,
           "midi_tail":2.0,"midi_limiter":false,"midi_reverb_room":0.5,"midi_reverb_damp":0.25,"midi_reverb_mix":0.125,
           "midi_render_export":"out.wav","replace":true,"effect_preset":"room","formant":true,"stop_on_invalid":0.0,
           "load_timeout_ms":9})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "no", "", "", "", "", "", "on"},
       R"({"action":"midi","fadein":0.0,"file":"m","midi_tail":1.0,"name":"s","pan":0.0,"pitch":0.0,
           "soundfont":"f","velocity_scale":1.0,"volume":1.0})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "", "", "", "", "", "", " "},
       R"({"action":"midi","fadein":0.0,"file":"m","midi_tail":1.0,"name":"s","pan":0.0,"pitch":0.0,
           "soundfont":"f","velocity_scale":1.0,"volume":1.0})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "", "300", "", "-1"},
       R"({"action":"midi","fadein":0.0,"file":"m","midi_tail":1.0,"name":"s","pan":0.0,"pitch":0.0,
           "soundfont":"f","velocity_scale":1.0,"volume":1.0,"midi_channel":300,"cc_volume":-1})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "", "x", "", "1.5"},
       R"({"error":"Expected integer for '1.5'"})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "", "1,x"}, R"({"error":"Invalid int range '1,x'"})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "maybe", "", "", "", "", "", "perhaps"},
       R"({"error":"Expected bool for 'maybe'"})"},
      {{"midi", "s", "m", "f", "1", "0", "0", "0", "", "", "", "", "", "", "", "perhaps"},
       R"({"error":"Expected bool for 'perhaps'"})"},
  });
  // Ranges are allowed in midi requests, but unlike play the volume range leaves no volume_expr
  // behind. The channel range "0,15" is drawn as an integer with both ends allowed.
  for (int i = 0; i < 30; ++i) {
    json r = request_of({"midi", "s", "m", "f", "0.2,0.8", "0", "0", "0", "", "", "0,15"});
    EXPECT_FALSE(r.contains("volume_expr"));
    EXPECT_GE(r["volume"].get<double>(), 0.2f);
    EXPECT_LE(r["volume"].get<double>(), 0.8f);
    // The kind is asserted before the value is read because get<int>() would quietly convert a
    // floating-point number, and a channel sent as 9.0 would then pass.
    ASSERT_TRUE(r["midi_channel"].is_number_integer());
    EXPECT_GE(r["midi_channel"].get<int>(), 0);
    EXPECT_LE(r["midi_channel"].get<int>(), 15);
  }
}

// Music has up to three files, intro, main and outro, in place of the single "file" key. A blank
// intro or outro is a placeholder that keeps the later words in position and is left out of the
// request.
TEST(PayloadMusic, KeysDefaultsAndConversionOrder) {
  // Loop works the other way round from midi: "no" sends false, while "yes" sends nothing. The
  // error rows fix the order of conversion: a bad --formant number is reported before a bad loop
  // word, and a bad loop word before a bad reverse word, although --formant comes last on the
  // line.
  expect_requests({
      {{"music", "theme", "", "main.ogg"},
       R"({"action":"music","fadein":0.0,"main":"main.ogg","name":"theme","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"music", "theme", "in.ogg", "main.ogg", "out.ogg", "0.5", "1", "0", "0", "60", "no", "yes", "--replace",
        "--stretch", "2", "--allow-invalid", "--stream", "--no-stream"},
       R"({"action":"music","name":"theme","intro":"in.ogg","main":"main.ogg","outro":"out.ogg","volume":0.5,
           "fadein":1.0,"pan":0.0,"pitch":0.0,"play_duration":60.0,"loop":false,"reverse":true,"replace":true,
           "time_stretch":2.0,"stop_on_invalid":-1.0,"stream":false})"},
      {{"music", "t", "i", "m", "", "1", "0", "0", "0", "", "yes"},
       R"({"action":"music","fadein":0.0,"intro":"i","main":"m","name":"t","pan":0.0,"pitch":0.0,"volume":1.0})"},
      {{"music", "t", "i", "", "", "1", "0", "0", "0", "", "maybe", "bad", "--formant", "f"},
       R"({"error":"Expected number for 'f'"})"},
      {{"music", "t", "i", "m", "", "1", "0", "0", "0", "", "maybe", "bad"},
       R"({"error":"Expected bool for 'maybe'"})"},
      {{"music", "t", "i", "m", "", "1", "0", "0", "0", "", "", "bad"}, R"({"error":"Expected bool for 'bad'"})"},
  });
  // The name ends in "-r" and the flag -r is also given. Only the separate word may act as the
  // flag, so the name must survive whole as "theme-r_" (8 characters) plus a 6-character suffix,
  // 14 in all.
  json r = request_of({"music", "theme-r", "", "m", "", "0.2,0.6", "-r"});
  EXPECT_EQ(r["volume_expr"], "0.2,0.6");
  const std::string name = r["name"];
  EXPECT_EQ(name.substr(0, 8), "theme-r_");
  EXPECT_EQ(name.size(), 14u);
  // These keys belong to the play requests. The absence of "file" matters most, since music names
  // its files by role.
  EXPECT_FALSE(r.contains("file") || r.contains("repeat_delay") || r.contains("start_at") ||
               r.contains("replace_on_end"));
}

// The third word of a rapid request is the repeat delay, ahead of the volume, so the positions are
// shifted by one against play. A blank delay falls back to 0.1, which prints as
// 0.10000000149011612 because it is a float widened to double.
TEST(PayloadRapid, KeysDurationTrackAndTieOptions) {
  // The last position takes either a duration or a track name. Without --duration-track, "bed" is
  // not a number and becomes duration_track. With the option present that word must be a number:
  // "bed" is then an error, and "5" becomes play_duration while the option's track is dropped. A
  // --replace-fill without --replace is ignored, and with it the text is trimmed, whereas
  // duration_track and recover keep their spaces. A parents list of just "," has no items and
  // sends no key.
  expect_requests({
      {{"rapid", "boom", "sfx/boom*.wav", "0.25"},
       R"({"action":"rapid","fadein":0.0,"file":"sfx/boom*.wav","name":"boom","pan":0.0,"pitch":0.0,
           "repeat_delay":0.25,"volume":1.0})"},
      {{"rapid", "b", "p", " "},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.10000000149011612,"volume":1.0})"},
      {{"rapid", "b", "p", "0.5", "1", "0", "0", "0", "bed"},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0,
           "duration_track":"bed"})"},
      {{"rapid", "b", "p", "0.5", "1", "0", "0", "0", "bed", "--duration-track", "x"},
       R"({"error":"Expected number for 'bed'"})"},
      {{"rapid", "b", "p", "0.5", "1", "0", "0", "0", "5", "--duration-track", "x"},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0,
           "play_duration":5.0})"},
      {{"rapid", "b", "p", "0.5", "--duration-track", " bed "},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0,
           "duration_track":" bed "})"},
      {{"rapid", "b", "p", "0.5", "--duration-track", " "},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0})"},
      {{"rapid", "b", "p", "0.5", "--replace-fill", "fill.wav"},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0})"},
      {{"rapid", "b", "p", "0.5", "--replace", "--replace-fill", " fill.wav "},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0,
           "replace":true,"replace_fill":"fill.wav"})"},
      {{"rapid",
        "b",
        "p",
        "0.5",
        "--min-db",
        "-40",
        "--rearm-db",
        "-30",
        "--hold-ms",
        "100",
        "--tie-fade-ms",
        "50",
        "--target-gain",
        "0.5",
        "--linger-ms",
        "10",
        "--recover",
        " Resume",
        "--recover-curve",
        "equal_power",
        "--parent-logic",
        "any",
        "--parents",
        " a, b",
        "--retie-on-recover",
        "yes",
        "--cascade",
        "no",
        "--stop-on-mute",
        "1",
        "--gate-scheduler-only",
        "off",
        "--effect-preset",
        "e",
        "--load-timeout-ms",
        "0"},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0,
           "min_db":-40.0,"rearm_db":-30.0,"hold_ms":100.0,"tie_fade_ms":50.0,"target_gain":0.5,"linger_ms":10.0,
           "recover":" Resume","recover_curve":"equal_power","parent_logic":"any","parents":["a","b"],
           "retie_on_recover":true,"cascade":false,"stop_on_mute":true,"gate_scheduler_only":false,
           "effect_preset":"e","load_timeout_ms":0})"},
      {{"rapid", "b", "p", "0.5", "--parents", ","},
       R"({"action":"rapid","fadein":0.0,"file":"p","name":"b","pan":0.0,"pitch":0.0,"repeat_delay":0.5,"volume":1.0})"},
      {{"rapid", "b", "p", "x", "y"}, R"({"error":"Expected number for 'x'"})"},
      {{"rapid", "b", "p", "0.5", "--linger-ms", "l", "--cascade", "c"}, R"({"error":"Expected number for 'l'"})"},
      {{"rapid", "b", "p", "0.5", "--cascade", "maybe"}, R"({"error":"Expected bool for 'maybe'"})"},
  });
  // The repeat delay is the one range here, and its text is sent along with the drawn number. The
  // bounds are float literals because the float nearest 0.2 lies slightly above the double 0.2.
  for (int i = 0; i < 30; ++i) {
    json r = request_of({"rapid", "drops", "p", "0.05,0.2", "-r"});
    EXPECT_EQ(r["repeat_delay_expr"], "0.05,0.2");
    EXPECT_GE(r["repeat_delay"].get<double>(), 0.05f);
    EXPECT_LE(r["repeat_delay"].get<double>(), 0.2f);
    EXPECT_EQ(r["name"].get<std::string>().substr(0, 6), "drops_");
  }
}

// Crossfade uses its own key names, such as target_volume and target_pan, and its own defaults: a
// duration of 3.0 and loop true, both sent even when not given.
TEST(PayloadCrossfade, KeysDefaultsAndToFile) {
  // An exact "-" or an empty word means no target file. The match is not trimmed, so " - " is
  // taken as a file name. In the row with two "--" words the first ends the options and the second
  // becomes the file name. A blank loop word keeps the default true, and a reverse of "false"
  // leaves no key. Duration is converted before the target volume, so "d" is reported and not
  // "loud".
  expect_requests({
      {{"crossfade", "a", "b", "-"},
       R"({"action":"crossfade","duration":3.0,"from":"a","loop":true,"pitch":0.0,"target_pan":0.0,"target_volume":1.0,"to":"b"})"},
      {{"crossfade", "a", "b", ""},
       R"({"action":"crossfade","duration":3.0,"from":"a","loop":true,"pitch":0.0,"target_pan":0.0,"target_volume":1.0,"to":"b"})"},
      {{"crossfade", "a", "b", " - "},
       R"({"action":"crossfade","duration":3.0,"from":"a","loop":true,"pitch":0.0,"target_pan":0.0,"target_volume":1.0,"to":"b","to_file":" - "})"},
      {{"crossfade", "a", "b", "--", "--"},
       R"({"action":"crossfade","duration":3.0,"from":"a","loop":true,"pitch":0.0,"target_pan":0.0,"target_volume":1.0,"to":"b","to_file":"--"})"},
      {{"crossfade",
        "a",
        "b",
        "c.wav",
        "2",
        "0.5",
        "-0.5",
        "1",
        "off",
        "1",
        "2",
        "3",
        "true",
        "-f",
        "--to-object",
        "o",
        "--to-option",
        "x",
        "--from-object",
        "p",
        "--from-option",
        "y",
        "--effect-preset",
        "e",
        "--priority",
        "1"},
       R"({"action":"crossfade","from":"a","to":"b","to_file":"c.wav","duration":2.0,"target_volume":0.5,
           "target_pan":-0.5,"pitch":1.0,"loop":false,"start_at":1.0,"loop_start":2.0,"loop_end":3.0,"reverse":true,
           "force":true,"to_object":"o","to_option":"x","from_object":"p","from_option":"y","effect_preset":"e",
           "priority":"1"})"},
      {{"crossfade", "a", "b", "c", "3", "1", "0", "0", " ", "", "", "", "false"},
       R"({"action":"crossfade","duration":3.0,"from":"a","loop":true,"pitch":0.0,"target_pan":0.0,"target_volume":1.0,"to":"b","to_file":"c"})"},
      {{"crossfade", "a", "b", "c", "3", "1", "0", "0", "maybe"}, R"({"error":"Expected bool for 'maybe'"})"},
      {{"crossfade", "a", "b", "c", "d", "loud"}, R"({"error":"Expected number for 'd'"})"},
      {{"crossfade", "a", "b", "c", "3", "loud"}, R"({"error":"Expected number for 'loud'"})"},
  });
  // A duration range is drawn between 2 and 4, but its text is not sent. The key "force" must be
  // absent, not false, when -f is not given.
  json r = request_of({"crossfade", "a", "b", "c", "2,4"});
  EXPECT_GE(r["duration"].get<double>(), 2.0);
  EXPECT_LE(r["duration"].get<double>(), 4.0);
  EXPECT_FALSE(r.contains("duration_expr"));
  EXPECT_FALSE(r.contains("force"));
}

}  // namespace
}  // namespace velmora::cli
