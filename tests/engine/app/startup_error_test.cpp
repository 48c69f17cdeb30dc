// The description of start-up errors.
#include "engine/app/startup_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Text errors come out in double quotes with inner double quotes, backslashes, newlines and tabs
// escaped, which keeps them on one line; single quotes stay as they are. An empty text still gives
// the two quotes.
TEST(StartupErrorText, Table) {
  struct Case {
    StartupError err;
    std::string text;
  } cases[] = {
      {StartupError::text("invalid socket address"), "\"invalid socket address\""},
      {StartupError::text("Requested working directory 'a\"b' is not a directory"),
       "\"Requested working directory 'a\\\"b' is not a directory\""},
      {StartupError::text("back\\slash"), "\"back\\\\slash\""},
      {StartupError::text("line\nfeed\ttab"), "\"line\\nfeed\\ttab\""},
      {StartupError::text(""), "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(c.err.describe(), c.text);
  // EADDRINUSE is 98 on Linux, hence the number expected below.
  std::string sys = StartupError::system(EADDRINUSE).describe();
  EXPECT_NE(sys.find("AddrInUse"), std::string::npos) << sys;
  EXPECT_NE(sys.find("os error 98"), std::string::npos) << sys;
  EXPECT_EQ(sys.front(), 'A') << "system errors are not quoted: " << sys;
}

}  // namespace
}  // namespace velmora
