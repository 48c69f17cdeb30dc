/*
 * Makes a repeatable list of request lines for each connection and checks the engine's replies
 * against it. storm_lines mixes markers, over-long lines, round ends and lines from malformed,
 * each carrying the reply it expects. run_storm gives each connection a worker thread, which cuts
 * its list into rounds with rounds_of and opens a new client for each round. Within a round a
 * second thread writes while the worker reads and judges with reply_fits. Workers share the totals
 * and the list of problems, each behind its own mutex.
 */
#include "support/storm.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora::test {

namespace {

using Expect = StormLine::Expect;

// Every key of the request record, read from the record's own test data.
const std::vector<std::string>& command_keys() {
  // Filled on the first call and constant afterwards. The language makes this initialisation safe
  // when several workers get here at once.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/command/serialized_command.json");
    // Parsing with exceptions off gives a discarded value for a missing or broken file. That is
    // not an object, so the list stays empty and the fixed names below are used.
    const auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object())
      for (const auto& [k, v] : j.items()) out.push_back(k);
    if (out.empty()) out = {"action", "name", "file", "volume", "pan", "pitch", "loop", "fadein", "parents"};
    return out;
  }();
  return keys;
}

// Values of every JSON kind, among them the wrong kind for every field, and
// numbers at and past the limits of each number kind.
const std::vector<std::string>& odd_values() {
  static const std::vector<std::string> values = {"\"text\"",
                                                  "\"\"",
                                                  "1.5",
                                                  "-7",
                                                  "0",
                                                  "true",
                                                  "false",
                                                  "[1,\"a\"]",
                                                  "[]",
                                                  "{\"a\":1}",
                                                  "{}",
                                                  "null",
                                                  "\"NaN\"",
                                                  "\"nan\"",
                                                  "\"inf\"",
                                                  "\"-Infinity\"",
                                                  "\"1e999\"",
                                                  "\"0.1,NaN\"",
                                                  "\"inf,-inf\"",
                                                  "1e308",
                                                  "-1e308",
                                                  "1e400",
                                                  "-1e400",
                                                  "4.9e-324",
                                                  "18446744073709551615",
                                                  "18446744073709551616",
                                                  "-9223372036854775808",
                                                  "-9223372036854775809",
                                                  "99999999999999999999999999999",
                                                  "-0",
                                                  "-0.0",
                                                  "\"\\u0000\"",
                                                  "\"\\udc00\"",
                                                  "\"\\ud83d\"",
                                                  "\"caf\\u00e9 \\u2028\"",
                                                  "\"a,b,c\"",
                                                  "\"1,2,3\""};
  return values;
}

std::string long_line() {
  // Past the engine's 16 MiB line limit, inside an otherwise valid request.
  std::string s = "{\"action\":\"list\",\"name\":\"";
  s.append(16u * 1024 * 1024 + 64, 'a');
  s += "\"}";
  return s;
}

