/*
 * Expands one field table several times, so that a field's member, number, key text and kind
 * cannot drift apart. A reader turns a key into a number with `command_field_from_key` and then
 * switches on that number to reach the member; the array form uses the element's position as the
 * number directly. The writer walks the members with `for_each_command_field`. Order therefore
 * matters: a row inserted in the middle renumbers the later fields, which changes the meaning of
 * positional arrays and the order of written output.
 */
#pragma once
// The request record. Every request line, command file entry, script command,
// effect preset entry and bus effect template is one `Command`: `action` and
// 177 optional fields in one fixed order. The field table below is the one
// declaration; the struct, the key lookup, the field count, the readers and
// the writer are all generated from it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// Field kinds: the C++ type each kind is held as.
namespace command_kind {
using req_text = std::string;
using text = std::optional<std::string>;
using flag = std::optional<bool>;
using f32 = std::optional<float>;
using u8 = std::optional<std::uint8_t>;
using u16 = std::optional<std::uint16_t>;
using u32 = std::optional<std::uint32_t>;
using u64 = std::optional<std::uint64_t>;
using usize = std::optional<std::size_t>;
using text_list = std::optional<std::vector<std::string>>;
using value_list = std::optional<std::vector<nlohmann::json>>;
using f32_map = std::optional<std::unordered_map<std::string, float>>;
}  // namespace command_kind

// The enumerators are spelled like the aliases in `command_kind`, because the table's second
// column is pasted after both names. The readers also paste it into `value_read_` and `json_read_`
// function names, so a new kind needs an alias, an enumerator, both readers and a `write_member`
// that takes its type.
enum class CommandFieldKind : std::uint8_t {
  // The one kind held without an optional: an empty string in the struct does not tell whether the
  // key was given, so the keyed readers track that themselves.
  req_text,
  // An absent text and an empty text are different states; the writer gives null for the first and
  // "" for the second.
  text,
  // Three states: absent, false and true.
  flag,
  f32,
  // Holds 0 to 255.
  u8,
  // Holds 0 to 65535.
  u16,
  u32,
  u64,
  // As wide as the platform's std::size_t, unlike the fixed-width kinds above.
  usize,
  text_list,
  // The elements stay plain JSON values of whatever shape; reading the command does not turn them
  // into records.
  value_list,
  // The map is unordered: its iteration order is unspecified, and comparing two maps ignores
  // order.
  f32_map
};

