// Requests built by the dispatch itself and by the placement, stop, scene,
// transport, cache, log, tempo, speech, player, file, render and analysis
// builders; the subcommands the client answers itself.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "payload_support.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::expect_requests;
using testing::request_of;

// Commands such as pause that get no target send the name "all", while " a " is sent with its
// blanks intact. For the volume commands a blank value counts as missing and "x" is reported as
// not a number, but "nan" does parse and shows up as null, since JSON has no NaN. No limit is
// applied: -6 goes out as -6.0. unload_banks is accepted as another spelling of unload-bank.
// session gives an error, and log-to-xlsx gives its two paths under export instead of an action.
TEST(PayloadDispatch, SimpleRows) {
  expect_requests({
      {{"pause"}, R"({"action":"pause","name":"all"})"},
      {{"pause", " a "}, R"({"action":"pause","name":" a "})"},
      {{"resume", "x"}, R"({"action":"resume","name":"x"})"},
      {{"timeresume"}, R"({"action":"timeresume","name":"all"})"},
      {{"list"}, R"({"action":"list"})"},
      {{"hrir-list"}, R"({"action":"hrir_list"})"},
      {{"banks"}, R"({"action":"list_banks"})"},
      {{"load-bank", "b.vbank"}, R"({"action":"load_bank","file":"b.vbank"})"},
      {{"reload-bank", "b"}, R"({"action":"reload_bank","file":"b"})"},
      {{"unload_banks", "b"}, R"({"action":"unload_bank","file":"b"})"},
      {{"dump-bank-paths", "o.txt"}, R"({"action":"dump_bank_paths","file":"o.txt"})"},
      {{"apply-gain-manifest", "m.json"}, R"({"action":"apply_gain_manifest","file":"m.json"})"},
      {{"save-preset", "p.json"}, R"({"action":"save_preset","file":"p.json"})"},
      {{"load-preset", "p.json"}, R"({"action":"load_preset","file":"p.json"})"},
      {{"cache-pin", "f"}, R"({"action":"cache_pin","file":"f"})"},
      {{"cache-unpin", "f"}, R"({"action":"cache_unpin","file":"f"})"},
      {{"cache-clear"}, R"({"action":"cache_clear"})"},
      {{"cache-cleanup"}, R"({"action":"cache_cleanup"})"},
      {{"cache-list"}, R"({"action":"cache_list"})"},
      {{"status"}, R"({"action":"status"})"},
      {{"meters"}, R"({"action":"meters"})"},
      {{"input-stop"}, R"({"action":"input_stop","name":"all"})"},
      {{"input-list"}, R"({"action":"input_list"})"},
      {{"input-devices"}, R"({"action":"input_devices"})"},
      {{"transport-start"}, R"({"action":"transport_start"})"},
      {{"transport-stop"}, R"({"action":"transport_stop"})"},
      {{"transport-status"}, R"({"action":"transport_status"})"},
      {{"soundfont-load", "p.sf2"}, R"({"action":"load_soundfont","file":"p.sf2"})"},
      {{"soundfonts"}, R"({"action":"list_soundfonts"})"},
      {{"unload-soundfont", "p.sf2"}, R"({"action":"unload_soundfont","file":"p.sf2"})"},
      {{"speech-native-stop"}, R"({"action":"speech_native_stop","name":"all"})"},
      {{"speech-native-kill"}, R"({"action":"speech_native_kill","name":"all"})"},
      {{"speech-native-list"}, R"({"action":"speech_native_list"})"},
      {{"speech-list"}, R"({"action":"speech_list"})"},
      {{"speech-clear"}, R"({"action":"speech_clear","name":"all"})"},
      {{"speech-kill", "c"}, R"({"action":"speech_kill","name":"c"})"},
      {{"speech-stop"}, R"({"action":"speech_stop","name":"all"})"},
      {{"volume", "t", "0.5"}, R"({"action":"volume","name":"t","volume":0.5})"},
      {{"volume", "t", " "}, R"({"error":"Missing volume"})"},
      {{"volume", "t", "x"}, R"({"error":"Expected number for 'x'"})"},
      {{"volume-all", "nan"}, R"({"action":"volume_all","volume":null})"},
      {{"volume-all", ""}, R"({"error":"Missing volume_all value"})"},
      {{"volume-all", "-6"}, R"({"action":"volume_all","volume":-6.0})"},
      {{"speech-volume", ""}, R"({"error":"Missing speech_volume value"})"},
      {{"speech-volume", "1,2,3"}, R"({"error":"Invalid range '1,2,3'"})"},
      {{"session"}, R"({"error":"Session command cannot be nested"})"},
      {{"log-to-xlsx", "logs", "out.xlsx"}, R"({"export":["logs","out.xlsx"]})"},
  });
  // The number picked from a range is not fixed, so the test can check its bounds but not its
  // value. Twenty rounds give a wrong pick more chances to show.
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"volume", "t", "0.2,0.8"});
    // The bounds are float literals widened to double. This matters at the top end: 0.8f is about
    // 0.800000012, so a pick of exactly that value would fail against the double 0.8.
    EXPECT_GE(r["volume"].get<double>(), 0.2f);
    EXPECT_LE(r["volume"].get<double>(), 0.8f);
    // The client settles the range itself, and the request carries the resulting number without
    // the expression it came from.
    EXPECT_FALSE(r.contains("volume_expr"));
  }
  // dashboard yields a notice in place of a request, and the non-numeric "x" given to --refresh
  // does not turn that into an error.
  json notice = request_of({"dashboard", "--refresh", "x"});
  ASSERT_TRUE(notice.contains("notice"));
  // Looks for one word only, so the notice can be reworded as long as it still names the
  // dashboard.
  EXPECT_NE(notice["notice"].get<std::string>().find("dashboard"), std::string::npos);
}