// The text is a 1 wrapped depth times: nested(2, true) gives {"a":{"a":1}} and nested(2, false)
// gives [[1]]. Depth 0 leaves the bare 1.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// Makes one line of a kind drawn from ten equal chances, together with the reply it must get.
// Where the exact answer is not fixed, Expect::Any still demands one reply, so the count and order
// of replies stay checked. Every choice is drawn from rng, so the caller's seed governs them all.
StormLine malformed(std::mt19937_64& rng, int connection, std::size_t index) {
  // Gives an index from 0 to n - 1; n must not be 0, and each table drawn from here has entries.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // For connection 3 and index 17 this is "3-17", which no other line of the storm shares.
  const std::string tag = std::to_string(connection) + "-" + std::to_string(index);
  switch (pick(10)) {
    case 0: {
      static const char* broken[] = {"{",
                                     "{\"action\":",
                                     "[1,2",
                                     "{\"action\":\"list\",}",
                                     "nul",
                                     "{\"action\":NaN}",
                                     "{\"action\":Infinity}",
                                     "{\"action\":-Infinity}",
                                     "{\"action\":\"list\"}}",
                                     "{'action':'list'}",
                                     "\"unterminated",
                                     "{\"action\":\"list\"} trailing",
                                     "{\"action\":\"list\"}{",
                                     "{\"action\":\"li\\st\"}",
                                     "{\"action\":\"list\",\"volume\":01}",
                                     "{\"action\":\"list\",\"volume\":.5}",
                                     "{\"action\":\"list\",\"volume\":1e}",
                                     "{}",
                                     "[]",
                                     "42",
                                     "\"list\"",
                                     "{\"action\":5}",
                                     "{\"action\":null}",
                                     "{\"action\":[\"list\"]}",
                                     "[5]"};
      return {broken[pick(std::size(broken))], Expect::InvalidJson, {}};
    }
    case 1: {
      // Garbage: printable ASCII and multi-byte characters (valid UTF-8),
      // never blank, never JSON.
      static const char* pieces[] = {"{",
                                     "}",
                                     "[",
                                     "]",
                                     ",",
                                     ":",
                                     "\"",
                                     "\\",
                                     "x",
                                     "1",
                                     " ",
                                     "\t",
                                     "\xc3\xa9",
                                     "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80",
                                     "\xe2\x80\xa8",
                                     "null",
                                     "NaN"};
      // No JSON text can begin with this sign and it is not blank, so the line is invalid whatever
      // pieces follow, even a lone "1" or "null".
      std::string s = "@";
      const std::size_t n = 1 + pick(64);
      for (std::size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
      return {s, Expect::InvalidJson, {}};
    }
    case 2: {
      // Nesting at and past the reader's limit of 127 levels.
      static const std::size_t depths[] = {127, 128, 129, 500, 5000};
      // The longest of these, 5000 objects, takes 5 bytes to open and 1 to close each level,
      // 30,001 bytes with the 1 inside. That is far below the line limit, so the line is not
      // refused for its length.
      return {nested(depths[pick(std::size(depths))], pick(2) == 0), Expect::InvalidJson, {}};
    }
    // Two of the ten numbers lead here, so field values come up twice as often as any other kind.
    case 3:
    case 4: {
      // A wrong or odd value for a field of any kind, on a harmless action.
      const auto& keys = command_keys();
      const std::string& key = keys[pick(keys.size())];
      // The odd value takes the place of the action itself here, as the object would otherwise
      // hold the key "action" twice.
      if (key == "action") return {"{\"action\":" + odd_values()[pick(odd_values().size())] + "}", Expect::Any, {}};
      return {"{\"action\":\"list\",\"" + key + "\":" + odd_values()[pick(odd_values().size())] + "}", Expect::Any, {}};
    }
    case 5: {
      // Not-a-number, infinity and huge numbers for the track controls of a
      // track that does not exist.
      static const char* actions[] = {"volume", "pan", "pitch", "seek", "fade", "speed"};
      static const char* fields[] = {"volume", "pan", "pitch", "position", "duration", "fadein", "fadeout", "speed"};
      // Three independent draws combine action, field and value, so a field often does not belong
      // to its action. The tag keeps the track name from matching another line's.
      return {std::string("{\"action\":\"") + actions[pick(std::size(actions))] + "\",\"name\":\"storm-none-" + tag +
                  "\",\"" + fields[pick(std::size(fields))] + "\":" + odd_values()[pick(odd_values().size())] + "}",
              Expect::Any,
              {}};
    }
    case 6: {
      // The reply must repeat this name, so a reply that belongs to another line does not pass
      // here.
      const std::string action = "storm_unknown_" + tag;
      return {"{\"action\":\"" + action + "\"}", Expect::Exact, "Error: unknown action '" + action + "'"};
    }
    case 7: {
      // The forms include a bare array and an object with blanks before it and a carriage return
      // after it. Their replies depend on the engine's state, so the content is left unchecked.
      static const char* valid[] = {"{\"action\":\"list\"}",     "[\"list\"]",
                                    "{\"action\":\"meters\"}",   "{\"action\":\"status\"}",
                                    "  {\"action\":\"list\"}\r", "{\"action\":\"cache_list\"}"};
      return {valid[pick(std::size(valid))], Expect::Any, {}};
    }
    case 8: {
      // run_storm waits for no reply to these. If the engine did answer one, that reply would be
      // read as the next line's answer, or be found at the end of the round.
      static const char* blank[] = {"", "   ", "\t", "\r", " \t \r", "\xc2\xa0", "\xe3\x80\x80"};
      return {blank[pick(std::size(blank))], Expect::None, {}};
    }
    default: {
      // Control characters and escapes that are not text, inside strings.
      static const char* odd[] = {"{\"action\":\"stop\",\"name\":\"\\udc00\"}",
                                  "{\"action\":\"stop\",\"name\":\"\\u0000\"}",
                                  "{\"action\":\"stop\",\"name\":\"a\x01\x02\"}",
                                  "{\"action\":\"stop\",\"name\":\"\\ud800\\ud800\"}", "{\"action\":\"list\\u0000\"}"};
      return {odd[pick(std::size(odd))], Expect::Any, {}};
    }
  }
}

// The lines that go over one connection, from its opening to its close.
struct Round {
  std::vector<StormLine> lines;
};

// Splits a connection's lines into rounds, each ended by a line that is not
// UTF-8 except the last.
std::vector<Round> rounds_of(std::vector<StormLine> lines) {
  // Starts with one open round and opens another after each ending line. Lines a, E, b, E, with E
  // an ending line, give the rounds (a, E) and (b, E).
  std::vector<Round> out(1);
  for (auto& l : lines) {
    // Read before the line is moved from.
    const bool ends = l.expect == Expect::EndsRound;
    out.back().lines.push_back(std::move(l));
    if (ends) out.emplace_back();
  }
  // A list that finishes with an ending line, or an empty list, leaves an empty round open. It
  // must go, because run_storm takes the last line of each round without checking that there is
  // one.
  if (out.back().lines.empty()) out.pop_back();
  return out;
}

// Compares by prefix where the engine adds its own detail, as after "invalid JSON - ", and by the
// whole text where the answer is fixed. Kinds that must get no reply fit none; run_storm skips
// those before it reads.
bool reply_fits(const StormLine& line, const std::string& reply) {
  switch (line.expect) {
    case Expect::Any: return true;
    case Expect::InvalidJson: return reply.rfind("Error: invalid JSON - ", 0) == 0;
    case Expect::TooLong: return reply == "Error: request line too long";
    case Expect::Exact: return reply == line.reply;
    case Expect::Prefix: return reply.rfind(line.reply, 0) == 0;
    case Expect::None:
    case Expect::EndsRound: return false;
  }
  return false;
}

// Keeps messages short: a line of 300 bytes is shown as its first 120 and three dots.
std::string shown(const std::string& s) { return s.size() > 120 ? s.substr(0, 120) + "..." : s; }

// Collects messages from the worker threads under one lock. The first 20 are kept and later ones
// are counted, so an engine that fails early does not fill memory with messages.
class Problems {
 public:
  void add(std::string p) {
    std::lock_guard lock(mu_);
    ++count_;
    if (list_.size() < 20) list_.push_back(std::move(p));
  }
  // After 25 calls of add this returns the 20 kept messages and a last one, "5 more problems". It
  // moves the list out, so it is meant to be called once, when the workers are done.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    if (count_ > list_.size()) list_.push_back(std::to_string(count_ - list_.size()) + " more problems");
    return std::move(list_);
  }

 private:
  std::mutex mu_;
  std::size_t count_ = 0;
  std::vector<std::string> list_;
};

}  // namespace

