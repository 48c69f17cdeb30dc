/*
 * Exercises the reading, running and expanding of commands, through real files in a temporary
 * directory and through inline JSON. File tests write content, read it back and compare the action
 * names or the exact error text. Script tests parse JSON and expand it with a seeded generator
 * passed by reference, so a run repeats, but an added draw shifts the later draws in the same
 * test. Tests of random choice therefore check ranges and counts instead of an exact sequence.
 */
#include "engine/app/command_files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/json_reader.hpp"
#include "support/dispatch_once.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using test::run_sync;

namespace fs = std::filesystem;

// The framework builds a new fixture for each test, so tests may reuse the same file name without
// seeing each other's content.
class CommandFileTest : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned. Binary mode keeps line endings and invalid bytes exactly as
  // given. Writing the same name again replaces the content.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Uses EXPECT because ASSERT needs a function returning void. After a failed read the list is
  // empty, so most callers' comparisons fail as well.
  std::vector<std::string> actions(const std::string& content) {
    auto r = read_command_file(write("f.txt", content));
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : *r) out.push_back(c.action);
    }
    return out;
  }

  // The name matters because error texts quote the path. An unexpected success returns an empty
  // string, which matches none of the expected errors.
  std::string error_of(const std::string& content, const std::string& name = "f.txt") {
    auto r = read_command_file(write(name, content));
    EXPECT_FALSE(r.ok()) << content;
    return r.ok() ? std::string() : r.error();
  }

  test::TempDir tmp_{"velmora-cmdfiles"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string dir_ = tmp_.path();
};

using Actions = std::vector<std::string>;