// X(key, kind), in field order: field number = place in this list.
#define VELMORA_COMMAND_FIELDS(X) \
  X(action, req_text)             \
  X(name, text)                   \
  X(file, text)                   \
  X(text, text)                   \
  X(voice, text)                  \
  X(rate, f32)                    \
  X(interrupt, flag)              \
  X(uninterruptible, flag)        \
  X(intro, text)                  \
  X(main, text)                   \
  X(outro, text)                  \
  X(soundfont, text)              \
  X(midi_channel, u8)             \
  X(velocity_scale, f32)          \
  X(cc_volume, u8)                \
  X(midi_tempo, f32)              \
  X(midi_tail, f32)               \
  X(midi_limiter, flag)           \
  X(midi_reverb_room, f32)        \
  X(midi_reverb_damp, f32)        \
  X(midi_reverb_mix, f32)         \
  X(midi_render_export, text)     \
  X(volume, f32)                  \
  X(fadein, f32)                  \
  X(fadeout, f32)                 \
  X(pan, f32)                     \
  X(pitch, f32)                   \
  X(semitones, f32)               \
  X(duration, f32)                \
  X(from, text)                   \
  X(to, text)                     \
  X(min_db, f32)                  \
  X(rearm_db, f32)                \
  X(hold_ms, f32)                 \
  X(retie_on_recover, flag)       \
  X(recover, text)                \
  X(tie_fade_ms, f32)             \
  X(cascade, flag)                \
  X(stop_on_mute, flag)           \
  X(target_gain, f32)             \
  X(recover_curve, text)          \
  X(gate_scheduler_only, flag)    \
  X(linger_ms, f32)               \
  X(parents, text_list)           \
  X(parent_logic, text)           \
  X(to_file, text)                \
  X(stems_dir, text)              \
  X(input_device, text)           \
  X(monitor_gain, f32)            \
  X(transport_pos, f32)           \
  X(input_format, text)           \
  X(input_buffer_size, u32)       \
  X(sig_top, u32)                 \
  X(sig_bottom, u32)              \
  X(normalize, flag)              \
  X(lufs_target, f32)             \
  X(bit_depth, u16)               \
  X(target_volume, f32)           \
  X(target_pan, f32)              \
  X(loop, flag)                   \
  X(play_duration, f32)           \
  X(duration_track, text)         \
  X(param, text)                  \
  X(shape, text)                  \
  X(speed, f32)                   \
  X(min, f32)                     \
  X(max, f32)                     \
  X(depth, f32)                   \
  X(lfo_preset, text)             \
  X(automation_file, text)        \
  X(automation_loop, flag)        \
  X(automation_preset, text)      \
  X(plays, value_list)            \
  X(loops, value_list)            \
  X(delay, f32)                   \
  X(repeat_delay, f32)            \
  X(repeat_delay_expr, text)      \
  X(stop_on_invalid, f32)         \
  X(replace, flag)                \
  X(replace_fill, text)           \
  X(replace_on_end, flag)         \
  X(soft_stop, flag)              \
  X(effect, text)                 \
  X(cutoff, f32)                  \
  X(mix, f32)                     \
  X(feedback, f32)                \
  X(delay_ms, f32)                \
  X(impulse, text)                \
  X(drive, f32)                   \
  X(vst3_path, text)              \
  X(vst3_id, text)                \
  X(vst3_params, f32_map)         \
  X(vst3_param, text)             \
  X(vst3_value, f32)              \
  X(bands, usize)                 \
  X(q, f32)                       \
  X(carrier_freq, f32)            \
  X(low, f32)                     \
  X(high, f32)                    \
  X(attack, f32)                  \
  X(release, f32)                 \
  X(limit, usize)                 \
  X(cache_limit_mb, f32)          \
  X(load_timeout_ms, u64)         \
  X(priority, text)               \
  X(stream, flag)                 \
  X(ytdlp_timeout_ms, u64)        \
  X(ytdlp_bin, text)              \
  X(ytdlp_format, text)           \
  X(ytdlp_retries, u32)           \
  X(ytdlp_max_seconds, u32)       \
  X(ytdlp_extra_args, text)       \
  X(reverse, flag)                \
  X(start_at, f32)                \
  X(loop_start, f32)              \
  X(loop_end, f32)                \
  X(sidechain_bus, text)          \
  X(sidechain_threshold, f32)     \
  X(sidechain_ratio, f32)         \
  X(sidechain_attack, f32)        \
  X(sidechain_release, f32)       \
  X(sidechain_max_reduction, f32) \
  X(parent, text)                 \
  X(from_object, text)            \
  X(from_option, text)            \
  X(to_object, text)              \
  X(to_option, text)              \
  X(force, flag)                  \
  X(reverb_room, f32)             \
  X(reverb_damp, f32)             \
  X(reverb_predelay, f32)         \
  X(comp_threshold, f32)          \
  X(comp_ratio, f32)              \
  X(comp_attack, f32)             \
  X(comp_release, f32)            \
  X(comp_makeup, f32)             \
  X(gate_threshold, f32)          \
  X(gate_ratio, f32)              \
  X(gate_attack, f32)             \
  X(gate_release, f32)            \
  X(gate_floor, f32)              \
  X(mb_low_cut, f32)              \
  X(mb_high_cut, f32)             \
  X(mb_thresh_low, f32)           \
  X(mb_thresh_mid, f32)           \
  X(mb_thresh_high, f32)          \
  X(mb_ratio_low, f32)            \
  X(mb_ratio_mid, f32)            \
  X(mb_ratio_high, f32)           \
  X(mb_attack, f32)               \
  X(mb_release, f32)              \
  X(mb_makeup, f32)               \
  X(tempo, f32)                   \
  X(delay_div, text)              \
  X(lfo_div, text)                \
  X(pos_x, f32)                   \
  X(pos_y, f32)                   \
  X(pos_z, f32)                   \
  X(spatial_mode, text)           \
  X(occlusion, f32)               \
  X(air_absorption, f32)          \
  X(effect_preset, text)          \
  X(tap_file, text)               \
  X(tap_frames, usize)            \
  X(listener_x, f32)              \
  X(listener_y, f32)              \
  X(listener_z, f32)              \
  X(listener_yaw, f32)            \
  X(listener_pitch, f32)          \
  X(time_stretch, f32)            \
  X(formant, flag)                \
  X(option, text)                 \
  X(wait, f32)                    \
  X(track_duration, flag)         \
  X(volume_expr, text)            \
  X(fadein_expr, text)            \
  X(pan_expr, text)               \
  X(pitch_expr, text)

