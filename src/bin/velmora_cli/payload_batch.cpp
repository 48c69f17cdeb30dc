// Batch requests: `loops` and `plays` (a JSON list or the compact bracket
// notation) and the older `multi` (a JSON array only).
#include "bin/velmora_cli/payload_util.hpp"

namespace velmora::cli {

using namespace payload_detail;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Replaces the name with a base and a random suffix. Trailing "-r" markers are removed first, all
// of them: "rain-r-r" becomes "rain_" plus the suffix. A missing or non-string name counts as
// "unnamed".
void give_random_name(Payload& item) {
  std::string base = "unnamed";
  if (auto it = item.find("name"); it != item.end() && it->is_string()) base = it->get<std::string>();
  while (ends_with(base, "-r")) base.resize(base.size() - 2);
  item["name"] = base + "_" + random_name_suffix();
}

// Only the JSON value true counts; a number or the string "true" does not.
bool wants_random(const Payload& item) {
  auto it = item.find("random");
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

bool reverse_word(std::string_view field) {
  std::string w(field);
  for (auto& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w == "1" || w == "on" || w == "yes" || w == "rev" || w == "true" || w == "reverse";
}

// Empty pieces are kept, so that later fields hold their positions: "a:b::1" gives "a", "b", ""
// and "1". The last piece takes the rest, since substr accepts npos as its length.
std::vector<std::string> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return out;
}

// Reads one item by position: field 0 is the name, 1 the file, 2 to 11 follow kSlots, and 12 is
// the reverse word. Everything after the file is optional.
BuildResult compact_item(const std::string& piece) {
  auto fields = split_all(piece, ":");
  if (fields.size() < 2) return velmora::err("Compact item missing name:file in '" + piece + "'");
  for (auto& f : fields) f = std::string(trim_white(f));
  Payload item = Payload::object();
  item["name"] = fields[0];
  item["file"] = fields[1];
  struct Slot {
    const char* key;
    const char* expr_key;  // nullptr: the drawn value only
  };
  // The order of the rows is the notation itself. Row i reads field i + 2, so the last row reads
  // field 11; a new row would run into the reverse field at 12.
  static constexpr Slot kSlots[] = {
      {"volume", "volume_expr"},
      {"pan", "pan_expr"},
      {"fadein", "fadein_expr"},
      {"pitch", "pitch_expr"},
      {"delay", nullptr},
      {"play_duration", nullptr},
      {"repeat_delay", "repeat_delay_expr"},
      {"start_at", nullptr},
      {"loop_start", nullptr},
      {"loop_end", nullptr},
  };
  for (std::size_t i = 0; i < std::size(kSlots) && i + 2 < fields.size(); ++i) {
    const std::string& text = fields[i + 2];
    // An empty field leaves its key out of the item: "rain:rain.wav::0.5" sets pan and no volume.
    if (text.empty()) continue;
    const Slot& slot = kSlots[i];
    if (slot.expr_key) {
      VELMORA_TRY(v, parse_float_with_expr(text, 0.0f));
      item[slot.key] = float_json(v.value);
      if (v.expr) item[slot.expr_key] = *v.expr;
    } else {
      VELMORA_TRY(v, parse_float_or_range(text));
      put_float(item, slot.key, v);
    }
  }
  if (fields.size() > 12 && !fields[12].empty()) item["reverse"] = reverse_word(fields[12]);
  return item;
}

velmora::Result<std::vector<Payload>> compact_list(std::string_view input) {
  std::string_view body = trim_white(input);
  while (!body.empty() && body.front() == '[') body.remove_prefix(1);
  while (!body.empty() && body.back() == ']') body.remove_suffix(1);
  std::vector<Payload> items;
  if (body.empty()) return items;
  // With the outer brackets gone, "][" separates the items: "[a:x][b:y]" is "a:x][b:y" by now and
  // splits into "a:x" and "b:y". One bad item fails the whole list.
  for (const auto& piece : split_all(body, "][")) {
    if (trim_white(piece).empty()) continue;
    VELMORA_TRY(item, compact_item(piece));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

BuildResult build_batch_payload(BatchKind kind, const BatchArgs& a) {
  std::vector<Payload> items;
  const std::string_view lead = trim_white_start(a.input);
  // Text starting with "[{" can only parse as an array, so the loop below needs no is_array check,
  // only one for each element.
  if (lead.size() >= 2 && lead.substr(0, 2) == "[{") {
    auto parsed = read_json_bounded(a.input);
    if (!parsed) return velmora::err("Invalid JSON: " + parsed.error());
    for (auto& element : *parsed) {
      if (!element.is_object()) return velmora::err("JSON items must be objects");
      items.push_back(std::move(element));
    }
  } else {
    VELMORA_TRY(list, compact_list(a.input));
    items = std::move(list);
  }
  for (auto& item : items) {
    if (a.randomize || wants_random(item)) give_random_name(item);
    // Settings given for the whole batch fill gaps only; a key the item already holds wins.
    if (!item.contains("stop_on_invalid")) put_stop_setting(item, a.stop_on_invalid, a.allow_invalid);
    if (a.effect_preset && !item.contains("effect_preset")) item["effect_preset"] = *a.effect_preset;
  }
  const bool loops = kind == BatchKind::Loops;
  Payload p = new_payload(loops ? "multi" : "plays");
  // Set up front so that a batch without items still sends an empty array.
  p[loops ? "loops" : "plays"] = Payload::array();
  for (auto& item : items) p[loops ? "loops" : "plays"].push_back(std::move(item));
  return p;
}

BuildResult build_multi_payload(const MultiArgs& a) {
  auto parsed = read_json_bounded(a.input);
  if (!parsed) return velmora::err("Invalid JSON for multi: " + parsed.error());
  // This input was not checked for a leading bracket, so any JSON value may arrive here.
  if (!parsed->is_array()) return velmora::err("multi expects a JSON array");
  Payload p = new_payload("multi");
  p["loops"] = Payload::array();
  for (auto& element : *parsed) {
    if (!element.is_object()) return velmora::err("multi items must be objects");
    const auto name = element.find("name");
    // Here a name ending in "-r" is itself a request for a random name, which build_batch_payload
    // does not look for.
    const bool r_suffix = name != element.end() && name->is_string() && name->get<std::string>().size() >= 2 &&
                          ends_with(name->get<std::string>(), "-r");
    if (a.randomize || wants_random(element) || r_suffix) give_random_name(element);
    p["loops"].push_back(std::move(element));
  }
  return p;
}

}  // namespace velmora::cli
