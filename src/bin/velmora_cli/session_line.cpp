/*
 * Reads one session line in two steps that the caller joins: the splitter turns text into words,
 * and the parser turns words, with a program name put first, into a ClientCommand. Both return
 * failures as values, so a bad line need not end the session. The command definition the parser
 * matches against is built once and shared by all lines.
 */
#include "bin/velmora_cli/session_line.hpp"

namespace velmora::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

CommandDef build_session_command() {
  CommandDef c;
  c.name = "velmora_engine";
  c = define_subcommands(std::move(c));
  c.subcommand_required = true;
  c.help_when_empty = true;
  // Applied last, when the subcommands are already in the definition, so the rule is handed the
  // whole tree.
  return allow_negative_values_everywhere(std::move(c));
}

}  // namespace

velmora::Result<std::vector<std::string>> split_session_words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && is_blank(line[i])) ++i;
    if (i >= n) break;
    if (line[i] == '#') break;  // a comment runs to the end of the line
    std::string word;
    // One word may join several quoted and bare pieces: a"b c"d gives the single word ab cd. A '#'
    // met in here is an ordinary character, so a#b stays whole.
    while (i < n && !is_blank(line[i])) {
      const char c = line[i];
      if (c == '\\') {
        if (i + 1 >= n) return velmora::err("unterminated backslash escape at end of line");
        if (line[i + 1] != '\n') word += line[i + 1];
        i += 2;
      } else if (c == '\'') {
        const auto close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return velmora::err("missing closing quote");
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          const char d = line[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == '\\' && i + 1 < n) {
            const char e = line[i + 1];
            if (e == '"' || e == '\\' || e == '$' || e == '`') {
              word += e;
              i += 2;
              continue;
            }
            if (e == '\n') {
              i += 2;
              continue;
            }
          }
          // Other backslashes are kept: "a\n" typed with a backslash and an n gives three
          // characters. A backslash at the very end also lands here, and the quote is then
          // reported as unclosed.
          word += d;
          ++i;
        }
        if (!closed) return velmora::err("missing closing quote");
      } else {
        word += c;
        ++i;
      }
    }
    // Pushed even when empty, so '' passes an empty argument.
    words.push_back(std::move(word));
  }
  return words;
}

const CommandDef& session_line_command() {
  static const CommandDef cmd = build_session_command();
  return cmd;
}

std::variant<ClientCommand, ParseError> parse_session_line(std::vector<std::string> words) {
  const CommandDef& root = session_line_command();
  // The words are not moved, because the first one is needed again below for the error text.
  auto outcome = parse_words(root, words);
  if (auto* e = std::get_if<ParseError>(&outcome)) return std::move(*e);
  auto cmd = extract_client_command(std::get<ParseResult>(outcome));
  if (auto* e = std::get_if<RawError>(&cmd)) {
    std::string program = words.empty() ? std::string("velmora-cli") : words.front();
    const auto slash = program.rfind('/');
    // A path is cut to its last part: /opt/bin/tool is shown as tool.
    if (slash != std::string::npos) program = program.substr(slash + 1);
    return format_error(root, program, *e);
  }
  return std::move(std::get<ClientCommand>(cmd));
}

}  // namespace velmora::cli
