/*
 * Feeds a stream of lines through one engine connection, strictly one request at a time. Each line
 * is trimmed, turned into a JSON request either directly or through the parse hook and its build
 * step, sent, and answered before the next line is read. A request whose reply did not come in
 * time leaves a debt on the connection; late_lines remembers which line owes it, so that a late
 * reply is reported against its own line and not taken for the current one.
 */
#include "bin/velmora_cli/session_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <ostream>

#include "bin/velmora_cli/grammar.hpp"
#include "bin/velmora_cli/session_line.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {

namespace {

// Parser texts may end in line breaks; cutting them lets the caller add exactly one.
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::variant<nlohmann::json, std::string> parse_json_line(std::string_view line) {
  auto value = read_json_bounded(line);
  if (!value) return value.error();
  return std::move(value.value());
}

ClientResult<Done> run_session(const SessionSettings& settings, const ParseSessionLineHook& parse_line,
                               const ClientIo& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;

  // The connection comes first, so when the engine cannot be reached the command file is not
  // opened at all.
  auto opened = EngineConnection::open(settings.endpoint, settings.timeout);
  if (!opened) return opened.error();
  EngineConnection conn = std::move(opened.value());

  // Declared outside the branch because the descriptor must stay open for as long as the reader
  // uses it.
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
    // End with text in raw is a last line without a newline; it is still run.
    if (how.status == LineReader::Status::End && raw.empty()) break;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!is_valid_utf8(raw)) return ClientError::standard("InvalidData", "stream did not contain valid UTF-8");
    // Blank and comment lines are counted too, so the numbers in messages match the input.
    ++line_no;

    const std::string_view line = trim_white(raw);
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
      auto split = split_session_words(line);
      if (!split) {
        err << "Error: failed to parse line " << line_no << ": " << split.error() << '\n' << std::flush;
        continue;
      }
      std::vector<std::string> words;
      words.reserve(split->size() + 1);
      words.emplace_back("velmora-cli");
      for (auto& w : *split) words.push_back(std::move(w));
      auto command = parse_line(std::move(words));
      if (auto* bad = std::get_if<SessionLineError>(&command)) {
        err << "Error: invalid command on line " << line_no << ": " << without_trailing_newlines(bad->text) << '\n'
            << std::flush;
        continue;
      }
      StepOutcome built = std::get<BuildStep>(command)();
      if (built.kind == StepOutcome::Kind::Nothing) {
        out.flush();
        continue;
      }
      if (built.kind == StepOutcome::Kind::Error) {
        err << "Error: " << built.error << '\n' << std::flush;
        continue;
      }
      request = std::move(built.request);
    }

    discarded.clear();
    // Must be read before sending, since send_request can change the count.
    const int owed_before = conn.owed_replies();
    auto reply = conn.send_request(request, &discarded);
    for (const std::string& late : discarded) {
      // Replies are matched to lines oldest first; 0 is shown only if no line is on record.
      std::size_t late_line = 0;
      if (!late_lines.empty()) {
        late_line = late_lines.front();
        late_lines.pop_front();
      }
      err << "Note: discarded late reply to line " << late_line << ": " << late << '\n';
    }
    // True when this request's own reply is still owed. With one reply owed before and one
    // discarded, the base is 0: a count of 1 afterwards means this line timed out too, and 0 means
    // it was answered. This runs before the failure check, whose continue would otherwise skip it.
    if (conn.owed_replies() > owed_before - static_cast<int>(discarded.size())) late_lines.push_back(line_no);
    if (!reply) {
      err << "Error: send failed on line " << line_no << ": " << reply.error().message_text() << '\n' << std::flush;
      continue;
    }
    // Notes about late replies go out before the reply to the current line.
    err.flush();
    if (!settings.quiet) out << reply.value() << '\n' << std::flush;
  }
  return Done{};
}

}  // namespace velmora::cli
