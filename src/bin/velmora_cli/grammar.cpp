/*
 * Matches command-line words against a tree of command definitions, and renders help, usage and
 * error texts from that same tree. Parsing is a recursive descent: one level consumes the words of
 * its command, fills in environment values and defaults, and hands the remaining words to the
 * matched subcommand. Results nest the way the commands do. The first problem found stops the
 * parse with its text already rendered, and a help request travels that same error path, so it
 * ends the parse too.
 */
#include "bin/velmora_cli/grammar.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace velmora::cli {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the strict float syntax; the text is then converted by strtod/strtof
// (the client never changes the C locale, so the point is '.').
bool valid_float_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // The words are compared after the sign, so "-inf" passes. Something like "infx" falls through,
  // counts no digits and is refused below.
  std::string_view rest = t.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) {
    ++i;
    ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) {
      ++i;
      ++frac_digits;
    }
  }
  // Either side of the point may be empty, but not both: "5." and ".5" pass, while "." and "-"
  // fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) {
      ++i;
      ++exp_digits;
    }
    // "1e" and "1e+" must fail here, because strtod would read the 1 and silently ignore the rest.
    if (exp_digits == 0) return false;
  }
  // Leftover characters make the text invalid: "1.5x" stops at i = 3 of 4.
  return i == t.size();
}

}  // namespace

std::optional<double> parse_double_text(std::string_view text) {
  if (!valid_float_syntax(text)) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  return std::strtod(copy.c_str(), nullptr);  // overflow gives +-inf, underflow 0
}

// strtof rounds once, straight to 32 bits; going through parse_double_text and narrowing could
// round twice.
std::optional<float> parse_float_text(std::string_view text) {
  if (!valid_float_syntax(text)) return std::nullopt;
  std::string copy(text);
  errno = 0;
  return std::strtof(copy.c_str(), nullptr);
}

// A lone "+" leaves no digits and is refused, as is any '-', even in "-0".
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  if (i >= text.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit of 5
    // gives exactly the 64-bit maximum and passes; a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// "-inf" and "-nan" count as well, since the float syntax decides; a lone "-" does not.
bool is_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && parse_double_text(word).has_value();
}

// ---------------------------------------------------------------------------
// Definitions and results

const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& s : subcommands) {
    if (s.name == word) return &s;
    for (const auto& a : s.aliases)
      if (a == word) return &s;
  }
  return nullptr;
}

// The entry is erased as it is moved out, so a second take of the same id finds nothing.
std::optional<std::vector<std::string>> ParseResult::take_values(std::string_view id) {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  auto v = std::move(it->second);
  values.erase(it);
  return v;
}

// Removes the whole entry but returns its first value; further values of a list are dropped, so
// lists need take_values.
std::optional<std::string> ParseResult::take_value(std::string_view id) {
  auto v = take_values(id);
  if (!v || v->empty()) return std::nullopt;
  return std::move(v->front());
}

std::optional<bool> ParseResult::take_flag(std::string_view id) {
  auto it = flags.find(id);
  if (it == flags.end()) return std::nullopt;
  bool b = it->second;
  flags.erase(it);
  return b;
}

// Works on its own copy and returns it, so the result has to be used. Flags are skipped because
// they read no value.
CommandDef allow_negative_values_everywhere(CommandDef cmd) {
  cmd.allow_hyphen_values = true;
  cmd.allow_negative_numbers = true;
  for (auto& a : cmd.args)
    if (a.takes_value()) a.allow_hyphen_values = true;
  for (auto& s : cmd.subcommands) s = allow_negative_values_everywhere(std::move(s));
  return cmd;
}

// ---------------------------------------------------------------------------
// Help and usage

namespace {

// "/usr/bin/tool" becomes "tool"; a word without a slash stays whole.
std::string program_name_of(std::string_view first) {
  auto slash = first.rfind('/');
  return std::string(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

// Gives the name used in messages: "<FILE>" for a required positional, "[FILE]" for an optional
// one, "--size <N>" for an option. The short name appears only when there is no long one.
std::string arg_display(const ArgDef& a) {
  if (a.positional()) {
    std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.kind == ArgKind::TextList) s += "...";
    return s;
  }
  std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.takes_value()) s += " <" + a.value_name + ">";
  return s;
}

// The built-in help option is not in args, so a command with no other option shows no "[OPTIONS]"
// in its usage.
bool has_options(const CommandDef& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) { return !a.positional(); });
}