// A trailing duration may be absent or blank and then becomes 0.0, but the main value is required,
// so a blank there is reported as missing. pos takes x and z in order, with y as an option that
// defaults to 0.0: "1 2" means pos_x 1 and pos_z 2. x is checked first, so " " followed by "z"
// reports the missing x. A pan of 0.1 appears as 0.10000000149011612, the nearest float widened to
// double. Options left off listener and spatial are omitted from the request, and the spatial mode
// keeps its blanks and capitals.
TEST(PayloadPlacement, PanPitchPosListenerSpatialHrir) {
  expect_requests({
      {{"pan", "t", "-1"}, R"({"action":"pan","duration":0.0,"name":"t","pan":-1.0})"},
      {{"pan", "t", "0.1", "2"}, R"({"action":"pan","duration":2.0,"name":"t","pan":0.10000000149011612})"},
      {{"pan", "t", " "}, R"({"error":"Missing pan"})"},
      {{"pan", "t", "left"}, R"({"error":"Expected number for 'left'"})"},
      {{"pitch", "t", "12", ""}, R"({"action":"pitch","duration":0.0,"name":"t","semitones":12.0})"},
      {{"pitch", "t", ""}, R"({"error":"Missing semitones"})"},
      {{"pos", "door", "1", "2"}, R"({"action":"pos","name":"door","pos_x":1.0,"pos_y":0.0,"pos_z":2.0})"},
      {{"pos", "door", "1", "2", "--y", "-3"},
       R"({"action":"pos","name":"door","pos_x":1.0,"pos_y":-3.0,"pos_z":2.0})"},
      {{"pos", "door", " ", "z"}, R"({"error":"Missing x"})"},
      {{"pos", "door", "1", ""}, R"({"error":"Missing z"})"},
      {{"listener", "1", "2", "3"}, R"({"action":"listener","listener_x":1.0,"listener_y":2.0,"listener_z":3.0})"},
      {{"listener", "1", "2", "3", "--yaw", "90", "--pitch", "-10"},
       R"({"action":"listener","listener_pitch":-10.0,"listener_x":1.0,"listener_y":2.0,"listener_yaw":90.0,"listener_z":3.0})"},
      {{"listener", "1", "", "3"}, R"({"error":"Missing y"})"},
      {{"spatial", "t"}, R"({"action":"spatial","name":"t"})"},
      {{"spatial", "t", "--mode", " HRTF ", "--air", "0.5", "--occlusion", "1", "--x", "1", "--y", "2", "--z", "3"},
       R"({"action":"spatial","air_absorption":0.5,"name":"t","occlusion":1.0,"pos_x":1.0,"pos_y":2.0,"pos_z":3.0,
           "spatial_mode":" HRTF "})"},
      {{"spatial", "t", "--air", "thick"}, R"({"error":"Expected number for 'thick'"})"},
      {{"hrir", "default"}, R"({"action":"hrir_profile","name":"default"})"},
      {{"hrir_profile", "h", "--file", "h.bin"}, R"({"action":"hrir_profile","file":"h.bin","name":"h"})"},
  });
}