TEST_F(CommandFileTest, Forms) {
  struct Case {
    std::string content;
    Actions actions;
  };
  // A file holds either one command per line or a single JSON value spread over several lines. In
  // the array row, ["b", "name"] is a command given by position, action first. The last row
  // surrounds the command with a no-break space and an ideographic space, so trimming has to cover
  // Unicode blanks and not just ASCII ones.
  const Case cases[] = {
      {"# intro\n\n{\"action\":\"a\"}\n   {\"action\":\"b\"}  \n", {"a", "b"}},
      {"{\"action\":\"a\"}\r\n{\"action\":\"b\"}\r\n", {"a", "b"}},
      {"{\"action\":\"a\"}\n{\"action\":\"b\"}", {"a", "b"}},
      {"[\n  {\"action\":\"a\"},\n  [\"b\", \"name\"],\n  {\"action\":\"c\"}\n]\n", {"a", "b", "c"}},
      {"{\n  \"action\": \"one\",\n  \"name\": \"x\"\n}\n", {"one"}},
      {"  \n\t\n", {}},
      {"", {}},
      {"[]", {}},
      {"# only a comment\n", {}},
      {"\xC2\xA0{\"action\":\"nbsp\"}\xE3\x80\x80\n", {"nbsp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(actions(c.content), c.actions) << c.content;
}

TEST_F(CommandFileTest, Errors) {
  // Must name the same file as error_of's default, since the expected texts contain the full path.
  const std::string p = dir_ + "/f.txt";
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"# c\n\n{\"action\":\"a\"}\n{\"action\":\"b\"\n",
       "Error parsing command on line 4 in '" + p + "': EOF while parsing an object at line 1 column 13"},
      {"[{\"action\":\"a\"},\n {\"action\":\"b\"},\n {\"name\":\"c\"}]",
       "Error parsing command 3 in '" + p + "': missing field `action`"},
      {"{\"name\":\"x\"}", "Error parsing command on line 1 in '" + p + "': missing field `action`"},
      {"{\"action\":\"a\"} # comment",
       "Error parsing command on line 1 in '" + p + "': trailing characters at line 1 column 16"},
      {"\"hello\"",
       "Error parsing command on line 1 in '" + p + "': invalid type: string \"hello\", expected struct Command"},
      {"{\"action\":\"a\",\"name\":42}\n",
       "Error parsing command on line 1 in '" + p + "': invalid type: integer `42`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.content), c.error) << c.content;
}

TEST_F(CommandFileTest, ReadErrors) {
  const std::string missing = dir_ + "/missing.txt";
  auto r = read_command_file(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Error reading command file '" + missing + "': NotFound: No such file or directory (os error 2)");
  const std::string bad = write("bad.txt", "{\"action\":\"\xFF\"}");
  auto b = read_command_file(bad);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Error reading command file '" + bad + "': stream did not contain valid UTF-8");
  // A directory exists but cannot be read as a file. Only the prefix is checked, leaving the
  // system's wording free.
  auto d = read_command_file(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().rfind("Error reading command file '" + dir_ + "': ", 0), 0u) << d.error();
}

TEST_F(CommandFileTest, RangesAreDrawnOnEveryRead) {
  const std::string path = write("r.txt", "{\"action\":\"play\",\"volume\":\"0.2,0.8\",\"name\":\"7\"}\n");
  RangeRng rng(4);
  std::set<float> seen;
  for (int i = 0; i < 20; ++i) {
    auto r = read_command_file(path, rng);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    const Command& c = (*r)[0];
    ASSERT_TRUE(c.volume.has_value());
    EXPECT_GE(*c.volume, 0.2f);
    EXPECT_LE(*c.volume, 0.8f);
    EXPECT_EQ(c.volume_expr, "0.2,0.8");
    EXPECT_EQ(c.name, "7");
    seen.insert(*c.volume);
  }
  // Twenty reads must give more than ten different volumes, which a value drawn once and kept
  // could not do. Occasional repeats are tolerated.
  EXPECT_GT(seen.size(), 10u);
}

// The command is taken by value so that it lives in the coroutine's own frame. The vector is only
// pointed to and must outlive the awaitable.
asio::awaitable<std::string> fake_handle(std::vector<std::string>* seen, Command c) {
  seen->push_back(c.action);
  if (c.action == "bad") co_return "Error: bad command";
  co_return "OK: " + c.action;
}

TEST_F(CommandFileTest, RunsEveryCommandInOrder) {
  std::vector<std::string> seen;
  // The lambda is not a coroutine itself: it forwards to one, so no suspended code depends on the
  // lambda's captures.
  CommandRunner runner = [&seen](Command c) { return fake_handle(&seen, std::move(c)); };
  const std::string path = write("run.txt", "{\"action\":\"a\"}\n{\"action\":\"bad\"}\n{\"action\":\"c\"}\n");
  auto replies = run_sync(run_command_file(path, runner));
  ASSERT_TRUE(replies.ok()) << replies.error();
  // A reply that starts with "Error:" is still a reply: the run goes on to "c" and the overall
  // result is a success.
  EXPECT_EQ(*replies, (std::vector<std::string>{"OK: a", "Error: bad command", "OK: c"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "bad", "c"}));

  seen.clear();
  // The first line is valid, yet nothing may run: the whole file has to parse before the first
  // command is handed to the runner. Clearing the record beforehand is what makes the emptiness
  // check below meaningful.
  const std::string broken = write("broken.txt", "{\"action\":\"a\"}\n{oops}\n");
  auto failed = run_sync(run_command_file(broken, runner));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Error parsing command on line 2 in '", 0), 0u);
  EXPECT_TRUE(seen.empty());

  auto empty = run_sync(run_command_file(write("empty.txt", ""), runner));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------- scripts

Result<std::vector<Command>> script(const std::string& json, RangeRng& rng) {
  auto v = parse_json(json);
  EXPECT_TRUE(v.ok()) << v.error();
  return expand_script(std::move(*v), rng);
}

std::vector<std::string> script_actions(const std::string& json, RangeRng& rng) {
  auto r = script(json, rng);
  EXPECT_TRUE(r.ok()) << r.error();
  std::vector<std::string> out;
  if (r) {
    for (const auto& c : *r) out.push_back(c.action);
  }
  return out;
}

TEST(Scripts, Shapes) {
  RangeRng rng(1);
  EXPECT_EQ(script_actions(R"({"action":"a"})", rng), Actions{"a"});
  // Nested arrays are flattened in reading order.
  EXPECT_EQ(script_actions(R"([{"action":"a"},[{"action":"b"},{"action":"c"}]])", rng), (Actions{"a", "b", "c"}));
  // An empty choice yields no commands and no error, and in the next case it does not stop the
  // entry after it.
  EXPECT_EQ(script_actions(R"({"choose":[]})", rng), Actions{});
  EXPECT_EQ(script_actions(R"([{"choose":[]},{"action":"x"}])", rng), Actions{"x"});
  // The only entry with weight is chosen; its "weight" key is ignored as a command key.
  EXPECT_EQ(script_actions(R"({"choose":[{"weight":0,"action":"no"},{"weight":2,"action":"yes"}],"other":1})", rng),
            Actions{"yes"});
  // A chosen array runs all its commands.
  EXPECT_EQ(script_actions(R"({"choose":[{"weight":0,"action":"no"},[{"action":"p"},{"action":"q"}]]})", rng),
            (Actions{"p", "q"}));
}

TEST(Scripts, WeightsNearTheFloatLimitAreStillDrawn) {
  // Their total overflows a 32-bit float; the choice sums in 64 bits.
  RangeRng rng(5);
  int b = 0;
  for (int i = 0; i < 400; ++i) {
    auto r = expand_script(
        nlohmann::json::parse(R"({"choose":[{"weight":3e38,"action":"a"},{"weight":3e38,"action":"b"}]})"), rng);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    b += (*r)[0].action == "b";
  }
  // Equal weights give about 200 of 400, with a standard deviation of 10, so these bounds catch a
  // one-sided choice without being sensitive to the seed.
  EXPECT_GT(b, 100);
  EXPECT_LT(b, 300);
}

TEST(Scripts, Errors) {
  RangeRng rng(2);
  struct Case {
    std::string json;
    std::string error;
  };
  // With weights 0 and -2 nothing can be chosen, which is an error, unlike an empty list. A single
  // 1e39 is already beyond a 32-bit float, whereas the two 3e38 weights above each fit. In the
  // last row the inner choice is the only entry, so it is reached and its shape is checked.
  const Case cases[] = {
      {R"({"choose":{"action":"a"}})", "script 'choose' must be an array"},
      {R"({"choose":"a"})", "script 'choose' must be an array"},
      {R"({"choose":[{"weight":0,"action":"a"},{"weight":-2,"action":"b"}]})", "All weights are zero in distribution"},
      {R"({"choose":[{"weight":1e39,"action":"a"}]})", "script weights are too large (their total is not finite)"},
      {R"([{"action":"a"},{"name":"b"}])", "missing field `action`"},
      {R"({"action":"play","volume":"0.5"})", "invalid type: string \"0.5\", expected f32"},
      {R"(42)", "invalid type: integer `42`, expected struct Command"},
      {R"({"choose":[{"choose":{}}]})", "script 'choose' must be an array"},
  };
  for (const auto& c : cases) {
    auto r = script(c.json, rng);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// The generator is shared by reference, so each draw continues the sequence. It stops at the first
// failure to avoid thousands of identical messages.
std::map<std::string, int> draw_counts(const std::string& json, int draws, RangeRng& rng) {
  std::map<std::string, int> counts;
  for (int i = 0; i < draws; ++i) {
    auto r = script(json, rng);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r) break;
    for (const auto& c : *r) ++counts[c.action];
  }
  return counts;
}

TEST(Scripts, WeightedChoices) {
  RangeRng rng(12345);
  // The tolerance n / 20 is 400 draws. An even split centres on 4000 and weights of 3 to 1 on
  // 6000, both with a standard deviation below 50.
  const int n = 8000;
  auto even = draw_counts(R"({"choose":[{"action":"a"},{"action":"b"}]})", n, rng);
  EXPECT_NEAR(even["a"], n / 2, n / 20);
  EXPECT_EQ(even["a"] + even["b"], n);
  auto weighted = draw_counts(R"({"choose":[{"weight":3,"action":"a"},{"weight":1,"action":"b"}]})", n, rng);
  EXPECT_NEAR(weighted["a"], n * 3 / 4, n / 20);
  // A weight given as text, or an entry that is not an object, weighs 1.
  auto text_weight = draw_counts(R"({"choose":[{"weight":"9","action":"a"},[{"action":"b"}]]})", n, rng);
  // If the text "9" were taken as a number, "a" would come near 7200 instead of 4000.
  EXPECT_NEAR(text_weight["a"], n / 2, n / 20);
  // Zero and negative weights are never chosen.
  auto zeros = draw_counts(
      R"({"choose":[{"weight":0,"action":"z"},{"weight":1,"action":"a"},{"weight":-1,"action":"n"}]})", 2000, rng);
  EXPECT_EQ(zeros["a"], 2000);
  // A chosen choice makes a second draw.
  auto nested =
      draw_counts(R"({"choose":[{"choose":[{"action":"x"},{"action":"y"}]},{"weight":0,"action":"z"}]})", 4000, rng);
  EXPECT_NEAR(nested["x"], 2000, 200);
  EXPECT_EQ(nested["x"] + nested["y"], 4000);
}

TEST(Scripts, SameSeedSameChoices) {
  RangeRng a(99), b(99);
  const std::string json = R"([{"choose":[{"action":"a"},{"action":"b"},{"action":"c"}]},
                               {"choose":[{"weight":0.5,"action":"d"},{"weight":0.25,"action":"e"}]}])";
  // Each side uses its own generator, so the order in which the two arguments are evaluated does
  // not matter. The generators are kept across all 50 rounds, so one extra draw on either side
  // would put them out of step.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(script_actions(json, a), script_actions(json, b));
}

}  // namespace
}  // namespace velmora
