// Requests that start tracks: play, loop, background, layer, midi, music,
// rapid and crossfade, with the loading options they share.
#include "bin/velmora_cli/payload_util.hpp"

namespace velmora::cli {

using namespace payload_detail;

// Stands outside the unnamed namespace, so other source files can link to it. The builders below
// reach it through put_track_tail, except crossfade, which calls it directly.
void apply_load_flags(Payload& p, const LoadFlags& f) {
  put_text(p, "priority", f.priority);
  if (f.load_timeout_ms) p["load_timeout_ms"] = *f.load_timeout_ms;
  // no_stream wins when both flags are set. With neither, no "stream" key is written, so the
  // request leaves the choice open instead of sending false.
  if (f.no_stream)
    p["stream"] = false;
  else if (f.stream)
    p["stream"] = true;
}

namespace {

// The number is written every time and the expression only when there is one, so a reader that
// ignores expressions still finds a value.
void put_with_expr(Payload& p, const char* key, const char* expr_key, const FloatWithExpr& v) {
  p[key] = float_json(v.value);
  if (v.expr) p[expr_key] = *v.expr;
}

void put_presets(Payload& p, const OptText& lfo, const OptText& automation, const OptText& effect) {
  put_text(p, "lfo_preset", lfo);
  put_text(p, "automation_preset", automation);
  put_text(p, "effect_preset", effect);
}

// The keys every track-starting request (play, layer, midi, music, rapid)
// ends with, in this order: the presets, time stretch and formant, the
// stop-on-invalid setting and the loading options.
template <class A, class F>
void put_track_tail(Payload& p, const A& a, const F& stretch, const F& formant) {
  // Nothing in here can fail: the callers convert stretch and formant beforehand and pass the
  // results in, so their errors come up before the tail is written.
  const PlayOptions& o = a.play_options;
  put_presets(p, o.lfo_preset, o.automation_preset, o.effect_preset);
  put_float(p, "time_stretch", stretch);
  put_formant(p, formant);
  put_stop_setting(p, o.stop_on_invalid, o.allow_invalid);
  apply_load_flags(p, a.load_flags);
}

// The level group's writer, in two steps so each request converts its
// values in its own order (the first bad value is the one reported).
// The levels: volume, fadein, pan and pitch with their expression keys, and
// "play_duration" unless the request reads the duration itself.
velmora::Result<Unit> put_levels(Payload& p, const LevelArgs& a, bool with_duration = true) {
  // A level that was not given falls back to 1 for the volume and 0 for the others. All four are
  // converted before the first is written.
  VELMORA_TRY(volume, parse_float_with_expr(a.volume, 1.0f));
  VELMORA_TRY(fadein, parse_float_with_expr(a.fadein, 0.0f));
  VELMORA_TRY(pan, parse_float_with_expr(a.pan, 0.0f));
  VELMORA_TRY(pitch, parse_float_with_expr(a.pitch, 0.0f));
  put_with_expr(p, "volume", "volume_expr", volume);
  put_with_expr(p, "fadein", "fadein_expr", fadein);
  put_with_expr(p, "pan", "pan_expr", pan);
  put_with_expr(p, "pitch", "pitch_expr", pitch);
  // Rapid passes false, since its duration may be the name of a track, which the conversion here
  // would reject. If this step fails, the four levels are already in p, so a caller must drop the
  // payload on an error.
  if (with_duration) {
    VELMORA_TRY(duration, parse_float_or_range(a.duration));
    put_float(p, "play_duration", duration);
  }
  return Unit{};
}

// The span: "start_at", the loop points and "reverse".
velmora::Result<Unit> put_span(Payload& p, const LevelArgs& a) {
  // All four texts are converted before the first write, so a failure adds no span keys. The three
  // positions have no fallback, and a missing reverse counts as false.
  VELMORA_TRY(start_at, parse_float_or_range(a.start_at));
  VELMORA_TRY(loop_start, parse_float_or_range(a.loop_start));
  VELMORA_TRY(loop_end, parse_float_or_range(a.loop_end));
  VELMORA_TRY(reverse, parse_bool_text(a.reverse));
  put_float(p, "start_at", start_at);
  put_float(p, "loop_start", loop_start);
  put_float(p, "loop_end", loop_end);
  put_true(p, "reverse", reverse.value_or(false));
  return Unit{};
}

// The keys that play and layer share, converted in their fixed order.
template <class A>
BuildResult play_keys(Payload p, const A& a) {
  // put_levels returns a Result of another type, so its error is wrapped anew for BuildResult. The
  // payload is held by value and vanishes on each early return.
  if (auto done = put_levels(p, a.levels); !done) return velmora::err(done.error());
  VELMORA_TRY(repeat_delay, parse_float_with_expr(a.repeat_delay, 0.0f));
  // The delay is converted even when absent, with 0 as its fallback, but the keys are written only
  // if the user gave one. The levels above, in contrast, are sent with their fallbacks.
  if (a.repeat_delay) put_with_expr(p, "repeat_delay", "repeat_delay_expr", repeat_delay);
  if (auto done = put_span(p, a.levels); !done) return velmora::err(done.error());
  VELMORA_TRY(stretch, parse_float_or_range(a.play_options.stretch));
  VELMORA_TRY(formant, parse_float_or_range(a.play_options.formant));
  put_track_tail(p, a, stretch, formant);
  return p;
}

// The tie option set, shared by tie and rapid.
template <class A>
velmora::Result<Unit> put_tie_options(Payload& p, const A& a) {
  // Each row ties a key to the address of a field in a, so the table is valid only while a is. A
  // further numeric option needs just a row. The rows are converted in order, and an error leaves
  // the earlier keys in p for the caller to discard.
  const std::pair<const char*, const OptText*> numbers[] = {
      {"min_db", &a.min_db},           {"rearm_db", &a.rearm_db},       {"hold_ms", &a.hold_ms},
      {"tie_fade_ms", &a.tie_fade_ms}, {"target_gain", &a.target_gain}, {"linger_ms", &a.linger_ms},
  };
  for (const auto& [key, text] : numbers) {
    VELMORA_TRY(v, parse_float_or_range(*text));
    put_float(p, key, v);
  }
  const std::pair<const char*, const OptText*> flags[] = {
      {"retie_on_recover", &a.retie_on_recover},
      {"cascade", &a.cascade},
      {"stop_on_mute", &a.stop_on_mute},
      {"gate_scheduler_only", &a.gate_scheduler_only},
  };
  for (const auto& [key, text] : flags) {
    VELMORA_TRY(v, parse_bool_text(*text));
    // A given false is written too, so it can be told from a flag that was left out; put_true
    // would not fit here, as it has no way to pass on that difference.
    if (v) p[key] = *v;
  }
  put_text(p, "recover", a.recover);
  put_text(p, "recover_curve", a.recover_curve);
  put_text(p, "parent_logic", a.parent_logic);
  if (a.parents) {
    auto parents = split_comma_list(*a.parents);
    // Text that splits into no entries leaves the key out instead of sending an empty list.
    if (!parents.empty()) p["parents"] = parents;
  }
  return Unit{};
}

}  // namespace

// The action names the request and also matters for its content: "replace_on_end" is considered
// only for "loop". The shared keys come from play_keys, which takes over the payload, so p must
// not be used after the move.
BuildResult build_play_payload(std::string_view action, const PlayArgs& a) {
  Payload p = new_payload(action);
  p["name"] = randomized(a.name, a.randomize);
  p["file"] = a.file;
  put_true(p, "replace", a.replace);
  if (action == "loop") put_true(p, "replace_on_end", a.replace_on_end);
  return play_keys(std::move(p), a);
}

BuildResult build_layer_payload(const LayerArgs& a) {
  Payload p = new_payload("layer");
  p["name"] = a.base_name;
  p["file"] = a.pattern;
  // From here on a layer is treated like a play, so a change in play_keys affects both requests.
  return play_keys(std::move(p), a);
}

BuildResult build_midi_payload(const MidiArgs& a) {
  Payload p = new_payload("midi");
  p["name"] = randomized(a.name, a.randomize);
  p["file"] = a.midi_file;
  p["soundfont"] = a.soundfont;
  // MIDI has its own run of conversions instead of put_levels, because it has a transpose in place
  // of a pitch and many settings of its own. Everything is converted before the first of these
  // keys is written.
  VELMORA_TRY(volume, parse_float_with_expr(a.volume, 1.0f));
  VELMORA_TRY(fadein, parse_float_with_expr(a.fadein, 0.0f));
  VELMORA_TRY(pan, parse_float_with_expr(a.pan, 0.0f));
  VELMORA_TRY(transpose, parse_float_with_expr(a.transpose, 0.0f));
  VELMORA_TRY(duration, parse_float_or_range(a.duration));
  VELMORA_TRY(velocity_scale, parse_float_or_range(a.velocity_scale, 1.0f));
  VELMORA_TRY(cc_volume, parse_int_or_range(a.cc_volume));
  VELMORA_TRY(midi_channel, parse_int_or_range(a.midi_channel));
  VELMORA_TRY(tempo, parse_float_or_range(a.tempo));
  VELMORA_TRY(tail, parse_float_or_range(a.tail_seconds, 1.0f));
  VELMORA_TRY(room, parse_float_or_range(a.reverb_room));
  VELMORA_TRY(damp, parse_float_or_range(a.reverb_damp));
  VELMORA_TRY(mix, parse_float_or_range(a.reverb_mix));
  VELMORA_TRY(stretch, parse_float_or_range(a.play_options.stretch));
  VELMORA_TRY(formant, parse_float_or_range(a.play_options.formant));
  VELMORA_TRY(loop, parse_bool_text(a.loop_flag));
  // The limiter is on unless it is switched off. Text that parses to no value keeps it on, and
  // text that fails to parse ends the build.
  bool limiter = true;
  if (a.limiter) {
    VELMORA_TRY(l, parse_bool_text(a.limiter));
    limiter = l.value_or(true);
  }

  p["volume"] = float_json(volume.value);
  p["fadein"] = float_json(fadein.value);
  p["pan"] = float_json(pan.value);
  // The transpose uses the same "pitch" key as the other track requests.
  p["pitch"] = float_json(transpose.value);
  put_float(p, "play_duration", duration);
  put_true(p, "loop", loop.value_or(false));
  if (midi_channel) p["midi_channel"] = *midi_channel;
  put_float(p, "velocity_scale", velocity_scale);
  if (cc_volume) p["cc_volume"] = *cc_volume;
  put_float(p, "midi_tempo", tempo);
  put_float(p, "midi_tail", tail);
  // Only the departure from the default is sent: "midi_limiter" appears as false or not at all.
  if (!limiter) p["midi_limiter"] = false;
  put_float(p, "midi_reverb_room", room);
  put_float(p, "midi_reverb_damp", damp);
  put_float(p, "midi_reverb_mix", mix);
  put_text(p, "midi_render_export", a.export_);
  put_true(p, "replace", a.replace);
  put_track_tail(p, a, stretch, formant);
  return p;
}

BuildResult build_music_payload(const MusicArgs& a) {
  Payload p = new_payload("music");
  p["name"] = randomized(a.name, a.randomize);
  if (auto done = put_levels(p, a.levels); !done) return velmora::err(done.error());
  VELMORA_TRY(stretch, parse_float_or_range(a.play_options.stretch));
  VELMORA_TRY(formant, parse_float_or_range(a.play_options.formant));
  VELMORA_TRY(loop_main, parse_bool_text(a.loop_main));
  // Of the span only reverse: music takes no start or loop points.
  if (auto done = put_span(p, a.levels); !done) return velmora::err(done.error());

  if (!a.intro.empty()) p["intro"] = a.intro;
  p["main"] = a.main;
  if (!a.outro.empty()) p["outro"] = a.outro;
  // Three states are kept apart: only an explicit false is sent, while true and a missing flag
  // write nothing. A plain !loop_main would be true for a missing flag and would switch looping
  // off unasked.
  if (loop_main == std::optional<bool>(false)) p["loop"] = false;
  put_true(p, "replace", a.replace);
  put_track_tail(p, a, stretch, formant);
  return p;
}

BuildResult build_rapid_payload(const RapidArgs& a) {
  Payload p = new_payload("rapid");
  p["name"] = randomized(a.base_name, a.randomize);
  p["file"] = a.pattern;
  VELMORA_TRY(interval, parse_float_with_expr(a.interval, 0.1f));
  if (auto done = put_levels(p, a.levels, false); !done) return velmora::err(done.error());
  // A duration that is no number names the track whose end stops the group,
  // unless a duration track is given as well.
  std::optional<float> duration;
  OptText duration_track = a.duration_track;
  // "4" gives a duration of 4. "boom" is no number, so it becomes the duration track, provided
  // none was given. With "boom" and a duration track both present, the text can only be a mistake,
  // and the number error is returned. No duration at all is no error and leaves a given track in
  // force.
  if (auto d = parse_float_or_range(a.levels.duration)) {
    duration = *d;
  } else if (!a.duration_track) {
    duration_track = a.levels.duration;
  } else {
    return velmora::err(d.error());
  }
  if (auto done = put_span(p, a.levels); !done) return velmora::err(done.error());
  VELMORA_TRY(stretch, parse_float_or_range(a.play_options.stretch));
  VELMORA_TRY(formant, parse_float_or_range(a.play_options.formant));
  VELMORA_TRY(ties, put_tie_options(p, a));
  (void)ties;

  // The interval between the plays, 0.1 by default, travels under the repeat-delay keys.
  put_with_expr(p, "repeat_delay", "repeat_delay_expr", interval);
  put_float(p, "play_duration", duration);
  // A numeric duration takes precedence: with 4 and a duration track both given, only
  // "play_duration" is sent.
  if (!duration && !blank(duration_track)) p["duration_track"] = *duration_track;
  put_true(p, "replace", a.replace);
  // The fill applies only together with replace and is dropped otherwise; surrounding white space
  // is cut off.
  if (a.replace && !blank(a.replace_fill)) p["replace_fill"] = std::string(trim_white(*a.replace_fill));
  put_track_tail(p, a, stretch, formant);
  return p;
}

BuildResult build_tie_payload(const TieArgs& a) {
  Payload p = new_payload("tie");
  p["name"] = a.name;
  p["to"] = a.to;
  // The options are written straight into p. If one is bad, the return drops p together with the
  // keys already set.
  VELMORA_TRY(ties, put_tie_options(p, a));
  (void)ties;
  return p;
}

BuildResult build_crossfade_payload(const CrossfadeArgs& a) {
  // The incoming track's levels are targets of the fade, under their own keys.
  const LevelArgs& l = a.levels;
  // These are plain conversions without expressions, and the duration is the length of the fade,
  // with 3 as its fallback, so it goes out as "duration" and not as "play_duration".
  VELMORA_TRY(duration, parse_float_or_range(l.duration, 3.0f));
  VELMORA_TRY(volume, parse_float_or_range(l.volume, 1.0f));
  VELMORA_TRY(pan, parse_float_or_range(l.pan, 0.0f));
  VELMORA_TRY(pitch, parse_float_or_range(l.pitch, 0.0f));
  VELMORA_TRY(loop, parse_bool_text(a.loop_flag));
  Payload p = new_payload("crossfade");
  if (auto done = put_span(p, l); !done) return velmora::err(done.error());

  p["from"] = a.from;
  p["to"] = a.to;
  // A "-" stands for no file, just like empty text, and neither is sent.
  if (!a.to_file.empty() && a.to_file != "-") p["to_file"] = a.to_file;
  put_text(p, "to_object", a.to_object);
  put_text(p, "to_option", a.to_option);
  put_text(p, "from_object", a.from_object);
  put_text(p, "from_option", a.from_option);
  put_float(p, "duration", duration);
  put_float(p, "target_volume", volume);
  put_float(p, "target_pan", pan);
  put_float(p, "pitch", pitch);
  // Written in every case and true when the flag is missing, whereas a MIDI track without the flag
  // does not loop.
  p["loop"] = loop.value_or(true);
  put_true(p, "force", a.force);
  put_text(p, "effect_preset", a.effect_preset);
  apply_load_flags(p, a.load_flags);
  return p;
}

}  // namespace velmora::cli
