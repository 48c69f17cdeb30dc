/*
 * Exercises the client's connection code from the choice of endpoint up to a connection that
 * carries several requests. The first tests feed literal tables to plain functions, while the
 * later ones talk to a FakeEngine whose callback decides, for each request line, which bytes to
 * answer, after how many milliseconds, and whether to close. A request goes out as one encoded
 * JSON line, and its reply is read up to a line feed or the end of the stream. Failures come back
 * as values, so ok() is asserted before a result is used. Delays and time-outs are set far apart,
 * so that the order of events decides the result.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "bin/velmora_cli/connection.hpp"
#include "bin/velmora_cli/grammar.hpp"
#include "bin/velmora_cli/run.hpp"
#include "bin/velmora_cli/value_parsers.hpp"
#include "run_fake_engine.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeEngine;

// ------------------------------------------------------------ endpoint

TEST(ResolveEndpoint, FirstRuleThatApplies) {
  struct Case {
    std::optional<std::string> tcp, socket;
    EngineEndpoint want;
  };
  // Rows are in order of precedence: a TCP address beats a socket path, and the built-in path is
  // used when neither is given. The extra true marks that last case and is absent where the caller
  // named the path.
  const Case cases[] = {
      {"127.0.0.1:7000", "/tmp/x.sock", TcpEndpoint{"127.0.0.1:7000"}},
      {std::nullopt, "/tmp/x.sock", UnixEndpoint{"/tmp/x.sock"}},
      {std::nullopt, std::nullopt, UnixEndpoint{"/tmp/velmora_engine.sock", true}},
      {"", "/tmp/x.sock", TcpEndpoint{""}},  // a set empty address still selects TCP
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.tcp_addr = c.tcp;
    o.socket = c.socket;
    EXPECT_EQ(resolve_endpoint(o), c.want);
  }
}

// ------------------------------------------------------------ time-out

TEST(EffectiveTimeout, SecondsBecomeNanosecondDurations) {
  struct Case {
    float seconds;
    // Seconds need the full unsigned 64 bits, because the last row expects 2^63.
    std::uint64_t want_s;
    std::uint32_t want_ns;
  };
  // Zero, negative zero and negatives select the default of 5 s, but a positive input never does,
  // even when it rounds to nothing. The float is taken at its exact value: the fraction of 2.2f is
  // 200000047.68 ns and rounds up to 200000048, while 0.1f is 100000001.49 ns and rounds down.
  const Case cases[] = {
      {0.0f, 5, 0},
      {-0.0f, 5, 0},
      {-3.0f, 5, 0},
      {0.25f, 0, 250000000},
      {1.5f, 1, 500000000},
      // 0.1f is exactly 0.100000001490116119384765625 s.
      {0.1f, 0, 100000001},
      // 2.2f is exactly 2.2000000476837158203125 s.
      {2.2f, 2, 200000048},
      {1e-10f, 0, 0},            // positive, rounds to no time at all
      {0x1p63f, 1ull << 63, 0},  // large but still a duration
  };
  for (const Case& c : cases) {
    auto t = effective_timeout(c.seconds);
    ASSERT_TRUE(t.ok()) << c.seconds;
    EXPECT_EQ(t.value().seconds, c.want_s) << c.seconds;
    EXPECT_EQ(t.value().nanos, c.want_ns) << c.seconds;
  }
}

// The two ties together pin the rounding rule. Rounding halves up would turn 976562.5 into 976563
// and fail the first check; plain truncation would turn 2929687.5 into 2929687 and fail the
// second.
TEST(EffectiveTimeout, HalfNanosecondRoundsToEven) {
  // 2^-10 s is exactly 976562.5 ns and 3 * 2^-10 s exactly 2929687.5 ns.
  EXPECT_EQ(effective_timeout(0x1p-10f).value().nanos, 976562u);
  EXPECT_EQ(effective_timeout(0x3p-10f).value().nanos, 2929688u);
  // Below half a nanosecond: 2^-31 s = 0.4657 ns.
  EXPECT_EQ(effective_timeout(0x1p-31f).value().nanos, 0u);
  EXPECT_EQ(effective_timeout(0x1p-29f).value().nanos, 2u);  // 1.8626 ns
}

// Whole seconds are held in 64 unsigned bits, so 2^64 is the first power of two that does not fit,
// while 2^63 still passes in the table above. NaN is neither below nor equal to zero, so it must
// be refused and not turned into the default.
TEST(EffectiveTimeout, ValuesWithoutDurationAreRefused) {
  for (float f : {std::nanf(""), INFINITY, 0x1p64f, 1e30f}) {
    auto t = effective_timeout(f);
    ASSERT_FALSE(t.ok()) << f;
    EXPECT_NE(t.error().message.find("no duration"), std::string::npos);
  }
  // Negative infinity compares below zero and becomes the default.
  EXPECT_EQ(effective_timeout(-INFINITY).value(), (SocketTimeout{5, 0}));
}

TEST(SocketTimeouts, OptionValueFromDuration) {
  struct Case {
    SocketTimeout t;
    TimevalParts want;
  };
  // Nanoseconds are cut down to microseconds, so 1500 ns gives 1. The lift to one microsecond
  // applies only when the whole value would become zero, which the kernel reads as "wait for
  // ever"; {3, 999} therefore stays {3, 0}. A count of 2^63 s does not fit a signed 64-bit time_t
  // and deliberately ends as that zero.
  const Case cases[] = {
      {{0, 250000000}, {0, 250000}},
      {{3, 999}, {3, 0}},
      {{0, 100}, {0, 1}},  // below a microsecond: one microsecond
      {{0, 999}, {0, 1}},
      {{7, 1500}, {7, 1}},
      {{0, 999999999}, {0, 999999}},
      {{std::uint64_t{1} << 63, 0}, {0, 0}},  // beyond time_t: no time-out
  };
  for (const Case& c : cases) EXPECT_EQ(socket_timeval(c.t), c.want) << c.t.seconds << "s " << c.t.nanos << "ns";
}

TEST(SocketTimeouts, AppliedAsReceiveAndSendTimeOut) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_TRUE(set_socket_timeouts(fd, {2, 250000000}).ok());
  // Both directions are read back, since a peer that stops reading can block a send just as a
  // silent one blocks a receive.
  for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, opt, &tv, &len);
    // The kernel keeps the value in clock ticks, so it reads back rounded.
    const double got = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    // The margin covers one whole tick even at 100 ticks a second, which is 10 ms.
    EXPECT_NEAR(got, 2.25, 0.011) << opt;
  }
  ::close(fd);
}

TEST(SocketTimeouts, ZeroIsRefusedAndHugeMeansNoTimeOut) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A zero option would make the kernel wait without limit, the opposite of what a zero duration
  // says, so it is an error and not passed on.
  auto zero = set_socket_timeouts(fd, {0, 0});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "cannot set a 0 duration timeout");

  // Unlike zero, a duration too long to express succeeds, and both fields of the option stay zero.
  ASSERT_TRUE(set_socket_timeouts(fd, {std::uint64_t{1} << 63, 0}).ok());
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
  ::close(fd);
}

// ------------------------------------------------------------ errors

TEST(ClientErrorForms, MessageTextAndDiagnostic) {
  // An error of the client's own has no kind, so its diagnostic is just the quoted text. The other
  // two forms put the kind's name in front of the message text and add no quotes.
  auto own = ClientError::own("connection closed by engine");
  EXPECT_EQ(own.message_text(), "connection closed by engine");
  EXPECT_EQ(own.diagnostic(), "\"connection closed by engine\"");

  // The wording comes from strerror because it depends on the C library; the number 111 is
  // ECONNREFUSED on Linux.
  auto os = ClientError::os(ECONNREFUSED);
  EXPECT_EQ(os.message_text(), std::string(std::strerror(ECONNREFUSED)) + " (os error 111)");
  EXPECT_EQ(os.diagnostic(), "ConnectionRefused: " + std::string(std::strerror(ECONNREFUSED)) + " (os error 111)");

  auto std_err = ClientError::standard("InvalidInput", "invalid socket address");
  EXPECT_EQ(std_err.message_text(), "invalid socket address");
  EXPECT_EQ(std_err.diagnostic(), "InvalidInput: invalid socket address");
}

TEST(ClientErrorForms, OwnDiagnosticEscapesQuotesBackslashesAndControls) {
  const auto diagnostic = [](std::string text) { return ClientError::own(std::move(text)).diagnostic(); };
  EXPECT_EQ(diagnostic("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(diagnostic("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
  // A control character without a short escape is written as its hexadecimal code in braces.
  EXPECT_EQ(diagnostic(std::string("\x1b", 1)), "\"\\u{1b}\"");
  // Bytes c3 af form one valid letter and pass through unescaped.
  EXPECT_EQ(diagnostic("na\xc3\xafve"), "\"na\xc3\xafve\"");
}

// ------------------------------------------------------------ text

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The valid rows cover sequences of one to four bytes. In the last row 0x80 is a continuation
  // byte with no lead byte before it.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x8e\xb5", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {"ok\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_white("\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_white("\xe2\x80\x8bx"), "\xe2\x80\x8bx");          // zero-width space is not white space
  EXPECT_EQ(trim_white("   "), "");
  EXPECT_EQ(trim_white_start("  a  "), "a  ");
  // A letter of two bytes beside the trimmed space must stay whole.
  EXPECT_EQ(trim_white("\xc3\xa9 "), "\xc3\xa9");
}

// ------------------------------------------------------------ request line

TEST(RequestLine, CompactSortedAndEscaped) {
  // Keys are inserted in the reverse of the expected order, so the check shows that the output is
  // sorted by key and not by insertion.
  json play;
  play["name"] = "a";
  play["file"] = "b.wav";
  play["action"] = "play";
  EXPECT_EQ(encode_request_line(play).value(), R"({"action":"play","file":"b.wav","name":"a"})"
                                               "\n");

  // Whole floating-point values keep their ".0", which sets them apart from the integer 3.
  // Multiplying 0.1f by 1.0 widens it to double, so the digits of the widened value appear instead
  // of 0.1. The slash and the UTF-8 letter stay unescaped.
  json j = {{"action", "x"},
            {"v", 1.0},
            {"z", 0.0},
            {"i", 3},
            {"f", 0.1f * 1.0},
            {"nested", {{"b", 1}, {"a", {2, 3}}}},
            {"t", "q\"\\/\b\f\n\r\t\x01\xc3\xa9"},
            {"n", nullptr}};
  const std::string line = encode_request_line(j).value();
  // The expected text is in pieces because a raw string literal would not turn \xc3\xa9 into
  // bytes.
  EXPECT_EQ(line, R"({"action":"x","f":0.10000000149011612,"i":3,"n":null,"nested":{"a":[2,3],"b":1},)"
                  R"("t":"q\"\\/\b\f\n\r\t\u0001)"
                  "\xc3\xa9"
                  R"(","v":1.0,"z":0.0})"
                  "\n");
}

TEST(RequestLine, InvalidUtf8TextIsAnError) {
  // Building the object does not check the bytes; the error arises only when the text is encoded,
  // and it must be returned, not thrown.
  json j = {{"action", "play"}, {"file", "\xff.wav"}};
  auto line = encode_request_line(j);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, "InvalidData");
}

// ------------------------------------------------------------ exchanges

struct ReplyCase {
  const char* what;
  std::string bytes;
  // When false, the engine leaves the connection open, so the reply has to end at its line feed.
  bool close;
  bool ok;
  std::string text;  // the reply, or the error's message text
};

class OneShotReply : public ::testing::TestWithParam<FakeEngine::Kind> {};

TEST_P(OneShotReply, ReplyLineTable) {
  // Only a line feed or a close ends a reply, so a carriage return stays in the text. An empty
  // reply counts if a line feed ended it, but a close before any byte is an error. Bytes after the
  // first line feed are dropped, because a one-shot exchange has no next reply.
  const ReplyCase cases[] = {
      {"plain", "OK: done\n", false, true, "OK: done"},
      {"carriage return kept", "OK: crlf\r\n", false, true, "OK: crlf\r"},
      {"lone line feed", "\n", false, true, ""},
      {"second line dropped", "A\nB\n", false, true, "A"},
      {"escaped newline shown as is", "two\\nlines\n", false, true, "two\\nlines"},
      {"long reply", std::string(20000, 'x') + "\n", false, true, std::string(20000, 'x')},
      {"text then close", "partial", true, true, "partial"},
      {"close without writing", "", true, false, "connection closed by engine"},
      {"not UTF-8", "bad \xff\n", false, false, "stream did not contain valid UTF-8"},
  };
  for (const ReplyCase& c : cases) {
    // Each row gets its own engine, so the recorded lines below belong to that row alone.
    FakeEngine engine(GetParam(), [&](const std::string&, int) { return FakeAnswer{c.bytes, 0, c.close}; });
    EngineEndpoint ep = GetParam() == FakeEngine::Kind::Unix ? EngineEndpoint(UnixEndpoint{engine.path()})
                                                             : EngineEndpoint(TcpEndpoint{engine.address()});
    auto reply = exchange_once(ep, {2, 0}, json{{"action", "status"}});
    ASSERT_EQ(reply.ok(), c.ok) << c.what;
    EXPECT_EQ(reply.ok() ? reply.value() : reply.error().message_text(), c.text) << c.what;
    // Exactly one request must have arrived, in the failing rows too, so a bad reply does not lead
    // to a second send.
    EXPECT_EQ(engine.lines(), std::vector<std::string>{R"({"action":"status"})"}) << c.what;
  }
}

// Runs the whole table once over each transport.
INSTANTIATE_TEST_SUITE_P(Transports, OneShotReply, ::testing::Values(FakeEngine::Kind::Unix, FakeEngine::Kind::Tcp));

TEST(OneShotReply, ReceiveTimeOutIsTheSystemError) {
  // The answer comes after 400 ms, well past the 50 ms time-out. An expired receive time-out shows
  // up as EAGAIN.
  FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"late\n", 400}; });
  auto reply = exchange_once(UnixEndpoint{engine.path()}, {0, 50000000}, json{{"action", "status"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().origin, ClientError::Origin::Os);
  EXPECT_EQ(reply.error().os_code, EAGAIN);
}

TEST(OneShotReply, TimeOutStillAppliesWhenSomeBytesCame) {
  // The connection stays open after these bytes, so the partial text must not pass for a reply, as
  // it does in the table when the engine closes.
  FakeEngine engine(FakeEngine::Kind::Tcp, [](const std::string&, int) { return FakeAnswer{"no line feed yet"}; });
  auto reply = exchange_once(TcpEndpoint{engine.address()}, {0, 50000000}, json{{"action", "status"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().os_code, EAGAIN);
}

// ------------------------------------------------------------ connect errors

TEST(ConnectEngine, AddressAndPathErrors) {
  // At 205 bytes the path exceeds the 108 that a Unix socket address holds on Linux, while the
  // file name itself is short enough to create. The file exists, so the length error cannot be
  // mistaken for the missing-socket message.
  const std::string long_path = "/tmp/" + std::string(200, 'p');
  { std::ofstream(long_path).put('x'); }
  // mkstemp overwrites the X characters in place, so this must be a writable array. It leaves an
  // ordinary file, and connecting to one is refused.
  char not_socket[] = "/tmp/velmora_not_socket_XXXXXX";
  int tmp_fd = mkstemp(not_socket);
  ::close(tmp_fd);

  struct Case {
    EngineEndpoint ep;
    std::string message;
  };
  // Text without a colon is no socket address at all. With a colon, the part after it must be a
  // number up to 65535, so 99999, a service name and nothing at all each give the port error.
  const Case cases[] = {
      {TcpEndpoint{""}, "invalid socket address"},
      {TcpEndpoint{"localhost"}, "invalid socket address"},
      {TcpEndpoint{"127.0.0.1:99999"}, "invalid port value"},
      {TcpEndpoint{"127.0.0.1:http"}, "invalid port value"},
      {TcpEndpoint{"127.0.0.1:"}, "invalid port value"},
      {UnixEndpoint{"/tmp/velmora_no_such_dir/engine.sock"},
       "velmora_engine not running (missing socket /tmp/velmora_no_such_dir/engine.sock)"},
      {UnixEndpoint{not_socket}, std::string(std::strerror(ECONNREFUSED)) + " (os error 111)"},
      {UnixEndpoint{long_path}, std::string(std::strerror(ENAMETOOLONG)) + " (os error 36)"},
  };
  for (const Case& c : cases) {
    auto fd = connect_engine(c.ep, {1, 0});
    ASSERT_FALSE(fd.ok()) << c.message;
    EXPECT_EQ(fd.error().message_text(), c.message);
  }
  std::remove(long_path.c_str());
  std::remove(not_socket);
}

TEST(ConnectEngine, RefusedTcpAndBracketedAddresses) {
  // Declared outside the block so that the number outlives the engine. Leaving the block ends the
  // listener, which makes the later connection to the same port a refused one.
  int port;
  {
    FakeEngine engine(FakeEngine::Kind::Tcp);
    port = std::stoi(engine.address().substr(engine.address().rfind(':') + 1));
    // Names and bracketed literals reach the same listener.
    for (std::string a : {engine.address(), "localhost:" + std::to_string(port)}) {
      auto fd = connect_engine(TcpEndpoint{a}, {1, 0});
      EXPECT_TRUE(fd.ok()) << a;
    }
  }
  auto refused = connect_engine(TcpEndpoint{"127.0.0.1:" + std::to_string(port)}, {1, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_code, ECONNREFUSED);
  EXPECT_EQ(refused.error().kind, "ConnectionRefused");

  auto v6 = connect_engine(TcpEndpoint{"[::1]:" + std::to_string(port)}, {1, 0});
  ASSERT_FALSE(v6.ok());  // nothing listens there; the literal itself is understood
  // Only the origin is checked, since the error number differs between a host with IPv6 and one
  // without. A parse failure would not have the Os origin.
  EXPECT_EQ(v6.error().origin, ClientError::Origin::Os);
}

TEST(ConnectEngine, TcpSetsNoDelayAndZeroTimeOutClosesTheSocket) {
  FakeEngine engine(FakeEngine::Kind::Tcp);
  auto fd = connect_engine(TcpEndpoint{engine.address()}, {1, 0});
  ASSERT_TRUE(fd.ok());
  // Starts at zero, so a nonzero result can only have come from the socket.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ::getsockopt(fd.value().get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_NE(nodelay, 0);

  auto zero = connect_engine(TcpEndpoint{engine.address()}, {0, 0});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "cannot set a 0 duration timeout");
}

// ------------------------------------------------------------ persistent reader

TEST(EngineConnectionTest, BytesPastOneReplyStartTheNext) {
  // The first answer holds two lines. The second request therefore gets "B" from what is already
  // waiting, and the third gets "C", which was the answer to the second. Replies are matched
  // purely by order.
  FakeEngine engine(FakeEngine::Kind::Unix,
                    [](const std::string&, int i) { return i == 0 ? FakeAnswer{"A\nB\n"} : FakeAnswer{"C\n"}; });
  auto conn = EngineConnection::open(UnixEndpoint{engine.path()}, {2, 0});
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(conn.value().send_request(json{{"action", "one"}}).value(), "A");
  EXPECT_EQ(conn.value().send_request(json{{"action", "two"}}).value(), "B");
  EXPECT_EQ(conn.value().send_request(json{{"action", "three"}}).value(), "C");
  EXPECT_EQ(engine.connections(), 1);
}

TEST(EngineConnectionTest, LateReplyIsDiscardedBeforeTheNextReply) {
  // Only the first answer is late: 300 ms against a time-out of 100 ms.
  FakeEngine engine(FakeEngine::Kind::Tcp, [](const std::string& line, int i) {
    return FakeAnswer{"reply to " + line + "\n", i == 0 ? 300 : 0};
  });
  auto opened = EngineConnection::open(TcpEndpoint{engine.address()}, {0, 100000000});
  ASSERT_TRUE(opened.ok());
  EngineConnection& conn = opened.value();
  auto first = conn.send_request(json{{"action", "slow"}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().os_code, EAGAIN);
  // The request went out but its reply was not read, so one line is still to come that belongs to
  // no later request.
  EXPECT_EQ(conn.owed_replies(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the late reply arrives meanwhile

  // Receives the skipped replies, oldest first. Without the skipping, "fast" would get the answer
  // to "slow", and every later reply would be off by one.
  std::vector<std::string> discarded;
  auto second = conn.send_request(json{{"action", "fast"}}, &discarded);
  ASSERT_TRUE(second.ok()) << second.error().message_text();
  EXPECT_EQ(second.value(), R"(reply to {"action":"fast"})");
  EXPECT_EQ(discarded, std::vector<std::string>{R"(reply to {"action":"slow"})"});
  EXPECT_EQ(conn.owed_replies(), 0);
}

TEST(EngineConnectionTest, StillLateReplyKeepsBothOwed) {
  FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string& line, int i) {
    // The first answer takes 500 ms and each exchange waits only 100 ms, so the second one also
    // gives up, at about 200 ms.
    return FakeAnswer{"reply to " + line + "\n", i == 0 ? 500 : 0};
  });
  auto opened = EngineConnection::open(UnixEndpoint{engine.path()}, {0, 100000000});
  ASSERT_TRUE(opened.ok());
  EngineConnection& conn = opened.value();
  EXPECT_FALSE(conn.send_request(json{{"action", "slow"}}).ok());
  std::vector<std::string> discarded;
  // The first reply has not come within this exchange's time-out either.
  auto second = conn.send_request(json{{"action", "two"}}, &discarded);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(discarded.empty());
  // The second request was written before its wait failed, so it adds to the count instead of
  // replacing the first.
  EXPECT_EQ(conn.owed_replies(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto third = conn.send_request(json{{"action", "three"}}, &discarded);
  ASSERT_TRUE(third.ok()) << third.error().message_text();
  EXPECT_EQ(third.value(), R"(reply to {"action":"three"})");
  // The third exchange skips both owed lines before it takes its own, and the count falls from 2
  // to 0.
  EXPECT_EQ(discarded, (std::vector<std::string>{R"(reply to {"action":"slow"})", R"(reply to {"action":"two"})"}));
  EXPECT_EQ(conn.owed_replies(), 0);
}

TEST(EngineConnectionTest, ClosedByEngineThenWriteErrors) {
  FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"", 0, true}; });
  auto opened = EngineConnection::open(UnixEndpoint{engine.path()}, {1, 0});
  ASSERT_TRUE(opened.ok());
  auto first = opened.value().send_request(json{{"action", "a"}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message_text(), "connection closed by engine");
  // Later writes hit the closed peer: broken pipe (never the signal) or reset,
  // or the stream reads as ended.
  for (int i = 0; i < 3; ++i) {
    // Which error appears depends on how far the close has got. The connection does not reopen by
    // itself, so each further request has to fail.
    auto later = opened.value().send_request(json{{"action", "b"}});
    ASSERT_FALSE(later.ok());
    const auto& e = later.error();
    EXPECT_TRUE(e.os_code == EPIPE || e.os_code == ECONNRESET || e.message == "connection closed by engine")
        << e.message_text();
  }
}

}  // namespace
}  // namespace velmora::cli