// A fresh record has an empty `action` and the other fields absent. Equality goes member by
// member, so a float field holding NaN makes a record unequal even to its own copy.
struct Command {
// X(volume, f32) becomes `command_kind::f32 volume{};`. The qualifier is needed because some names
// serve as both key and kind, as in X(text, text). The helper macro is undefined after each
// expansion so that the next one can give it another body.
#define VELMORA_X(key, kind) command_kind::kind key{};
  VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X

  bool operator==(const Command&) const = default;
};

// Field numbers, usable as `CommandField::volume`.
enum class CommandField : std::uint8_t {
// Enumerators count from 0 in table order: `action` is 0, `rate` is 5, `volume` is 22. `action`
// must stay first, because the keyed readers test for field 0 to see whether it was given.
#define VELMORA_X(key, kind) key,
  VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
};

// Each row adds one to the leading 0, so the count needs no extra enumerator that could be
// mistaken for a field.
inline constexpr std::size_t kCommandFieldCount = 0
#define VELMORA_X(key, kind) +1
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
    ;
// Changing the number of rows stops the build here. The array readers spell 178 out in their error
// texts, so those have to change together with this number.
static_assert(kCommandFieldCount == 178, "Command has 178 fields");

// "No field": the result of `command_field_from_key` for any other key.
inline constexpr std::size_t kNoCommandField = kCommandFieldCount;

// The key is the member's name turned into text, so a JSON key has to be a valid C++ identifier
// and not a keyword. Entry i belongs to field number i, and the views point at string literals,
// which live as long as the program.
inline constexpr std::array<std::string_view, kCommandFieldCount> kCommandFieldKeys = {
#define VELMORA_X(key, kind) std::string_view(#key),
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
};

// Parallel to the keys: entry 22 is f32, the kind of `volume`.
inline constexpr std::array<CommandFieldKind, kCommandFieldCount> kCommandFieldKinds = {
#define VELMORA_X(key, kind) CommandFieldKind::kind,
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
};

// The field number (0..177) whose key equals `key` byte for byte, or
// kNoCommandField. Never allocates.
std::size_t command_field_from_key(std::string_view key) noexcept;

// Calls f(member) for field number `index` (0..177) of `c`.
template <class C, class F>
void visit_command_field(C& c, std::size_t index, F&& f) {
  // All the cases are compiled whatever the index, so `f` must accept each kind's type, usually as
  // a generic lambda. An index outside the table returns without calling `f`.
  switch (index) {
#define VELMORA_X(key, kind) \
  case static_cast<std::size_t>(CommandField::key): f(c.key); return;
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
    default: return;
  }
}

// Calls f(key, member) for every field in order.
template <class C, class F>
void for_each_command_field(C& c, F&& f) {
// One call per row, on the same `f`, so state it captures carries from field to field. Its results
// are ignored, which leaves no way to stop early by return value.
#define VELMORA_X(key, kind) f(std::string_view(#key), c.key);
  VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
}

}  // namespace velmora
