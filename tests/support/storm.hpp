#pragma once
// A storm of malformed requests mixed with valid ones over several
// connections at once, with what every line must be answered. Shared by the
// storm test (about 10,000 lines) and bench/bench_storm (100,000 lines).
//
// Every connection writes its lines from one thread while another reads the
// replies, and checks that each line that carries text gets exactly one
// reply, in order: numbered marker requests (a stop of a track that does not
// exist, whose reply names it) stand at known places, and the malformed lines
// must get the reply their fault calls for. A raw byte sequence that is not
// UTF-8 ends the reading of a connection by the protocol; such a line closes a
// round: the lines before it are all answered, the engine closes the
// connection, and the client goes on over a new one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/velmora_test.hpp"

namespace velmora::test {

struct StormLine {
  enum class Expect {
    Any,          // some reply
    None,         // a blank line: no reply
    InvalidJson,  // "Error: invalid JSON - ..."
    TooLong,      // "Error: request line too long"
    Exact,        // exactly `reply`
    Prefix,       // begins with `reply`
    EndsRound,    // not UTF-8: the engine stops reading this connection
  };
  std::string bytes;  // without the line feed
  Expect expect = Expect::Any;
  std::string reply;
};

struct StormOptions {
  std::size_t lines = 10000;  // over all connections
  int connections = 8;
  // Lines above the engine's line limit, per connection (each 16 MiB + 64 bytes).
  int long_lines_per_connection = 1;
  // Rounds per connection ended by a line that is not UTF-8.
  int utf8_rounds_per_connection = 2;
  std::uint64_t seed = 1;
  Millis reply_deadline = 30s;
};

struct StormResult {
  std::size_t lines_sent = 0;  // lines that carry text, invalid UTF-8 included
  std::size_t replies = 0;     // reply lines read
  std::size_t expected_replies = 0;
  std::size_t connections_opened = 0;
  double seconds = 0.0;
  std::vector<std::string> problems;  // empty when every check held (at most 20 kept)
};

// The lines of one connection, in order.
std::vector<StormLine> storm_lines(int connection, std::size_t count, const StormOptions& options);

// Runs the storm against the engine; blocks until every connection is done.
StormResult run_storm(const EngineProcess& engine, const StormOptions& options);

}  // namespace velmora::test
