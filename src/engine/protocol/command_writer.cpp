/*
 * Writes commands and JSON values as indented text appended to the writer's `out`.
 * `serialize_command` walks the fields in table order and passes each to the `write_member`
 * overload for its type; lists, maps and nested values go through `write_container`. The writer's
 * `depth` is the shared state: whoever opens a container raises it and restores it before closing,
 * so nesting can go through any of these functions.
 */
#include "engine/protocol/command_writer.hpp"

#include <cmath>
#include <map>
#include <type_traits>

#include "base/float_text.hpp"

namespace velmora {

void JsonPrettyWriter::write_indent(std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) out += indent;
}

// Quotes and escapes the text. Bytes from 0x20 up, apart from the quote and backslash, are copied
// unchanged, so UTF-8 sequences pass through without being checked.
void write_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the `< 0x20` test below
    // as a control character.
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

void write_f32(std::string& out, float v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) {
    out += "null";
  } else {
    out += json_float32_text(v);
  }
}

// Opens a container at the writer's depth + 1 for its elements.
template <class Items, class Each>
void write_container(JsonPrettyWriter& w, char open, char close, const Items& items, Each each) {
  // An empty container stays on one line, as [] or {}.
  if (items.empty()) {
    w.out.push_back(open);
    w.out.push_back(close);
    return;
  }
  w.out.push_back(open);
  // Raised while the elements are written, so a container inside one indents a level further. From
  // depth 1, elements stand at level 2 and the closing bracket at level 1.
  ++w.depth;
  bool first = true;
  for (const auto& item : items) {
    w.out += first ? "\n" : ",\n";
    first = false;
    w.write_indent(w.depth);
    each(item);
  }
  --w.depth;
  w.out.push_back('\n');
  w.write_indent(w.depth);
  w.out.push_back(close);
}

void write_member(JsonPrettyWriter& w, const std::string& member) { write_json_string(w.out, member); }
void write_member(JsonPrettyWriter& w, bool member) { w.out += member ? "true" : "false"; }
void write_member(JsonPrettyWriter& w, float member) { write_f32(w.out, member); }
// bool counts as unsigned in the type traits, so it is excluded here to keep its true/false
// overload. The cast sends all widths through one conversion, and a u8 of 7 is written as the
// digit 7.
template <class U>
std::enable_if_t<std::is_unsigned_v<U> && !std::is_same_v<U, bool>> write_member(JsonPrettyWriter& w, U member) {
  w.out += std::to_string(static_cast<unsigned long long>(member));
}
void write_member(JsonPrettyWriter& w, const std::vector<std::string>& member) {
  write_container(w, '[', ']', member, [&](const std::string& s) { write_json_string(w.out, s); });
}
void write_member(JsonPrettyWriter& w, const std::vector<nlohmann::json>& member) {
  write_container(w, '[', ']', member, [&](const nlohmann::json& v) { write_json_value(w, v); });
}
// Entries come in the map's own iteration order, which is unspecified.
void write_member(JsonPrettyWriter& w, const std::unordered_map<std::string, float>& member) {
  write_container(w, '{', '}', member, [&](const auto& entry) {
    write_json_string(w.out, entry.first);
    w.out += ": ";
    write_f32(w.out, entry.second);
  });
}
// An absent field is written as null rather than left out, so the output holds every key of the
// table.
template <class T>
void write_member(JsonPrettyWriter& w, const std::optional<T>& member) {
  if (member) {
    write_member(w, *member);
  } else {
    w.out += "null";
  }
}

}  // namespace

void write_json_value(JsonPrettyWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: w.out += "null"; return;
    case T::boolean: w.out += v.get<bool>() ? "true" : "false"; return;
    // Kept apart from the signed case so that values above the int64 maximum, such as
    // 18446744073709551615, are written exactly.
    case T::number_unsigned: w.out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_integer: w.out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      w.out += std::isfinite(d) ? json_float64_text(d) : "null";
      return;
    }
    case T::string: write_json_string(w.out, v.get_ref<const std::string&>()); return;
    case T::array:
      write_container(w, '[', ']', v.get_ref<const nlohmann::json::array_t&>(),
                      [&](const nlohmann::json& e) { write_json_value(w, e); });
      return;
    case T::object:
      write_container(w, '{', '}', v.get_ref<const nlohmann::json::object_t&>(), [&](const auto& entry) {
        write_json_string(w.out, entry.first);
        w.out += ": ";
        write_json_value(w, entry.second);
      });
      return;
  }
}

// The opening brace goes out without indentation, so the caller must already have placed the
// line's start.
void serialize_command(const Command& command, JsonPrettyWriter& w) {
  const std::size_t d = w.depth;
  w.depth = d + 1;
  // Cleared so that the first field gets a newline without a comma; set again at the end to mark
  // that a value has been written.
  w.has_value = false;
  w.out.push_back('{');
  for_each_command_field(command, [&](std::string_view key, const auto& member) {
    w.out += w.has_value ? ",\n" : "\n";
    w.write_indent(d + 1);
    write_json_string(w.out, key);
    w.out += ": ";
    write_member(w, member);
    w.has_value = true;
  });
  w.depth = d;
  w.out.push_back('\n');
  w.write_indent(d);
  w.out.push_back('}');
  w.has_value = true;
}

}  // namespace velmora