std::string usage_of(const CommandDef& cmd, const std::string& prefix) {
  std::string u = prefix;
  if (has_options(cmd)) u += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    const bool list = a.kind == ArgKind::TextList;
    if (a.required)
      u += " <" + a.value_name + ">" + (list ? "..." : "");
    else
      u += " [" + a.value_name + "]" + (list ? "..." : "");
  }
  if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    std::string line = "  " + r.first;
    // width is the longest left column, so the subtraction cannot go below zero. With width 10, a
    // name of 4 bytes gets 8 spaces, and the texts line up at column 14. Widths are counted in
    // bytes.
    if (!r.second.empty()) line += std::string(width - r.first.size() + 2, ' ') + r.second;
    out += line + "\n";
  }
}

std::string arg_help_text(const ArgDef& a) {
  std::string h = a.help;
  auto add = [&](const std::string& s) {
    if (!h.empty()) h += ' ';
    h += s;
  };
  if (a.env) add("[env: " + *a.env + "=]");
  // A flag's default is left out of its help row.
  if (a.default_value && a.kind != ArgKind::Flag) add("[default: " + *a.default_value + "]");
  return h;
}

std::string help_text(const CommandDef& cmd, const std::string& prefix) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += "Usage: " + usage_of(cmd, prefix) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += "\nCommands:\n";
    append_rows(out, rows);
  }
  std::vector<std::pair<std::string, std::string>> pos_rows, opt_rows;
  for (const auto& a : cmd.args) {
    if (a.positional()) {
      pos_rows.emplace_back(arg_display(a), arg_help_text(a));
    } else {
      // Blanks stand in for a missing short name, so long names share a column: "-v, --verbose"
      // above "    --version".
      std::string left = a.short_name ? std::string("-") + a.short_name : "  ";
      if (!a.long_name.empty()) left += std::string(a.short_name ? ", " : "  ") + "--" + a.long_name;
      if (a.takes_value()) left += " <" + a.value_name + ">";
      opt_rows.emplace_back(left, arg_help_text(a));
    }
  }
  // This row is added for every command, so the options section is never empty.
  opt_rows.emplace_back("-h, --help", "Print help");
  if (!pos_rows.empty()) {
    out += "\nArguments:\n";
    append_rows(out, pos_rows);
  }
  out += "\nOptions:\n";
  append_rows(out, opt_rows);
  return out;
}

