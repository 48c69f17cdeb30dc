/*
 * Parses a command line against a table of argument rows and builds the usage, help and error
 * texts from that same table, so a changed row shows up in both. The search entry point copies
 * argv into strings, has the general parser fill a set of flags and a map of positional values
 * keyed by row id, and moves these into the typed arguments. Help travels the error path too: it
 * stops parsing like a mistake does, and only the outermost function prints the text and ends the
 * process.
 */
#include "bin/velmora_db/args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace {

// Every command gets the standard help option besides its own rows.
constexpr ArgDef kHelpArg{"help", ArgKind::Flag, 'h', "help", "", "Print help", false};

// g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string positional_label(const ArgDef& a) { return "<" + std::string(a.value_name) + ">"; }
#pragma GCC diagnostic pop

// Gives "-s, --strict" when both names exist. Without a short name, four spaces stand in for "-s,
// " so that the long names line up in the help table.
std::string flag_label(const ArgDef& a) {
  std::string out;
  if (a.short_name != 0) {
    out += '-';
    out += a.short_name;
    if (!a.long_name.empty()) out += ", ";
  } else {
    out += "    ";
  }
  if (!a.long_name.empty()) {
    out += "--";
    out += a.long_name;
  }
  return out;
}

// How an option is named in messages: its long form when it has one.
std::string option_name(const ArgDef& a) {
  if (!a.long_name.empty()) return "--" + std::string(a.long_name);
  return std::string("-") + a.short_name;
}

// The help row goes last, so it closes the options table, and a command's own row with the same
// name would be found first by the parser.
std::vector<ArgDef> flags_of(const CommandDef& def) {
  std::vector<ArgDef> out;
  for (const auto& a : def.args) {
    if (a.kind == ArgKind::Flag) out.push_back(a);
  }
  out.push_back(kHelpArg);
  return out;
}

// The pointers lead into `def.args`, so the definition must outlive the list and its rows must not
// be moved meanwhile. The order of the rows is the order in which values are assigned.
std::vector<const ArgDef*> positionals_of(const CommandDef& def) {
  std::vector<const ArgDef*> out;
  for (const auto& a : def.args) {
    if (a.kind == ArgKind::Positional) out.push_back(&a);
  }
  return out;
}

// Pads the first column to its longest entry plus two spaces, measured in bytes. With "-s,
// --strict" (12) and "-h, --help" (10), the first gets two spaces and the second four.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& r : rows) {
    out += "  ";
    out += r.first;
    out.append(width - r.first.size() + 2, ' ');
    out += r.second;
    out += '\n';
  }
}

// Puts the message, the usage line and the hint in one text, parted by blank lines. The usage text
// ends in a line feed of its own, so a single one before the hint is enough.
ParseError usage_error(ParseErrorKind kind, const CommandDef& def, std::string_view program,
                       const std::string& message) {
  std::string text =
      "Error: " + message + "\n\n" + usage_text(def, program) + "\nFor more information, try '--help'.\n";
  return ParseError{kind, std::move(text)};
}

}  // namespace

// Uses the last path component, so "/usr/bin/velmora-db" shows as "velmora-db". The defined name
// steps in when argv is empty, the path ends in a slash or the name is not valid UTF-8, which
// keeps broken bytes out of the messages.
std::string program_name(const CommandDef& def, std::span<const std::string> argv) {
  if (argv.empty() || argv[0].empty()) return std::string(def.name);
  const std::string& a0 = argv[0];
  const std::size_t slash = a0.rfind('/');
  std::string base = slash == std::string::npos ? a0 : a0.substr(slash + 1);
  if (base.empty() || !is_valid_utf8(base)) return std::string(def.name);
  return base;
}