// A lone argument is a fade time if it reads as a number, otherwise a name: 2.5 fades "all", while
// "1,3", " 2" and "soft" are names. With two arguments the first is the name, even "3", and the
// second is the fade. The word soft in that second place sets soft_stop and leaves the fade at
// 0.0, but not when --soft is also given: then it is parsed as a number and fails. A lone "inf"
// counts as a number and is written as null. stop-object applies the same rule to the argument
// after its option.
TEST(PayloadStop, PositionalRules) {
  expect_requests({
      {{"stop"}, R"({"action":"stop","fadeout":0.0,"name":"all"})"},
      {{"stop", "2.5"}, R"({"action":"stop","fadeout":2.5,"name":"all"})"},
      {{"stop", "drums"}, R"({"action":"stop","fadeout":0.0,"name":"drums"})"},
      {{"stop", "1,3"}, R"({"action":"stop","fadeout":0.0,"name":"1,3"})"},
      {{"stop", "soft"}, R"({"action":"stop","fadeout":0.0,"name":"soft"})"},
      {{"stop", "3", "soft"}, R"({"action":"stop","fadeout":0.0,"name":"3","soft_stop":true})"},
      {{"stop", "drums", "soft"}, R"({"action":"stop","fadeout":0.0,"name":"drums","soft_stop":true})"},
      {{"stop", "drums", "soft", "--soft"}, R"({"error":"Expected number for 'soft'"})"},
      {{"stop", "drums", "2", "--soft"}, R"({"action":"stop","fadeout":2.0,"name":"drums","soft_stop":true})"},
      {{"stop", "--soft"}, R"({"action":"stop","fadeout":0.0,"name":"all","soft_stop":true})"},
      {{"stop", "inf"}, R"({"action":"stop","fadeout":null,"name":"all"})"},
      {{"stop", " 2"}, R"({"action":"stop","fadeout":0.0,"name":" 2"})"},
      {{"stop-object", "lamp"}, R"({"action":"stop_object","fadeout":0.0,"name":"lamp"})"},
      {{"stop-object", "lamp", "on", "soft"},
       R"({"action":"stop_object","fadeout":0.0,"name":"lamp","option":"on","soft_stop":true})"},
      {{"stop-object", "2", "on", "1.5"}, R"({"action":"stop_object","fadeout":1.5,"name":"2","option":"on"})"},
      {{"object_stop", "lamp", "on", "soft", "--soft"}, R"({"error":"Expected number for 'soft'"})"},
  });
  // As a second argument "1,3" is a range to pick the fade from, although on its own it is taken
  // as a name. Both bounds are exact in binary, so plain double literals serve here.
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"stop", "all", "1,3"});
    EXPECT_GE(r["fadeout"].get<double>(), 1.0);
    EXPECT_LE(r["fadeout"].get<double>(), 3.0);
  }
}

