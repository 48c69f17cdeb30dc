// docs/client.md against the client's subcommand table: one row per
// subcommand, in table order, with its hidden aliases and about text, and the
// request action it sends named in every row.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin/velmora_cli/subcommands.hpp"

namespace velmora::cli {
namespace {

// Cross-checks the Markdown subcommand table against the compiled kSubcommands array. The document
// is parsed into trimmed text cells, the array's values are rendered in the same Markdown form,
// and the test compares the two by index, so a reordered row fails as surely as a missing one.
struct DocRow {
  std::string name, aliases, about, action;
};

std::vector<DocRow> subcommand_rows() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/docs/client.md");
  std::vector<DocRow> out;
  bool in_table = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| subcommand |", 0) == 0) {
      in_table = true;
      continue;
    }
    // Rows count only after the header has been seen, and a backtick must open the first cell,
    // which skips the dashed separator row.
    if (!in_table || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Starting at 1 steps over the leading bar; text after the last bar is dropped, so a cell
    // cannot itself contain a bar.
    std::size_t from = 1;
    while (true) {
      const std::size_t bar = line.find('|', from);
      if (bar == std::string::npos) break;
      std::string c = line.substr(from, bar - from);
      const auto b = c.find_first_not_of(' '), e = c.find_last_not_of(' ');
      cells.push_back(b == std::string::npos ? "" : c.substr(b, e - b + 1));
      from = bar + 1;
    }
    if (cells.size() < 5) continue;
    out.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return out;
}

// Turns "a|b" into "`a`, `b`"; an empty list gives an empty string, matching a blank cell.
std::string ticked_list(std::string_view bar_separated) {
  std::string out;
  while (!bar_separated.empty()) {
    const auto bar = bar_separated.find('|');
    out += (out.empty() ? "`" : ", `") + std::string(bar_separated.substr(0, bar)) + "`";
    if (bar == std::string_view::npos) break;
    bar_separated.remove_prefix(bar + 1);
  }
  return out;
}

TEST(ClientManual, EverySubcommandHasItsRowInTableOrder) {
  const auto rows = subcommand_rows();
  // Must be fatal, since the loop indexes rows up to kSubcommandCount.
  ASSERT_EQ(rows.size(), kSubcommandCount) << "docs/client.md: one row per subcommand";
  for (std::size_t i = 0; i < kSubcommandCount; ++i) {
    const SubcommandInfo& info = kSubcommands[i];
    SCOPED_TRACE(std::string(info.name));
    EXPECT_EQ(rows[i].name, "`" + std::string(info.name) + "`");
    EXPECT_EQ(rows[i].aliases, ticked_list(info.aliases));
    EXPECT_EQ(rows[i].about, std::string(info.about));
    EXPECT_FALSE(rows[i].action.empty()) << "the request the subcommand sends";
  }
}

}  // namespace
}  // namespace velmora::cli
