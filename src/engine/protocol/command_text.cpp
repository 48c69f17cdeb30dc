/*
 * Reads a command as the text is parsed, without building a JSON value for the whole record first.
 * `command_from_text` wraps `command_from_json_text`, which consumes the opening bracket, hands
 * over to the keyed or positional reader and then consumes the closing one. They share one
 * `JsonReader`, so each step must leave it exactly where the next expects it.
 */
#include "engine/protocol/command_text.hpp"

#include <bitset>

#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"

namespace velmora {

namespace {

inline auto json_read_req_text(JsonReader& r) { return json_string(r); }
inline auto json_read_text(JsonReader& r) { return json_opt_string(r); }
inline auto json_read_flag(JsonReader& r) { return json_opt_bool(r); }
inline auto json_read_f32(JsonReader& r) { return json_opt_f32(r); }
inline auto json_read_u8(JsonReader& r) { return json_opt_u8(r); }
inline auto json_read_u16(JsonReader& r) { return json_opt_u16(r); }
inline auto json_read_u32(JsonReader& r) { return json_opt_u32(r); }
inline auto json_read_u64(JsonReader& r) { return json_opt_u64(r); }
inline auto json_read_usize(JsonReader& r) { return json_opt_usize(r); }
inline auto json_read_text_list(JsonReader& r) { return json_opt_string_list(r); }
inline auto json_read_value_list(JsonReader& r) { return json_opt_value_list(r); }
inline auto json_read_f32_map(JsonReader& r) { return json_opt_f32_map(r); }

// Reads one value at the reader's position into the numbered member; the kind pasted into the name
// selects the reader function.
Result<void> read_field(Command& c, std::size_t field, JsonReader& r) {
  switch (field) {
#define VELMORA_X(key, kind) \
  case static_cast<std::size_t>(CommandField::key): return into(c.key, json_read_##kind(r));
    VELMORA_COMMAND_FIELDS(VELMORA_X)
#undef VELMORA_X
    default: return {};
  }
}

}  // namespace

Result<Command> command_from_json_map(JsonReader& r) {
  Result<Command> out{Command{}};
  Command& c = out.value();
  // Tracks which keys were given, since an optional member that is still empty would not show that
  // its key had already appeared.
  std::bitset<kCommandFieldCount> given;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return Err{more.error()};
    if (!*more) break;
    const std::size_t field = command_field_from_key(key);
    // Tested before the colon and the value are read. Unknown keys are not tracked, so they may
    // repeat.
    if (field != kNoCommandField && given.test(field)) return r.error(duplicate_field_text(key));
    auto colon = r.object_colon();
    if (!colon) return Err{colon.error()};
    if (field == kNoCommandField) {
      // The value still has to be consumed, or the next key would be looked for inside it.
      auto skipped = r.skip_value();
      if (!skipped) return Err{skipped.error()};
      continue;
    }
    auto value = read_field(c, field, r);
    if (!value) return Err{value.error()};
    given.set(field);
  }
  if (!given.test(0)) return r.error(missing_field_text("action"));
  return out;
}

Result<Command> command_from_json_array(JsonReader& r) {
  Result<Command> out{Command{}};
  Command& c = out.value();
  bool first = true;
  // Stops after 178 elements without looking further; a surplus is left for the caller's `end_seq`
  // to meet.
  for (std::size_t field = 0; field < kCommandFieldCount; ++field) {
    auto more = r.next_element(first);
    if (!more) return Err{more.error()};
    if (!*more) {
      // An empty array is the one length refused here: ["play"] fills `action` and leaves the rest
      // absent.
      if (field == 0) return r.error(invalid_length_text(0, "struct Command with 178 elements"));
      break;
    }
    auto value = read_field(c, field, r);
    if (!value) return Err{value.error()};
  }
  return out;
}

Result<Command> command_from_json_text(JsonReader& r) {
  const int c = r.skip_ws();
  if (c == -1) return r.peek_error("EOF while parsing a value");
  if (c != '[' && c != '{') return r.invalid_type("struct Command");
  auto depth = r.enter();
  if (!depth) return Err{depth.error()};
  r.eat();
  auto command = c == '[' ? command_from_json_array(r) : command_from_json_map(r);
  // Called before the result is checked, so the depth taken by `enter` is given back on failure
  // too.
  r.leave();
  if (!command) return command;
  auto close = c == '[' ? r.end_seq() : r.end_map();
  if (!close) return Err{close.error()};
  return command;
}

Result<Command> command_from_text(std::string_view text) {
  JsonReader r(text);
  auto c = command_from_json_text(r);
  if (!c) return c;
  auto end = r.end();
  if (!end) return Err{end.error()};
  return c;
}

}  // namespace velmora