// Absent and empty differ for names and paths: scene reload with --file "" sends an empty file,
// and debug-on uses its default path under /tmp only when no argument is given. Numbers treat
// blank differently: transport beats with "" and "8" sends sig_bottom alone, and a blank transport
// position is an error. The top of the signature is parsed first, so "x" "y" complains about "x".
// The nested and hyphenated spellings, such as transport set and transport-set, lead to the same
// actions. Signature parts and the warm-cache limit must be integers.
TEST(PayloadEngineWide, SceneTransportCacheLogsTempo) {
  expect_requests({
      {{"scene", "start", "intro"}, R"({"action":"scene_start","name":"intro"})"},
      {{"scene", "start", "", "--file", "s.json"}, R"({"action":"scene_start","file":"s.json","name":""})"},
      {{"scene", "reload", "intro", "--file", ""}, R"({"action":"scene_reload","file":"","name":"intro"})"},
      {{"scene", "stop"}, R"({"action":"scene_stop"})"},
      {{"scene", "stop", "intro"}, R"({"action":"scene_stop","name":"intro"})"},
      {{"scenes", "list"}, R"({"action":"scene_list"})"},
      {{"transport", "start"}, R"({"action":"transport_start"})"},
      {{"transport", "stop"}, R"({"action":"transport_stop"})"},
      {{"transport", "status"}, R"({"action":"transport_status"})"},
      {{"transport", "set", "12.5"}, R"({"action":"transport_set","transport_pos":12.5})"},
      {{"transport", "set", " "}, R"({"error":"Missing seconds"})"},
      {{"transport-set", ""}, R"({"error":"Missing seconds"})"},
      {{"transport-set", "x"}, R"({"error":"Expected number for 'x'"})"},
      {{"transport", "beats"}, R"({"action":"transport_beats"})"},
      {{"transport", "beats", "", "8"}, R"({"action":"transport_beats","sig_bottom":8})"},
      {{"transport-beats", "3", "4"}, R"({"action":"transport_beats","sig_bottom":4,"sig_top":3})"},
      {{"transport-beats", "x", "y"}, R"({"error":"Expected integer for 'x'"})"},
      {{"cache", "pin", "f"}, R"({"action":"cache_pin","file":"f"})"},
      {{"cache", "unpin", "f"}, R"({"action":"cache_unpin","file":"f"})"},
      {{"cache", "clear"}, R"({"action":"cache_clear"})"},
      {{"cache", "cleanup"}, R"({"action":"cache_cleanup"})"},
      {{"cache", "list"}, R"({"action":"cache_list"})"},
      {{"warm-cache", "*.wav"}, R"({"action":"warm_cache","file":"*.wav"})"},
      {{"warm-cache", "*.wav", "5"}, R"({"action":"warm_cache","file":"*.wav","limit":5})"},
      {{"warm-cache", "*.wav", "lots"}, R"({"error":"Expected integer for 'lots'"})"},
      {{"debug-on"}, R"({"action":"debug_on","file":"/tmp/velmora_debug.log"})"},
      {{"error-log-on"}, R"({"action":"error_log_on","file":"/tmp/velmora_error.log"})"},
      {{"debug-on", ""}, R"({"action":"debug_on","file":""})"},
      {{"error_log_on", "/var/e.log"}, R"({"action":"error_log_on","file":"/var/e.log"})"},
      {{"debug-off"}, R"({"action":"debug_off"})"},
      {{"error-log-off"}, R"({"action":"error_log_off"})"},
      {{"tempo", "120"}, R"({"action":"tempo","tempo":120.0})"},
      {{"tempo", ""}, R"({"error":"Missing bpm"})"},
      {{"tempo", "fast"}, R"({"error":"Expected number for 'fast'"})"},
  });
  // The position also accepts a range, and the pick must land between 10 and 20 inclusive.
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"transport", "set", "10,20"});
    EXPECT_GE(r["transport_pos"].get<double>(), 10.0);
    EXPECT_LE(r["transport_pos"].get<double>(), 20.0);
    // The error text calls this argument seconds, but the request must carry it as transport_pos
    // and under no second key.
    EXPECT_FALSE(r.contains("seconds"));
  }
}

// Optional settings appear in the request when given and are left out otherwise, so a bare
// speech-new sends nothing but its action. The flags are sent as true and are never sent as false
// in these rows. speech-native becomes the action speak_native, whereas speech-native-set keeps
// its word order. For spotify the sub-command travels as the name. Leaving out --volume is fine
// for play, but giving it a blank value is an error.
TEST(PayloadSpeech, SpeechAndPlayer) {
  expect_requests({
      {{"speak", "ch", "hello"}, R"({"action":"speak","name":"ch","text":"hello"})"},
      {{"speak", "ch", "hi", "--voice", "Ava", "--rate", "1.5", "--interrupt", "--uninterruptible"},
       R"({"action":"speak","interrupt":true,"name":"ch","rate":1.5,"text":"hi","uninterruptible":true,"voice":"Ava"})"},
      {{"speak", "ch", "hi", "--rate", "fast"}, R"({"error":"Expected number for 'fast'"})"},
      {{"speech-native", "ch", "hi"}, R"({"action":"speak_native","name":"ch","text":"hi"})"},
      {{"speech-new"}, R"({"action":"speech_new"})"},
      {{"speech-new", "--name", "n", "--voice", "v", "--rate", "2"},
       R"({"action":"speech_new","name":"n","rate":2.0,"voice":"v"})"},
      {{"speech-set", "c", "--voice", "v"}, R"({"action":"speech_set","name":"c","voice":"v"})"},
      {{"speech-native-set", "c", "--voice", "v"}, R"({"action":"speech_native_set","name":"c","voice":"v"})"},
      {{"speech-voices", "v.txt"}, R"({"action":"speech_voices","file":"v.txt"})"},
      {{"nvda", "hi", "-i"}, R"({"action":"nvda","interrupt":true,"text":"hi"})"},
      {{"nvda", "hi"}, R"({"action":"nvda","text":"hi"})"},
      {{"spotify", "play"}, R"({"action":"spotify","name":"play"})"},
      {{"spotify", "volume", "--volume", "0.5"}, R"({"action":"spotify","name":"volume","volume":0.5})"},
      {{"spotify", "volume", "--volume", ""}, R"({"error":"Missing volume"})"},
      {{"spotify", "volume", "--volume", "x"}, R"({"error":"Expected number for 'x'"})"},
  });
  // The pick stays on the scale the user typed, between 20 and 40, and the 0.5 in the rows above
  // is likewise sent unchanged. There is no conversion between fractions and percentages.
  for (int i = 0; i < 20; ++i) {
    json r = request_of({"spotify", "volume", "--volume", "20,40"});
    EXPECT_GE(r["volume"].get<double>(), 20.0);
    EXPECT_LE(r["volume"].get<double>(), 40.0);
  }
}