// Required values appear in angle brackets and optional ones in square brackets, as in "Usage:
// velmora-db [OPTIONS] <SEARCH_STRING> <FILENAME>".
std::string usage_text(const CommandDef& def, std::string_view program) {
  std::string out = "Usage: " + std::string(program) + " [OPTIONS]";
  for (const ArgDef* p : positionals_of(def)) {
    out += ' ';
    // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    out += p->required ? positional_label(*p) : "[" + std::string(p->value_name) + "]";
#pragma GCC diagnostic pop
  }
  out += '\n';
  return out;
}

// The arguments section is left out for a command without positionals, while the options section
// always has at least the help row.
std::string help_text(const CommandDef& def, std::string_view program) {
  std::string out = std::string(def.about) + "\n\n" + usage_text(def, program);
  const auto positionals = positionals_of(def);
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    std::vector<std::pair<std::string, std::string_view>> rows;
    for (const ArgDef* p : positionals) rows.emplace_back(positional_label(*p), p->help);
    append_table(out, rows);
  }
  out += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& f : flags_of(def)) rows.emplace_back(flag_label(f), f.help);
  append_table(out, rows);
  if (!def.after_help.empty()) {
    out += '\n';
    out += def.after_help;
  }
  return out;
}

// Works from left to right and returns at the first problem, so the order of the words decides the
// outcome: an unknown option before --help gives an error, one after it gives the help. Missing
// values are looked for only after the loop, which lets --help work on its own.
std::variant<Matches, ParseError> parse_command(const CommandDef& def, std::span<const std::string> argv) {
  const std::string program = program_name(def, argv);
  const auto flags = flags_of(def);
  const auto positionals = positionals_of(def);
  Matches m;
  std::size_t next_positional = 0;
  bool options_ended = false;

  // Only the error alternative carries meaning here; the empty Matches merely signals success, and
  // the flag itself is recorded in `m`. Since the id is the key, "-s --strict" counts as the same
  // flag given twice.
  auto set_flag = [&](const ArgDef& f) -> std::variant<Matches, ParseError> {
    if (f.id == kHelpArg.id) return ParseError{ParseErrorKind::Help, help_text(def, program)};
    if (!m.flags.insert(std::string(f.id)).second) {
      return usage_error(ParseErrorKind::ArgumentTwice, def, program,
                         "the argument '" + option_name(f) + "' cannot be used multiple times");
    }
    return Matches{};
  };

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Checked before anything else, also after "--", because the later messages quote the argument
    // and the stored values are taken from it.
    if (!is_valid_utf8(a)) {
      return usage_error(ParseErrorKind::InvalidUtf8, def, program,
                         "invalid UTF-8 was detected in one or more arguments");
    }
    // Only the first "--" is a separator. A second one, like any later word with a leading dash,
    // is taken as a positional value.
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      // For "--strict=1" the sign is at index 8, so the name is the 6 characters after the dashes.
      // Names must match in full; "--str" is unknown.
      const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto it = std::find_if(flags.begin(), flags.end(), [&](const ArgDef& f) { return f.long_name == name; });
      if (it == flags.end()) {
        return usage_error(ParseErrorKind::UnknownArgument, def, program, "unexpected argument '" + a + "' found");
      }
      // Comes after the lookup, so a value on an unknown option is reported as an unknown option.
      // A known flag refuses even an empty value, as in "--strict=".
      if (eq != std::string::npos) {
        return usage_error(ParseErrorKind::UnexpectedValue, def, program,
                           "unexpected value '" + a.substr(eq + 1) + "' for '--" + std::string(name) +
                               "' found; no more were expected");
      }
      auto r = set_flag(*it);
      if (std::holds_alternative<ParseError>(r)) return r;
      continue;
    }
    // Each character after the dash is a flag of its own, so "-sh" sets strict and then asks for
    // help. A lone "-" is too short for this branch and becomes a positional value.
    if (!options_ended && a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const auto it = std::find_if(flags.begin(), flags.end(), [&](const ArgDef& f) { return f.short_name == a[k]; });
        if (it == flags.end()) {
          // Shows what is left from the unknown flag on: "-sx" is reported as "-x". Taking the
          // whole rest, not one byte, keeps a multi-byte character in one piece.
          const std::string shown = k == 1 ? a : "-" + a.substr(k);
          return usage_error(ParseErrorKind::UnknownArgument, def, program,
                             "unexpected argument '" + shown + "' found");
        }
        auto r = set_flag(*it);
        if (std::holds_alternative<ParseError>(r)) return r;
      }
      continue;
    }
    // An empty argument gets this far as well and uses up a position like any other.
    if (next_positional >= positionals.size()) {
      return usage_error(ParseErrorKind::TooManyArguments, def, program, "unexpected argument '" + a + "' found");
    }
    m.values.emplace(std::string(positionals[next_positional]->id), a);
    ++next_positional;
  }

  std::string missing;
  // Positions fill from the front, so the missing ones are at the end of the list; they are
  // gathered to be reported in a single message.
  for (const ArgDef* p : positionals) {
    if (p->required && !m.values.contains(p->id)) missing += "  " + positional_label(*p) + "\n";
  }
  if (!missing.empty()) {
    // Drops the last line feed, as the error text adds its own blank line after the message.
    missing.pop_back();
    return usage_error(ParseErrorKind::MissingRequired, def, program,
                       "the following required arguments were not provided:\n" + missing);
  }
  return m;
}