// Each index gets one line, and the order of the tests decides where places meet: a round end
// comes before a long line, that before a marker, and the remaining places are filled by
// malformed.
std::vector<StormLine> storm_lines(int connection, std::size_t count, const StormOptions& options) {
  // The factor keeps neighbouring seeds apart: seed 1 with connection 1 gives 1000004, while seed
  // 2 with connection 0 gives 2000006. A plain sum would give both the same lines.
  std::mt19937_64 rng(options.seed * 1000003u + static_cast<std::uint64_t>(connection));
  std::vector<StormLine> out;
  out.reserve(count);
  // Places of the long lines and of the round ends, spread over the lines.
  std::vector<std::size_t> long_at, end_at;
  // With 1250 lines and one long line the place is 1250 * 1 / 2 + 3 = 628. The 3 keeps it off a
  // round end, which would also fall on 625 if there were one per connection. With six lines or
  // fewer the place lies past the end and no long line is sent.
  for (int i = 1; i <= options.long_lines_per_connection; ++i)
    long_at.push_back(
        count * static_cast<std::size_t>(i) / static_cast<std::size_t>(options.long_lines_per_connection + 1) + 3);
  // With 1250 lines and two round ends the places are 416 and 833, which gives three rounds of
  // similar length.
  for (int i = 1; i <= options.utf8_rounds_per_connection; ++i)
    end_at.push_back(count * static_cast<std::size_t>(i) /
                     static_cast<std::size_t>(options.utf8_rounds_per_connection + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (std::find(end_at.begin(), end_at.end(), i) != end_at.end()) {
      out.push_back({"{\"action\":\"list\",\"name\":\"\xff\xfe\xc3\x28\"}", Expect::EndsRound, {}});
    } else if (std::find(long_at.begin(), long_at.end(), i) != long_at.end()) {
      out.push_back({{}, Expect::TooLong, {}});  // the bytes are made when sent
    } else if (i % 8 == 0) {
      // Markers stand at indexes 0, 8, 16 and so on, unless a round end or long line has the
      // place. The reply must name the index, so a lost or doubled reply shows up at the next
      // marker even when the lines between accept any reply.
      const std::string name = "storm-mark-" + std::to_string(connection) + "-" + std::to_string(i);
      out.push_back(
          {"{\"action\":\"stop\",\"name\":\"" + name + "\"}", Expect::Exact, "Error: '" + name + "' not found"});
    } else {
      out.push_back(malformed(rng, connection, i));
    }
  }
  return out;
}

// Blocks until the workers are joined. The time measured includes making the lines, which each
// worker does for itself.
StormResult run_storm(const EngineProcess& engine, const StormOptions& options) {
  // Built once and then only read, so the writers of all connections can send the same 16 MiB
  // without a copy for each long line.
  static const std::string too_long = long_line();
  StormResult result;
  Problems problems;
  std::mutex mu;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  // 10,000 lines over 8 connections give 1250 each; a remainder is dropped, so 10 lines over 3
  // send 9. The max avoids a division by zero, and with no connections the loop below starts no
  // worker.
  const std::size_t per = options.lines / static_cast<std::size_t>(std::max(options.connections, 1));
  for (int c = 0; c < options.connections; ++c) {
    // c is captured by value, as the loop changes it while the worker runs.
    workers.emplace_back([&, c] {
      std::size_t sent = 0, replies = 0, expected = 0, opened = 0;
      for (Round& round : rounds_of(storm_lines(c, per, options))) {
        auto client = LineClient::connect(engine);
        if (!client) {
          problems.add("connection " + std::to_string(c) + ": could not connect");
          return;
        }
        ++opened;
        const bool ends_by_utf8 = round.lines.back().expect == Expect::EndsRound;
        // Writing needs its own thread. If the worker sent the whole round first, unread replies
        // could fill the buffers until the engine stopped reading, and both sides would wait for
        // each other.
        std::thread writer([&] {
          for (const StormLine& l : round.lines) {
            const std::string& bytes = l.expect == Expect::TooLong ? too_long : l.bytes;
            // A failed send means the connection is gone; the writer just stops, and the reading
            // side reports the replies that are missing.
            if (!client->send(bytes) || !client->send("\n")) break;
          }
          // Closing the sending side tells the engine that no more lines follow. After a line that
          // is not UTF-8 it is left open, so the end of stream checked below must come from the
          // engine's own decision to stop.
          if (!ends_by_utf8) client->shutdown_write();
        });
        // i counts within the round, so the line number in a message starts again from 0 in each
        // round, unlike the index in a marker's name.
        for (std::size_t i = 0; i < round.lines.size(); ++i) {
          const StormLine& l = round.lines[i];
          ++sent;
          if (l.expect == Expect::None || l.expect == Expect::EndsRound) continue;
          ++expected;
          auto reply = client->read_line(options.reply_deadline);
          if (!reply) {
            problems.add("connection " + std::to_string(c) + ": no reply to line " + std::to_string(i) + " (" +
                         shown(l.bytes) + ")");
            // Replies are matched to lines by order alone, so after a missing one the later ones
            // could not be assigned.
            break;
          }
          ++replies;
          if (!reply_fits(l, *reply))
            problems.add("connection " + std::to_string(c) + " line " + std::to_string(i) + " (" + shown(l.bytes) +
                         "): reply '" + shown(*reply) + "'");
        }
        // Nothing more: the engine closes the connection after the last reply.
        if (!client->at_eof(options.reply_deadline))
          problems.add("connection " + std::to_string(c) + ": a further reply or no end of stream after a round");
        // The writer uses client and round by reference, so it must end before they go out of
        // scope.
        writer.join();
      }
      // Each worker counts in local variables and adds them here once, which keeps the lock out of
      // the reading loop.
      std::lock_guard lock(mu);
      result.lines_sent += sent;
      result.replies += replies;
      result.expected_replies += expected;
      result.connections_opened += opened;
    });
  }
  // After the joins no other thread touches result, so the rest needs no lock.
  for (auto& w : workers) w.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.problems = problems.take();
  return result;
}

}  // namespace velmora::test
