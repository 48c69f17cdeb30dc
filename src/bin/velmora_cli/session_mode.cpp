#include "bin/velmora_cli/session_mode.hpp"

#include <cerrno>
#include <deque>
#include <ostream>

#include <fcntl.h>
#include <unistd.h>

namespace velmora::cli {

std::variant<std::vector<std::string>, SplitError> split_shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (!in_word) {
      if (c == ' ' || c == '\t' || c == '\n') {
        ++i;
        continue;
      }
      if (c == '#') break;  // a comment runs to the end of the line
      in_word = true;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
        ++i;
        break;
      case '\\':
        if (i + 1 >= n) return SplitError{"missing escaped character after backslash"};
        word.push_back(line[i + 1]);
        i += 2;
        break;
      case '\'': {
        std::size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return SplitError{"missing closing quote"};
        word.append(line.substr(i + 1, close - i - 1));
        i = close + 1;
        break;
      }
      case '"': {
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
            if (e == '$' || e == '`' || e == '"' || e == '\\') {
              word.push_back(e);
              i += 2;
              continue;
            }
            if (e == '\n') {  // line continuation
              i += 2;
              continue;
            }
          }
          word.push_back(d);
          ++i;
        }
        if (!closed) return SplitError{"missing closing quote"};
        break;
      }
      default:
        word.push_back(c);
        ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// Deepest nesting of arrays and objects, strings skipped.
int json_depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::string reader_message(const std::string& what) {
  // The library prefixes its messages with "[json.exception.parse_error.N] ".
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::variant<nlohmann::json, std::string> parse_json_line(std::string_view line) {
  if (json_depth(line) > kMaxJsonDepth)
    return std::string("nesting deeper than ") + std::to_string(kMaxJsonDepth) + " levels";
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return reader_message(e.what());
  }
}

ClientResult<Done> run_session(const SessionSettings& settings, const ParseSessionLineHook& parse_line,
                               const ClientIo& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;

  auto opened = EngineConnection::open(settings.endpoint, settings.timeout);
  if (!opened) return opened.error();
  EngineConnection conn = std::move(opened.value());

  Fd file;
  int in_fd = io.in_fd;
  if (settings.file) {
    file = Fd(::open(settings.file->c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return ClientError::os(errno);
    in_fd = file.get();
  }

  LineReader input(in_fd);
  std::size_t line_no = 0;
  std::deque<std::size_t> late_lines;  // lines whose reply is still owed
  std::vector<std::string> discarded;
  std::string raw;

  for (;;) {
    raw.clear();
    const auto how = input.read_line(raw);
    if (how.status == LineReader::Status::Error) return ClientError::os(how.error);
    if (how.status == LineReader::Status::End && raw.empty()) break;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!is_valid_utf8(raw)) return ClientError::standard("InvalidData", "stream did not contain valid UTF-8");
    ++line_no;

    const std::string_view line = trim_unicode_ws(raw);
    if (line.empty() || line.front() == '#') continue;

    nlohmann::json request;
    if (line.front() == '{') {
      auto parsed = parse_json_line(line);
      if (auto* msg = std::get_if<std::string>(&parsed)) {
        err << "Error: invalid JSON on line " << line_no << ": " << *msg << '\n' << std::flush;
        continue;
      }
      request = std::move(std::get<nlohmann::json>(parsed));
    } else {
      auto split = split_shell_words(line);
      if (auto* bad = std::get_if<SplitError>(&split)) {
        err << "Error: failed to parse line " << line_no << ": " << bad->message << '\n' << std::flush;
        continue;
      }
      auto& words = std::get<std::vector<std::string>>(split);
      words.insert(words.begin(), "velmora-cli");
      auto command = parse_line(std::move(words));
      if (auto* bad = std::get_if<SessionLineError>(&command)) {
        err << "Error: invalid command on line " << line_no << ": " << without_trailing_newlines(bad->text) << '\n'
            << std::flush;
        continue;
      }
      BuildOutcome built = std::get<BuildStep>(command)();
      if (built.kind == BuildOutcome::Kind::Nothing) {
        out.flush();
        continue;
      }
      if (built.kind == BuildOutcome::Kind::Error) {
        err << "Error: " << built.error << '\n' << std::flush;
        continue;
      }
      request = std::move(built.request);
    }

    discarded.clear();
    const int owed_before = conn.owed_replies();
    auto reply = conn.send_request(request, &discarded);
    for (const std::string& late : discarded) {
      std::size_t late_line = 0;
      if (!late_lines.empty()) {
        late_line = late_lines.front();
        late_lines.pop_front();
      }
      err << "Note: discarded late reply to line " << late_line << ": " << late << '\n';
    }
    if (conn.owed_replies() > owed_before - static_cast<int>(discarded.size())) late_lines.push_back(line_no);
    if (!reply) {
      err << "Error: send failed on line " << line_no << ": " << reply.error().message_text() << '\n'
          << std::flush;
      continue;
    }
    err.flush();
    if (!settings.quiet) out << reply.value() << '\n' << std::flush;
  }
  return Done{};
}

}  // namespace velmora::cli