// The key file's format, shown at the end of the help.
constexpr std::string_view kSearchFileFormat =
    "File format: UTF-8 text, one entry per line, {KEY} = {VALUE} (braces or\n"
    "parentheses); other lines are skipped. Only keys are searched, and the\n"
    "value of the first line whose key matches is printed. A key holds words,\n"
    "compared by their letters and digits (substrings of each other match\n"
    "unless --strict), and [bracketed terms], which must appear whole in the\n"
    "search text: [?red] / [red?] want a space, tab or line feed (or the\n"
    "text's edge) before / after the term, [!red] / [red!] the text's edge.\n"
    "When no key matches, the last non-blank line is printed when it is a\n"
    "bracketed text such as [other sounds] (without its brackets), else misc.\n"
    "\n"
    "Example: with the line\n"
    "  {big [?red] apple} = {fruit}\n"
    "in keys.txt, 'velmora_db \"a red apple\" keys.txt' prints fruit.\n";

// The ids are the keys under which parse_search_command_line fetches the results, so a renamed id
// must be changed there too.
CommandDef define_search_args() {
  return CommandDef{
      "velmora-db",
      "Search for key=value pairs in a file",
      {
          {"search_string", ArgKind::Positional, 0, "", "SEARCH_STRING", "String to search for", true},
          {"filename", ArgKind::Positional, 0, "", "FILENAME", "File to search in", true},
          {"strict", ArgKind::Flag, 's', "strict", "STRICT",
           "Strict mode: only exact word matches (no substring matching)", false},
      },
      kSearchFileFormat,
  };
}

// The `at` calls rely on both positionals being marked required: the parser returns Matches only
// when each has a value. If one became optional, leaving it out would throw here.
std::variant<Args, ParseError> parse_search_command_line(std::span<const std::string> argv) {
  auto parsed = parse_command(define_search_args(), argv);
  if (auto* e = std::get_if<ParseError>(&parsed)) return std::move(*e);
  const Matches& m = std::get<Matches>(parsed);
  Args args;
  args.search_string = m.values.at("search_string");
  args.filename = m.values.at("filename");
  args.strict = m.flags.contains("strict");
  return args;
}

// Returns only on success. Otherwise the error object chooses both the stream and the exit status,
// and std::exit does not run the destructors of local objects in the callers.
Args parse_search_args(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto parsed = parse_search_command_line(words);
  if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
  const ParseError& e = std::get<ParseError>(parsed);
  std::FILE* stream = e.to_stdout() ? stdout : stderr;
  std::fputs(e.text.c_str(), stream);
  std::fflush(stream);
  std::exit(e.exit_status());
}

}  // namespace velmora::db
