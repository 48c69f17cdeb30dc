// The child-process runner: start failures carry their error number, and a
// child reads an empty standard input.
#include "engine/loading/child_process.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessRunner, StartFailuresCarryTheirErrorNumber) {
  test::TempDir dir("velmora-child");
  const auto plain = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string program;
    int errnum;
  };
  const Case cases[] = {
      {"velmora-no-such-program-anywhere", ENOENT},
      {(dir / "missing").string(), ENOENT},
      {plain.string(), EACCES},
  };
  for (const auto& c : cases) {
    auto r = run_child_collect({c.program}, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r) << c.program;
    EXPECT_EQ(r->end, ChildRun::End::NotStarted) << c.program;
    EXPECT_EQ(r->start_errno, c.errnum) << c.program;
    EXPECT_FALSE(r->start_error.empty());
  }
}

TEST(ChildProcessRunner, StandardInputIsEmpty) {
  // cat ends at once on an empty input instead of waiting for the caller's.
  auto r = run_child_collect({"cat"}, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end, ChildRun::End::Exited);
  EXPECT_EQ(r->out, "");
}

}  // namespace
}  // namespace velmora