// An object target goes under file when it ends in .json or contains a slash, otherwise under
// name. --name-override replaces a plain name but joins a file. render sends normalize as true and
// render-mix as false, and both take any JSON value for plays, even a string. Arguments are
// checked in a fixed order, so one error is reported: plays before --lufs, and --lufs before
// --bit-depth. input-start skips blank numbers: with "d" "g" "b" the error names "d", but with the
// first two blank it names "b".
TEST(PayloadFiles, ObjectsScriptsRendersAnalysis) {
  expect_requests({
      {{"object", "lamp"}, R"({"action":"object","name":"lamp"})"},
      {{"object", "lamp.json"}, R"({"action":"object","file":"lamp.json"})"},
      {{"object", "props/lamp"}, R"({"action":"object","file":"props/lamp"})"},
      {{"object", ""}, R"({"action":"object","name":""})"},
      {{"object", "lamp", "--name-override", "desk"}, R"({"action":"object","name":"desk"})"},
      {{"object", "props/lamp.json", "--name-override", "desk", "--option", "on"},
       R"({"action":"object","file":"props/lamp.json","name":"desk","option":"on"})"},
      {{"load-object", "o.json"}, R"({"action":"load_object","file":"o.json"})"},
      {{"load-object", "o.json", "--name", "n"}, R"({"action":"load_object","file":"o.json","name":"n"})"},
      {{"render", "out.wav", "[]"}, R"({"action":"render","normalize":true,"plays":[],"to_file":"out.wav"})"},
      {{"render-mix", "o.wav", R"({"a":1})", "--lufs", "-14", "--bit-depth", "24", "--stems", "st"},
       R"({"action":"render_mix","bit_depth":24,"lufs_target":-14.0,"normalize":false,"plays":{"a":1},"stems_dir":"st","to_file":"o.wav"})"},
      {{"render", "o.wav", " \"s\" "}, R"({"action":"render","normalize":true,"plays":"s","to_file":"o.wav"})"},
      {{"render", "o.wav", "", "--lufs", "x"},
       R"({"error":"Invalid plays JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {{"render", "o.wav", "[] x"},
       R"({"error":"Invalid plays JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: '[] x'; expected end of input"})"},
      {{"render", "o.wav", "[]", "--lufs", "x", "--bit-depth", "y"}, R"({"error":"Expected number for 'x'"})"},
      {{"render", "o.wav", "[]", "--bit-depth", "1.5"}, R"({"error":"Expected integer for '1.5'"})"},
      {{"analyze", "*.wav", "5"}, R"({"action":"analyze","file":"*.wav","limit":5})"},
      {{"analyze-loudness", "*.wav"}, R"({"action":"analyze_loudness","file":"*.wav"})"},
      {{"analyze", "*.wav", "five"}, R"({"error":"Expected integer for 'five'"})"},
      {{"gain-manifest", "*.wav", "m.json"}, R"({"action":"gain_manifest","file":"*.wav","to_file":"m.json"})"},
      {{"gain-manifest", "*.wav", "m.json", "-16"},
       R"({"action":"gain_manifest","file":"*.wav","lufs_target":-16.0,"to_file":"m.json"})"},
      {{"preset-morph", "p.json", "2"}, R"({"action":"preset_morph","duration":2.0,"file":"p.json"})"},
      {{"preset-morph", "p.json", ""}, R"({"error":"Missing duration"})"},
      {{"load-preset-tracks", "p.json", "*.wav"}, R"({"action":"load_preset_tracks","file":"p.json","name":"*.wav"})"},
      {{"input-start", "rec", "take.wav"}, R"({"action":"input_start","file":"take.wav","name":"rec"})"},
      {{"input-start", "rec", "t.wav", "10", "hw:1", "0.5", "512", "--format", "f32"},
       R"({"action":"input_start","duration":10.0,"file":"t.wav","input_buffer_size":512,"input_device":"hw:1",
           "input_format":"f32","monitor_gain":0.5,"name":"rec"})"},
      {{"input-start", "rec", "t.wav", "d", "x", "g", "b"}, R"({"error":"Expected number for 'd'"})"},
      {{"input-start", "rec", "t.wav", "", "x", "", "b"}, R"({"error":"Expected integer for 'b'"})"},
  });
  // A thousand nested arrays are well-formed JSON, so the refusal must come from the depth limit
  // and not from a syntax error. The check stops before the number in the message, which lets the
  // limit change as long as it stays below 1000.
  json deep = request_of({"render", "o", std::string(1000, '[') + std::string(1000, ']')});
  EXPECT_NE(deep["error"].get<std::string>().find("Invalid plays JSON: nesting deeper than"), std::string::npos);
}

