// Reading stored commands: command files and scripts, from their text to
// `Command` values. Nothing here runs a command.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/file_text.hpp"
#include "base/text.hpp"
#include "engine/app/command_files.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/value_readers.hpp"

namespace velmora {

namespace {

// Range values are rewritten before the entry is read as a command, so command_from_value sees the
// rewritten value. Both forms of command file come through here; scripts do not.
Result<Command> command_from_entry(nlohmann::json entry, RangeRng& rng) {
  return command_from_value(expand_range_values(std::move(entry), std::nullopt, rng).value);
}

// Reads one JSON command per line. The first bad line fails the whole file, and the commands read
// before it are dropped. Blank and comment lines count towards line_no too, so the number in an
// error is the line's place in the file.
Result<std::vector<Command>> read_lines(const std::string& path, std::string_view text, RangeRng& rng) {
  std::vector<Command> out;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A last line without a line feed sets start to the end of the text, which ends the loop.
    start = end == std::string_view::npos ? text.size() : end + 1;
    ++line_no;
    line = trim_unicode_ws(line);  // also drops a carriage return before the line feed
    // The test comes after trimming, so an indented '#' also starts a comment. A '#' later in the
    // line does not: it goes to the JSON parser with the rest.
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](const std::string& why) {
      return err("Error parsing command on line " + std::to_string(line_no) + " in '" + path + "': " + why);
    };
    auto value = parse_json(line);
    if (!value) return fail(value.error());
    auto c = command_from_entry(std::move(*value), rng);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Weight of one choice entry: a number under "weight" in an object, else 1;
// negative and NaN weights count as 0.
float choice_weight(const nlohmann::json& entry) {
  float w = 1.0f;
  if (entry.is_object()) {
    auto it = entry.find("weight");
    if (it != entry.end() && it->is_number()) {
      auto f = value_to_f32(*it);
      if (f) w = *f;
    }
  }
  // Infinity gets through here; expand_into refuses it when it checks that the total is finite.
  if (std::isnan(w) || w < 0.0f) return 0.0f;
  return w;
}

// Walks the script recursively, consuming it: an array is expanded element by element in order, so
// nested arrays flatten into one list, an object with "choose" is replaced by one of its entries,
// and anything else is read as a command. On failure out may already hold commands; expand_script
// discards them.
Result<void> expand_into(nlohmann::json&& script, RangeRng& rng, std::vector<Command>& out) {
  if (script.is_array()) {
    for (auto& element : script.get_ref<nlohmann::json::array_t&>()) {
      auto r = expand_into(std::move(element), rng, out);
      if (!r) return r;
    }
    return {};
  }
  if (script.is_object()) {
    auto& obj = script.get_ref<nlohmann::json::object_t&>();
    auto choose = obj.find("choose");
    if (choose != obj.end()) {
      if (!choose->second.is_array()) return err("script 'choose' must be an array");
      auto& entries = choose->second.get_ref<nlohmann::json::array_t&>();
      // An empty choice stands for no commands and is not an error.
      if (entries.empty()) return {};
      // Summed and drawn in 64-bit floats: weights near the 32-bit limit
      // would make a 32-bit total infinite.
      std::vector<double> weights;
      weights.reserve(entries.size());
      double total = 0.0;
      for (const auto& e : entries) {
        weights.push_back(choice_weight(e));
        total += weights.back();
      }
      if (total == 0.0) return err("All weights are zero in distribution");
      if (!std::isfinite(total)) return err("script weights are too large (their total is not finite)");
      double x = std::uniform_real_distribution<double>(0.0, total)(rng);
      // Rounding can make the distribution return its upper bound, so such a draw is moved to the
      // largest double below total.
      if (!(x < total)) x = std::nextafter(total, 0.0);
      // The chosen entry is the last positive one whose running sum before it is at most x.
      std::size_t chosen = 0;
      double before = 0.0;
      // With weights 2, 0, 3 the sums before the entries are 0, 2, 2. A draw of 1.5 picks the
      // first entry, and a draw of 2 or more picks the third; the second also has a sum of 2
      // before it, but the weight test passes over it.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (weights[i] > 0.0 && before <= x) chosen = i;
        before += weights[i];
      }
      // The chosen entry is expanded in turn, so it may be an array, a further choice or a plain
      // command.
      return expand_into(std::move(entries[chosen]), rng, out);
    }
  }
  auto c = command_from_value(std::move(script));
  if (!c) return Err{c.error()};
  out.push_back(std::move(*c));
  return {};
}

}  // namespace

// Tries the text as one JSON value first. An array settles the matter: a bad element is reported
// by its position, counted from 1, with no second attempt by lines. Text that is not one JSON
// value, or is one that cannot be read as a command, goes to read_lines, whose error names the
// line.
Result<std::vector<Command>> read_command_file(const std::string& path, RangeRng& rng) {
  auto text = read_whole_text(path);
  if (!text) return err("Error reading command file '" + path + "': " + text.error());
  const std::string_view trimmed = trim_unicode_ws(*text);
  if (trimmed.empty()) return std::vector<Command>{};
  auto whole = parse_json(trimmed);
  if (whole) {
    if (whole->is_array()) {
      std::vector<Command> out;
      auto& elements = whole->get_ref<nlohmann::json::array_t&>();
      out.reserve(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) {
        auto c = command_from_entry(std::move(elements[i]), rng);
        if (!c) {
          return err("Error parsing command " + std::to_string(i + 1) + " in '" + path + "': " + c.error());
        }
        out.push_back(std::move(*c));
      }
      return out;
    }
    auto one = command_from_entry(std::move(*whole), rng);
    if (one) return std::vector<Command>{std::move(*one)};
  }
  // The untrimmed text is passed on, so blank lines at the top still count in the line numbers.
  return read_lines(path, *text, rng);
}

Result<std::vector<Command>> read_command_file(const std::string& path) {
  return read_command_file(path, thread_range_rng());
}

Result<std::vector<Command>> expand_script(nlohmann::json script, RangeRng& rng) {
  std::vector<Command> out;
  auto r = expand_into(std::move(script), rng, out);
  if (!r) return Err{r.error()};
  return out;
}

Result<std::vector<Command>> expand_script(nlohmann::json script) {
  return expand_script(std::move(script), thread_range_rng());
}

}  // namespace velmora