std::string error_text(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// ---------------------------------------------------------------------------
// The parser

struct Parser {
  // The references borrow the arguments of parse_words, so a Parser must not outlive that call.
  // What changes from level to level travels in parameters instead.
  const EnvLookup& env;
  std::string program;
  const std::vector<std::string>& words;

  ParseError fail(ParseErrorKind kind, const std::string& message, const CommandDef& cmd,
                  const std::string& prefix) const {
    return ParseError{kind, error_text(message, usage_of(cmd, prefix))};
  }

  static const ArgDef* find_long(const CommandDef& cmd, std::string_view name) {
    for (const auto& a : cmd.args) {
      // The empty check matters for a word such as "--=5", whose name part is empty and would
      // otherwise match an argument that has no long name.
      if (!a.long_name.empty() && a.long_name == name) return &a;
      for (const auto& h : a.hidden_long_aliases)
        if (h == name) return &a;
    }
    return nullptr;
  }
  static const ArgDef* find_short(const CommandDef& cmd, char c) {
    for (const auto& a : cmd.args)
      if (a.short_name == c) return &a;
    return nullptr;
  }

  // Whether `w` (beginning with '-') names an option of `cmd`, help included.
  static bool names_option(const CommandDef& cmd, std::string_view w) {
    if (w.size() >= 2 && w[0] == '-' && w[1] == '-') {
      std::string_view name = w.substr(2);
      // Without '=', find returns npos and substr keeps the whole name.
      name = name.substr(0, name.find('='));
      return name == "help" || find_long(cmd, name) != nullptr;
    }
    if (w.size() < 2) return false;
    // Walks a group of short options as option() does. For a flag v and a value option n, "-vn5"
    // is accepted at n, since 5 is its value. One unknown letter before that point means the whole
    // word names no option.
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'h') return true;  // the rest would be its (refused) value
      const ArgDef* a = find_short(cmd, c);
      if (!a) return false;
      if (a->takes_value()) return true;  // the rest of the group is its value
    }
    return true;
  }

  std::optional<ParseError> check_value(const ArgDef& a, const std::string& v, const CommandDef& cmd,
                                        const std::string& prefix) const {
    const std::string shown = arg_display(a);
    // Paths return before the UTF-8 check, so file names may hold any bytes; they only must not be
    // empty.
    switch (a.kind) {
      case ArgKind::Path:
        if (v.empty())
          return fail(ParseErrorKind::InvalidValue, "a value is required for '" + shown + "' but none was supplied",
                      cmd, prefix);
        return std::nullopt;
      case ArgKind::Flag: return std::nullopt;
      default: break;
    }
    if (!is_valid_utf8(v))
      return fail(ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", cmd, prefix);
    if (a.kind == ArgKind::Float32 && !parse_float_text(v))
      return fail(ParseErrorKind::InvalidValue, "invalid value '" + v + "' for '" + shown + "': invalid float literal",
                  cmd, prefix);
    if (a.kind == ArgKind::Unsigned && !parse_unsigned_text(v)) {
      std::string why = v.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
      // Only picks the wording. A refused text made of digits alone can only have been too large.
      // For a lone "+" the loop checks nothing and digits stays true, hence the extra comparison.
      bool digits = !v.empty();
      for (std::size_t k = (v.size() && v[0] == '+') ? 1 : 0; k < v.size(); ++k)
        if (!is_digit(v[k])) digits = false;
      if (digits && v != "+") why = "number too large to fit in target type";
      return fail(ParseErrorKind::InvalidValue, "invalid value '" + v + "' for '" + shown + "': " + why, cmd, prefix);
    }
    return std::nullopt;
  }

  // Typed words and environment values both come through here and meet the same checks. The check
  // runs before the slot is created, so a refused value leaves no empty entry that finish would
  // take for a given argument.
  std::optional<ParseError> store(const ArgDef& a, std::string v, const CommandDef& cmd, const std::string& prefix,
                                  ParseResult& out) const {
    if (auto e = check_value(a, v, cmd, prefix)) return e;
    auto& slot = out.values[a.id];
    if (!slot.empty() && a.kind != ArgKind::TextList)
      return fail(ParseErrorKind::ArgumentConflict,
                  "the argument '" + arg_display(a) + "' cannot be used multiple times", cmd, prefix);
    slot.push_back(std::move(v));
    return std::nullopt;
  }

  std::optional<ParseError> set_flag(const ArgDef& a, const CommandDef& cmd, const std::string& prefix,
                                     ParseResult& out) const {
    // emplace leaves an existing entry alone and reports it. Defaults are filled in only by
    // finish, after this level's words are read, so an entry found here means the flag was given
    // twice.
    auto [it, fresh] = out.flags.emplace(a.id, true);
    if (!fresh)
      return fail(ParseErrorKind::ArgumentConflict,
                  "the argument '" + arg_display(a) + "' cannot be used multiple times", cmd, prefix);
    return std::nullopt;
  }

  ParseError help_of(const CommandDef& cmd, const std::string& prefix) const {
    return ParseError{ParseErrorKind::DisplayHelp, help_text(cmd, prefix)};
  }

  // The `help` subcommand: help of the command that the following words name.
  ParseError help_subcommand(const CommandDef& cmd, const std::string& prefix, std::size_t i) const {
    // Goes one level down per word. An unknown word is reported with the usage of the deepest
    // command reached, and aliases appear in the prefix under their canonical names.
    const CommandDef* target = &cmd;
    std::string p = prefix;
    for (; i < words.size(); ++i) {
      const CommandDef* s = target->find_subcommand(words[i]);
      if (!s) return fail(ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + words[i] + "'", *target, p);
      target = s;
      p += " " + s->name;
    }
    return help_of(*target, p);
  }

  // Runs once a level has read its own words. For a value the order is command line, environment,
  // default, then missing; a later source is consulted only when the earlier ones gave nothing.
  std::optional<ParseError> finish(const CommandDef& cmd, const std::string& prefix, ParseResult& out) const {
    std::vector<std::string> missing;
    for (const auto& a : cmd.args) {
      if (a.kind == ArgKind::Flag) {
        // Gives every flag an entry, so take_flag finds a state even when the flag was absent.
        // Only a default of exactly "true" turns it on, and the environment is not consulted.
        if (!out.flags.count(a.id)) out.flags[a.id] = a.default_value && *a.default_value == "true";
        continue;
      }
      if (out.values.count(a.id)) continue;
      // env may be an empty std::function, and calling that would throw.
      if (a.env && env) {
        if (auto v = env(*a.env)) {
          if (auto e = store(a, *v, cmd, prefix, out)) return e;
          continue;
        }
      }
      if (a.default_value) {
        // Defaults skip check_value, so a definition must carry one that is valid for its kind.
        out.values[a.id].push_back(*a.default_value);
        continue;
      }
      // Missing arguments are collected rather than reported at the first, so one message names
      // them all.
      if (a.required) missing.push_back(arg_display(a));
    }
    if (!missing.empty()) {
      std::string msg = "the following required arguments were not provided:";
      for (const auto& m : missing) msg += "\n  " + m;
      return fail(ParseErrorKind::MissingRequiredArgument, msg, cmd, prefix);
    }
    return std::nullopt;
  }

  bool env_supplies_any(const CommandDef& cmd) const {
    if (!env) return false;
    for (const auto& a : cmd.args)
      if (a.env && env(*a.env)) return true;
    return false;
  }

  // Reads words from index start on against cmd. On a subcommand it finishes this level and
  // recurses for all remaining words, so options of the outer command have to come before the
  // subcommand's name.
  std::optional<ParseError> level(const CommandDef& cmd, const std::string& prefix, std::size_t start,
                                  ParseResult& out) const {
    out.name = cmd.name;
    std::vector<const ArgDef*> positionals;
    for (const auto& a : cmd.args)
      if (a.positional()) positionals.push_back(&a);
    // A command with a positional of its own does not dispatch; its plain words fill the
    // positionals.
    const bool dispatches = !cmd.subcommands.empty() && positionals.empty();
    std::size_t pos = 0;
    bool list_started = false;
    bool only_positional = false;

    for (std::size_t i = start; i < words.size(); ++i) {
      const std::string& w = words[i];
      // Only the first "--" is a separator; a later one is an ordinary word.
      if (!only_positional && w == "--") {
        only_positional = true;
        continue;
      }
      // A lone "-" is an ordinary word, not an option.
      const bool hyphen = !only_positional && w.size() > 1 && w[0] == '-';
      if (hyphen) {
        const ArgDef* open = pos < positionals.size() ? positionals[pos] : nullptr;
        const bool hyphen_ok = open && (cmd.allow_hyphen_values || open->allow_hyphen_values);
        // The order of the cases decides. Once a list has an item and hyphens are allowed, even
        // "--help" is a value. With negative numbers allowed, "-5" is a value even if a short
        // option 5 exists. Otherwise known options win over an open positional.
        bool as_value = false;
        if (list_started && hyphen_ok)
          as_value = true;
        else if (open && cmd.allow_negative_numbers && is_negative_number(w))
          as_value = true;
        else if (open && hyphen_ok && !names_option(cmd, w))
          as_value = true;
        if (!as_value) {
          std::size_t consumed = 0;
          if (auto e = option(cmd, prefix, i, out, consumed)) return e;
          // Skips the words the option took as its value; the loop's own increment then passes the
          // option or its last value. For "-n 5", consumed is 1.
          i += consumed;
          continue;
        }
      }
      if (dispatches) {
        if (w == "help") return help_subcommand(cmd, prefix, i + 1);
        const CommandDef* sub = cmd.find_subcommand(w);
        if (!sub) return fail(ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + w + "'", cmd, prefix);
        // The outer command is completed before descending, so its missing arguments are reported
        // with its own usage and ahead of any error further down.
        if (auto e = finish(cmd, prefix, out)) return e;
        out.sub = std::make_unique<ParseResult>();
        return level(*sub, prefix + " " + sub->name, i + 1, *out.sub);
      }
      if (pos >= positionals.size())
        return fail(ParseErrorKind::UnknownArgument, "unexpected argument '" + w + "' found", cmd, prefix);
      const ArgDef& a = *positionals[pos];
      if (auto e = store(a, w, cmd, prefix, out)) return e;
      // pos stays on a list, which therefore takes all further plain words; a positional defined
      // after it would never be filled.
      if (a.kind == ArgKind::TextList)
        list_started = true;
      else
        ++pos;
    }

    if (dispatches) {
      // Applies only when no word at all follows the command, not even an option. A set
      // environment variable of the command suppresses it, and the checks below decide instead.
      if (start == words.size() && cmd.help_when_empty && !env_supplies_any(cmd))
        return ParseError{ParseErrorKind::HelpOnMissingArguments, help_text(cmd, prefix)};
      if (cmd.subcommand_required)
        return fail(ParseErrorKind::MissingSubcommand, "a subcommand is required but one was not provided", cmd,
                    prefix);
    }
    return finish(cmd, prefix, out);
  }

  // Reads the option at words[i]; `consumed` counts further words it took.
  std::optional<ParseError> option(const CommandDef& cmd, const std::string& prefix, std::size_t i, ParseResult& out,
                                   std::size_t& consumed) const {
    const std::string& w = words[i];
    // Takes the following word as the value, or nothing at the end of the words or when a hyphen
    // word is not allowed. Where hyphens are allowed it takes even "--" or an option's name.
    auto next_value = [&](const ArgDef& a) -> std::optional<std::string> {
      if (i + 1 + consumed >= words.size()) return std::nullopt;
      const std::string& nw = words[i + 1 + consumed];
      const bool hyphen_ok = cmd.allow_hyphen_values || a.allow_hyphen_values;
      if (!hyphen_ok && nw.size() > 1 && nw[0] == '-') return std::nullopt;
      ++consumed;
      return nw;
    };
    if (w.rfind("--", 0) == 0) {
      const std::string body = w.substr(2);
      const auto eq = body.find('=');
      const std::string name = body.substr(0, eq);
      if (name == "help") return help_of(cmd, prefix);
      const ArgDef* a = find_long(cmd, name);
      if (!a) return fail(ParseErrorKind::UnknownArgument, "unexpected argument '" + w + "' found", cmd, prefix);
      if (!a->takes_value()) {
        if (eq != std::string::npos)
          return fail(ParseErrorKind::TooManyValues,
                      "unexpected value '" + body.substr(eq + 1) + "' for '" + arg_display(*a) +
                          "' found; no more were expected",
                      cmd, prefix);
        return set_flag(*a, cmd, prefix, out);
      }
      std::optional<std::string> v;
      // An attached value may be empty and may begin with '-': "--name=" supplies an empty text,
      // not a missing value, and skips the hyphen check of next_value.
      if (eq != std::string::npos)
        v = body.substr(eq + 1);
      else
        v = next_value(*a);
      if (!v)
        return fail(ParseErrorKind::NoValue, "a value is required for '" + arg_display(*a) + "' but none was supplied",
                    cmd, prefix);
      return store(*a, std::move(*v), cmd, prefix, out);
    }
    // Flags in a group are set one by one, and the first option with a value takes the rest of the
    // word and ends the group.
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'h') return help_of(cmd, prefix);
      const ArgDef* a = find_short(cmd, c);
      if (!a)
        return fail(ParseErrorKind::UnknownArgument, std::string("unexpected argument '-") + c + "' found", cmd,
                    prefix);
      if (!a->takes_value()) {
        if (k + 1 < w.size() && w[k + 1] == '=')
          return fail(
              ParseErrorKind::TooManyValues,
              "unexpected value '" + w.substr(k + 2) + "' for '" + arg_display(*a) + "' found; no more were expected",
              cmd, prefix);
        if (auto e = set_flag(*a, cmd, prefix, out)) return e;
        continue;
      }
      std::optional<std::string> v;
      if (k + 1 < w.size()) {
        std::string rest = w.substr(k + 1);
        // One '=' is dropped, so "-n5" and "-n=5" both give "5", while "-n==5" gives "=5".
        if (rest[0] == '=') rest.erase(0, 1);
        v = std::move(rest);
      } else {
        v = next_value(*a);
      }
      if (!v)
        return fail(ParseErrorKind::NoValue, "a value is required for '" + arg_display(*a) + "' but none was supplied",
                    cmd, prefix);
      return store(*a, std::move(*v), cmd, prefix, out);
    }
    return std::nullopt;
  }
};

}  // namespace

ParseOutcome parse_words(const CommandDef& root, const std::vector<std::string>& words, const EnvLookup& env) {
  // An empty word list is accepted: the root's own name then stands in, and reading starts at 0
  // instead of after the program name.
  const std::string program = words.empty() ? root.name : program_name_of(words.front());
  Parser p{env, program, words};
  ParseResult out;
  if (auto e = p.level(root, program, words.empty() ? 0 : 1, out)) return std::move(*e);
  return out;
}

ParseError format_error(const CommandDef& root, std::string_view program, const RawError& err) {
  return ParseError{err.kind, error_text(err.message, usage_of(root, std::string(program)))};
}

std::string render_help(const CommandDef& root, const std::vector<std::string>& path, std::string_view program) {
  const CommandDef* cmd = &root;
  std::string prefix(program);
  for (const auto& name : path) {
    const CommandDef* s = cmd->find_subcommand(name);
    // An unknown name ends the walk, and the help of the last command reached is shown; the help
    // subcommand reports an error there instead.
    if (!s) break;
    cmd = s;
    prefix += " " + s->name;
  }
  return help_text(*cmd, prefix);
}

}  // namespace velmora::cli