// A script target is sent as file when something exists at that path and as name otherwise. The
// three cases are a directory, a link that leads nowhere and a plain word.
TEST(PayloadFiles, ScriptTargetNamesAFileWhenTheEntryExists) {
  test::TempDir tmp("velmora-script");
  const std::filesystem::path& dir = tmp.path();
  const std::string link = (dir / "dangling").string();
  // The link's target is never created, so the link itself is present in the directory but
  // following it finds nothing.
  std::filesystem::create_symlink(dir / "missing", link);
  // A directory is enough to count as an existing entry. The expected text is built through json
  // so that the path is escaped in the same way as in the request.
  EXPECT_EQ(request_of({"script", dir.string()}).dump(), json({{"action", "script"}, {"file", dir.string()}}).dump());
  // The dangling link is sent as a name, which shows that the existence check follows links
  // instead of looking at the link itself.
  EXPECT_EQ(request_of({"script", link}).dump(), json({{"action", "script"}, {"name", link}}).dump());
  // This relative word needs a working directory without an entry called intro, or the target
  // would count as a file.
  EXPECT_EQ(request_of({"script", "intro"}).dump(), R"({"action":"script","name":"intro"})");
}

// Takes one line of session text through splitting, parsing, building and writing, and then checks
// the two ways in which the text can be refused earlier.
TEST(PayloadDispatch, RequestLineIsCompactSortedAndEndsTheLine) {
  // The quotes keep "door one.wav" together as one word, and the text from # onwards is dropped as
  // a comment.
  auto outcome = parse_session_text("play door 'door one.wav' 0.5 --stream # comment");
  // The variant has to be checked with an ASSERT, because std::get throws when another alternative
  // is held. The same applies to the built payload below.
  ASSERT_TRUE(std::holds_alternative<ClientCommand>(outcome));
  auto built = build_payload(std::get<ClientCommand>(outcome));
  ASSERT_TRUE(std::holds_alternative<SendRequest>(built));
  // The keys come out in alphabetical order whatever order they were set in, because
  // nlohmann::json keeps objects in a sorted map. fadein, pan and pitch were not typed and are
  // sent as 0.0. The newline is part of the returned string and marks the end of the request.
  EXPECT_EQ(request_line(std::get<SendRequest>(built).payload),
            "{\"action\":\"play\",\"fadein\":0.0,\"file\":\"door one.wav\",\"name\":\"door\",\"pan\":0.0,"
            "\"pitch\":0.0,\"stream\":true,\"volume\":0.5}\n");
  // An unclosed quote fails while the text is being split into words, before the subcommand is
  // considered, so it has an error type of its own.
  auto split = parse_session_text("speak ch \"unterminated");
  ASSERT_TRUE(std::holds_alternative<SessionSplitError>(split));
  // This text splits without trouble, but its word is no known subcommand, so the failure belongs
  // to the parser and not to the splitter.
  auto bad = parse_session_text("bogus");
  ASSERT_TRUE(std::holds_alternative<ParseError>(bad));
}

}  // namespace
}  // namespace velmora::cli
