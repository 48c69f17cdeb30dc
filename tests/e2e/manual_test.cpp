// The manual in docs/ against the engine it describes: every action of the
// action list, every effect kind and parameter of the kind tables and every
// request field the engine reads has its entry, aliases are documented
// beside the action whose handler they share, effect defaults match the
// parameter table, and every example request in the manual, run against a
// real engine in a working directory holding the manual's example files,
// gets a reply that is not an error.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/app/action_registry.hpp"
#include "engine/effects/effect_kinds.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "engine/protocol/action_names.hpp"
#include "engine/protocol/command.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Both paths are fixed at compile time from a macro, but the pages and sources under them are read
// at run time, so the test binary works only while that source tree is still in place.
const fs::path kSource = VELMORA_SOURCE_DIR;
const fs::path kDocs = kSource / "docs";

std::string doc_text(const std::string& name) { return read_file(kDocs / name); }

// Splits at '\n' and keeps empty lines, so index + 1 is a line's number in the page. A text that
// ends in a newline yields one more, empty, line: "a\n" gives "a" and "". An empty text gives one
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A fenced code block: its info text (after the opening fence) and lines.
struct Block {
  std::string doc;
  std::size_t line = 0;  // 1-based line of the opening fence
  std::string info;
  std::vector<std::string> lines;
};

// Fences toggle: a line starting with three backticks opens a block if none is open and otherwise
// closes the open one, whatever follows the backticks. Only fences at the very start of a line
// count. A block still open at the end of the page is reported and left out of the result.
std::vector<Block> code_blocks(const std::string& doc) {
  std::vector<Block> out;
  const auto lines = lines_of(doc_text(doc));
  std::optional<Block> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("```", 0) == 0) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open = Block{doc, i + 1, l.substr(3), {}};
      }
      continue;
    }
    if (open) open->lines.push_back(l);
  }
  EXPECT_FALSE(open.has_value()) << doc << ": a code block is not closed";
  return out;
}

// The path a file block is written to (`file=PATH` in its info text).
std::optional<std::string> block_file(const Block& b) {
  // The path must stand at the start of the info text or after white space and runs to the next
  // white space. "json file=cfg/a.json" gives "cfg/a.json", while "profile=x" gives nothing.
  static const std::regex rx(R"((?:^|\s)file=(\S+))");
  std::smatch m;
  if (std::regex_search(b.info, m, rx)) return m[1].str();
  return std::nullopt;
}

// A request block: every non-blank line is a JSON request object.
bool is_request_block(const Block& b) {
  // A file block is written to disk by write_example_files and not sent, even when its contents
  // look like requests.
  if (block_file(b)) return false;
  bool any = false;
  for (const auto& l : b.lines) {
    if (l.empty()) continue;
    // The test is on the literal prefix, so one line that spaces its brace differently or puts
    // another key first takes the whole block out of the examples. Whether the line parses is left
    // to action_of.
    if (l.rfind("{\"action\"", 0) != 0) return false;
    any = true;
  }
  // A block with nothing but empty lines is no request block.
  return any;
}

std::vector<Block> request_blocks() {
  std::vector<Block> out;
  for (const auto& entry : fs::directory_iterator(kDocs)) {
    if (entry.path().extension() != ".md") continue;
    for (auto& b : code_blocks(entry.path().filename().string()))
      if (is_request_block(b)) out.push_back(std::move(b));
  }
  // Directory order is unspecified. Sorting by page and then by line makes the examples run in the
  // same order everywhere and in the order a reader meets them.
  std::sort(out.begin(), out.end(),
            [](const Block& a, const Block& b) { return a.doc != b.doc ? a.doc < b.doc : a.line < b.line; });
  return out;
}

std::string action_of(const std::string& line) {
  // Parsing runs without exceptions, so malformed text comes back as a discarded value. That, a
  // non-object and a missing or non-string action all give "", which the example run treats as a
  // failure.
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("action") || !v["action"].is_string()) return "";
  return v["action"].get<std::string>();
}

// One `### `name` · aliases `a`, `b`` entry and the text up to the next heading.
struct Entry {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> body;
};

// Takes just names of lower-case letters, digits and underscores that fill their backticks. A
// quoted phrase, path or JSON snippet in the same text is passed over.
std::vector<std::string> backticked(const std::string& text) {
  static const std::regex rx("`([a-z0-9_]+)`");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), rx), end; it != end; ++it) out.push_back((*it)[1].str());
  return out;
}

// The entries of a document; `preamble` gets the lines before the first.
std::vector<Entry> entries_of(const std::string& doc, std::vector<std::string>* preamble = nullptr) {
  // An entry heading holds one backticked name right after the hashes. The second group keeps the
  // rest of the line, from which the aliases are taken.
  static const std::regex heading("^### `([a-z0-9_]+)`(.*)$");
  std::vector<Entry> out;
  for (const auto& l : lines_of(doc_text(doc))) {
    std::smatch m;
    if (std::regex_match(l, m, heading)) {
      Entry e;
      e.name = m[1].str();
      const std::string rest = m[2].str();
      // Backticked names after the entry's own count as aliases only if the word "aliases" is in
      // the heading.
      if (rest.find("aliases") != std::string::npos) e.aliases = backticked(rest);
      out.push_back(std::move(e));
    } else if (l.rfind("## ", 0) == 0 && !out.empty()) {
      out.back().body.push_back(l);  // a section heading ends nothing; kept for context
    } else if (!out.empty()) {
      out.back().body.push_back(l);
    } else if (preamble) {
      preamble->push_back(l);
    }
  }
  return out;
}

// Table rows whose first cell names keys: the keys and the row's cells.
struct Row {
  std::vector<std::string> keys;
  std::vector<std::string> cells;
};

// Only lines that start with a bar, a space and a backtick count as rows, which skips header and
// separator lines. The row "| `a`, `b` | text | 0.5 |" gives keys a and b, and three cells with
// the third being "0.5". Every bar splits, so a cell cannot hold one.
std::vector<Row> table_rows(const std::vector<std::string>& lines) {
  std::vector<Row> out;
  for (const auto& l : lines) {
    if (l.rfind("| `", 0) != 0) continue;
    Row r;
    std::size_t from = 1;
    while (from < l.size()) {
      const std::size_t bar = l.find('|', from);
      if (bar == std::string::npos) break;
      std::string cell = l.substr(from, bar - from);
      const auto b = cell.find_first_not_of(' ');
      const auto e = cell.find_last_not_of(' ');
      // A blank cell is kept as an empty string so that later cells stay at their column index,
      // which the default check relies on.
      r.cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      from = bar + 1;
    }
    if (r.cells.empty()) continue;
    r.keys = backticked(r.cells[0]);
    out.push_back(std::move(r));
  }
  return out;
}

// The Command fields the engine reads: member accesses through the names a
// handler gives its command, and the parameter table's member pointers. The
// generic per-field code (the record itself, its readers and writer) is left
// out: it touches every field.
std::set<std::string> fields_read_by_engine() {
  // The first key is left out of the scan, so reading it in the engine does not call for a table
  // entry.
  std::set<std::string> keys(kCommandFieldKeys.begin() + 1, kCommandFieldKeys.end());
  // This is a match on text, not on types: a short name such as `c` may be something else in some
  // file, so a match counts only if it is also a Command key. A handler that names its command
  // differently, or reaches it through a pointer's arrow, is not seen until its name is added
  // here.
  static const std::regex rx(R"((?:\b(?:cmd|command|c|a\.cmd|args\.cmd)\.|&Command::)([a-z_0-9]+)\b)");
  std::set<std::string> read;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "src" / "engine")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string rel = entry.path().lexically_relative(kSource / "src" / "engine").generic_string();
    if (rel.rfind("protocol/command", 0) == 0) continue;
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), rx), end; it != end; ++it)
      if (keys.count((*it)[1].str())) read.insert((*it)[1].str());
  }
  return read;
}

// Compares three views of the actions: the headings of actions.md, the engine's name list and the
// handlers in the registry. Most checks are non-fatal, so one run reports every name that is out
// of step.
TEST(Manual, EveryActionOfTheListHasItsEntryWithAliasesBesideIt) {
  const auto entries = entries_of("actions.md");
  const ActionRegistry& registry = engine_actions();
  std::map<std::string, std::string> entry_of;  // documented name -> its entry's name
  // Each documented name, alias or not, maps to the name of its entry. emplace keeps the first
  // owner of a name and reports false for a second, which is how a double entry shows up.
  for (const auto& e : entries) {
    EXPECT_TRUE(entry_of.emplace(e.name, e.name).second) << "'" << e.name << "' documented twice";
    for (const auto& a : e.aliases) EXPECT_TRUE(entry_of.emplace(a, e.name).second) << "'" << a << "' documented twice";
  }
  std::set<std::string> listed(std::begin(kActionNameList), std::end(kActionNameList));
  for (const auto& name : listed) EXPECT_TRUE(entry_of.count(name)) << "action '" << name << "' has no entry";
  for (const auto& [name, entry] : entry_of)
    EXPECT_TRUE(listed.count(name)) << "docs/actions.md documents '" << name << "', which is no action";
  // Once both loops above pass, the map holds exactly the distinct listed names, so this also
  // fails if the list repeats a name.
  EXPECT_EQ(entry_of.size(), kActionNameCount);

  // Two names are one entry exactly when they share a handler.
  for (const auto& a : listed) {
    for (const auto& b : listed) {
      // Takes each unordered pair once. Undocumented names are skipped because they were reported
      // above, and because operator[] below would insert an empty entry for them and make two such
      // names look like aliases.
      if (a >= b || !entry_of.count(a) || !entry_of.count(b)) continue;
      const RegisteredAction* ra = registry.find(a);
      const RegisteredAction* rb = registry.find(b);
      ASSERT_NE(ra, nullptr) << a;
      ASSERT_NE(rb, nullptr) << b;
      // The equality works both ways: names sharing a handler must share an entry, and names
      // sharing an entry must share a handler.
      EXPECT_EQ(ra->handler == rb->handler, entry_of[a] == entry_of[b])
          << "'" << a << "' and '" << b << "': aliases share a handler and an entry";
    }
  }

  // Each entry shows its action in an example.
  std::set<std::string> exemplified;
  // Only examples in actions.md itself count here; a request shown on another page does not stand
  // in for one beside the entry.
  for (const auto& b : request_blocks())
    if (b.doc == "actions.md")
      for (const auto& l : b.lines)
        if (!l.empty()) exemplified.insert(action_of(l));
  for (const auto& e : entries) {
    // One example under any of the entry's names is enough, since the pair check ties those names
    // to one handler.
    bool shown = exemplified.count(e.name) > 0;
    for (const auto& a : e.aliases) shown = shown || exemplified.count(a) > 0;
    EXPECT_TRUE(shown) << "'" << e.name << "' has no example request";
  }
}

TEST(Manual, EveryRequestFieldTheEngineReadsHasATableEntry) {
  std::set<std::string> documented;
  for (const char* doc : {"actions.md", "effects.md"})
    for (const auto& r : table_rows(lines_of(doc_text(doc)))) documented.insert(r.keys.begin(), r.keys.end());
  const std::set<std::string> read = fields_read_by_engine();
  // An empty scan would let the loop below pass without checking anything, for instance after a
  // source directory moved or handlers renamed their command.
  ASSERT_GT(read.size(), 100u) << "the source scan found too few field reads to be working";
  for (const auto& key : read) EXPECT_TRUE(documented.count(key)) << "field '" << key << "' has no table entry";
  // The reverse check uses the full key list, including the first key that the scan leaves out,
  // because the tables may well document it.
  std::set<std::string> keys(kCommandFieldKeys.begin(), kCommandFieldKeys.end());
  for (const auto& key : documented)
    EXPECT_TRUE(keys.count(key) || key == "delay") << "docs name a field '" << key << "' that Command lacks";
}

// concepts.md's table of the array form: rows `| FIRST-LAST | `a`, `b`, ... |`
// that must give every Command field at its position, in record order.
TEST(Manual, TheArrayFormListsEveryFieldAtItsPosition) {
  std::vector<std::string> section;
  bool inside = false;
  for (const auto& l : lines_of(doc_text("concepts.md"))) {
    // Every line starting with '#' switches the state, so the section ends at the next heading of
    // whatever level.
    if (l.rfind("#", 0) == 0) inside = l == "### The array form";
    if (inside) section.push_back(l);
  }
  ASSERT_FALSE(section.empty()) << "concepts.md has no section 'The array form'";
  // Rows give an inclusive range of zero-based positions and then the backticked field names.
  static const std::regex row(R"(^\| (\d+)-(\d+) \| (.*) \|$)");
  std::vector<std::string> listed;
  std::string text;
  for (const auto& l : section) {
    text += l + "\n";
    std::smatch m;
    if (!std::regex_match(l, m, row)) continue;
    const auto names = backticked(m[3].str());
    // The names listed so far fix where a row must start and end. After a first row 0-9 with ten
    // names, the next must start at 10; if it holds ten names it must end at 19, as 19 + 1 = 10 +
    // 10.
    EXPECT_EQ(std::stoul(m[1].str()), listed.size()) << l;
    EXPECT_EQ(std::stoul(m[2].str()) + 1, listed.size() + names.size()) << l;
    listed.insert(listed.end(), names.begin(), names.end());
  }
  const std::vector<std::string> keys(kCommandFieldKeys.begin(), kCommandFieldKeys.end());
  // Range checks alone would accept two swapped names; this compares the names and their order
  // with the record.
  EXPECT_EQ(listed, keys);
  // The section's prose quotes the field count twice, so adding a Command field means updating
  // those sentences as well as the table.
  const std::string count = std::to_string(kCommandFieldCount);
  EXPECT_NE(text.find("more than " + count + " elements"), std::string::npos) << "the element limit";
  EXPECT_NE(text.find("struct Command with " + count), std::string::npos) << "the empty array's error";
}

// Reads the number a cell starts with and ignores what follows, so "0.5 s" gives 0.5. If nothing
// could be converted, strtof leaves `end` at the start of the text and the result is empty.
std::optional<float> leading_number(const std::string& cell) {
  char* end = nullptr;
  const float v = std::strtof(cell.c_str(), &end);
  if (end == cell.c_str()) return std::nullopt;
  return v;
}

// Checks effects.md in both directions: documented names must resolve to a kind, and every kind
// name and parameter in the engine's tables must be found on the page.
TEST(Manual, EveryEffectKindAndParameterHasItsEntryAndDefault) {
  std::vector<std::string> preamble;
  const auto entries = entries_of("effects.md", &preamble);
  std::map<std::string, const Entry*> by_name;
  for (const auto& e : entries) {
    // The map points into `entries`, which must not be changed or moved while it is in use.
    by_name[e.name] = &e;
    const auto kind = find_effect_kind(e.name);
    ASSERT_TRUE(kind.has_value()) << "effects.md documents '" << e.name << "', which is no effect kind";
    for (const auto& a : e.aliases) {
      by_name[a] = &e;
      EXPECT_EQ(find_effect_kind(a), kind) << "'" << a << "' is documented as an alias of '" << e.name << "'";
    }
  }
  for (const auto& n : kEffectKindNames) EXPECT_TRUE(by_name.count(std::string(n.name))) << "kind '" << n.name << "'";

  // Finds the entry through the kind instead of the name, so it does not matter which of a kind's
  // names the heading leads with.
  auto entry_of_kind = [&](EffectKind k) -> const Entry* {
    for (const auto& e : entries)
      if (find_effect_kind(e.name) == k) return &e;
    return nullptr;
  };
  for (const auto& p : kEffectParams) {
    // A parameter with no kind belongs to all of them and is looked up in the tables before the
    // first entry; one with a kind must have its row inside that kind's own entry.
    const std::vector<std::string>* lines = &preamble;
    if (p.kind) {
      const Entry* e = entry_of_kind(*p.kind);
      ASSERT_NE(e, nullptr);
      lines = &e->body;
    }
    bool found = false;
    for (const auto& r : table_rows(*lines)) {
      // A row may name several keys that share one default. The search goes on after a match, so
      // every row that names the field has to agree with the engine.
      if (std::find(r.keys.begin(), r.keys.end(), std::string(p.field)) == r.keys.end()) continue;
      found = true;
      ASSERT_GE(r.cells.size(), 3u);
      // The third column is the default by convention of these tables; its cell must begin with
      // the number.
      const auto def = leading_number(r.cells[2]);
      ASSERT_TRUE(def.has_value()) << p.field << ": default cell '" << r.cells[2] << "'";
      // The tolerance is 0.0001 up to a default of 1 and grows with the value beyond that: 0.1 for
      // 1000. This leaves room for rounded decimals in the manual.
      EXPECT_NEAR(*def, p.def, 1e-4f * std::max(1.0f, std::fabs(p.def))) << "default of '" << p.field << "'";
    }
    EXPECT_TRUE(found) << "parameter '" << p.field << "' has no row"
                       << (p.kind ? " in its kind's entry" : " among the parameters every kind takes");
  }
}

// The anchor a heading gets: lower case, spaces as '-', punctuation but
// '-' and '_' left out.
std::string heading_slug(const std::string& heading) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum and std::tolower are undefined for
  // negative values, which UTF-8 bytes can be as plain char. In a heading "`a` · aliases `b`" the
  // dot's bytes vanish but both spaces around it stay, giving "a--aliases-b".
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_')
      out.push_back(static_cast<char>(std::tolower(c)));
    else if (c == ' ')
      out.push_back('-');
    else if (c >= 0x80)
      continue;  // the middle dot of an alias heading
  }
  return out;
}

TEST(Manual, EveryLinkBetweenThePagesReachesAHeading) {
  std::map<std::string, std::set<std::string>> slugs;
  std::vector<std::string> docs;
  for (const auto& entry : fs::directory_iterator(kDocs))
    if (entry.path().extension() == ".md") docs.push_back(entry.path().filename().string());
  // All headings are collected before a link is checked, since a page may link to one that comes
  // later in the directory order.
  for (const auto& d : docs)
    for (const auto& l : lines_of(doc_text(d)))
      if (l.rfind("#", 0) == 0) slugs[d].insert(heading_slug(l.substr(l.find_first_not_of('#') + 1)));
  // Matches links with an anchor, either on a named page or on the same page. Links without a '#'
  // or to outside addresses do not match and go unchecked.
  static const std::regex link(R"(\]\(([a-z]+\.md)?#([a-z0-9_-]+)\))");
  for (const auto& d : docs) {
    const std::string text = doc_text(d);
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      // A link without a page name points into the page it stands on.
      const std::string target = (*it)[1].matched ? (*it)[1].str() : d;
      ASSERT_TRUE(slugs.count(target)) << d << " links to " << target;
      EXPECT_TRUE(slugs[target].count((*it)[2].str())) << d << " links to " << target << "#" << (*it)[2];
    }
  }
}

// --- the examples, run against an engine ---------------------------------

// Actions that answer an error here by design, and whether they must.
enum class ByDesign { AlwaysError, MayError };
// An action missing from this map must succeed in every example. AlwaysError entries must answer
// an error, and MayError replies are accepted either way, except for "spotify" when playerctl is
// not found. A newly unsupported action needs an entry here.
const std::map<std::string, ByDesign>& by_design() {
  static const std::map<std::string, ByDesign> m = {
      // native speech and the screen reader: not on this platform
      {"speak_native", ByDesign::AlwaysError},
      {"speech_native", ByDesign::AlwaysError},
      {"speech_native_set", ByDesign::AlwaysError},
      {"speech_native_stop", ByDesign::AlwaysError},
      {"speech_native_kill", ByDesign::AlwaysError},
      {"nvda", ByDesign::AlwaysError},
      // VST3 hosting is compiled out
      {"vst3_params", ByDesign::AlwaysError},
      {"vst3_get", ByDesign::AlwaysError},
      {"vst3_set", ByDesign::AlwaysError},
      {"vst3_param", ByDesign::AlwaysError},
      // the media player needs playerctl
      {"spotify", ByDesign::MayError},
      // speech channels need a synthesiser program
      {"speak", ByDesign::MayError},
      {"speech", ByDesign::MayError},
      {"speech_stop", ByDesign::MayError},
      {"speak_stop", ByDesign::MayError},
      {"speech_clear", ByDesign::MayError},
      {"speech_kill", ByDesign::MayError},
      {"speak_kill", ByDesign::MayError},
  };
  return m;
}

// Tries each PATH directory in turn without starting a shell. Empty parts are skipped, so
// "/usr/bin::/bin" probes two places, and an unset PATH means not found.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t from = 0;
  while (from <= p.size()) {
    const std::size_t colon = p.find(':', from);
    const std::string dir = p.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return false;
}

// Writes the lowest byte first whatever the host's byte order: 1 becomes 01 00 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A version-1 VBANK of one WAV sound, laid out as docs/files.md describes.
std::string vbank_with(const std::string& id, const std::string& wav) {
  std::string out = "VBANK";
  put_u32(out, 1);
  put_u32(out, 1);
  // The sound's bytes begin right after the fixed header: 5 for the magic, two 4-byte numbers and
  // the 8-byte index offset, 21 in all. For a WAV of 1000 bytes the index then starts at 1021.
  // Changing the header means changing this sum.
  const std::uint64_t data_at = 5 + 4 + 4 + 8;
  put_u64(out, data_at + wav.size());
  out += wav;
  put_u32(out, static_cast<std::uint32_t>(id.size()));
  out += id;
  out.push_back('\0');  // format code: WAV
  // Offset and size locate the WAV from the start of the bank, not from the index.
  put_u64(out, data_at);
  put_u64(out, wav.size());
  put_u32(out, 0);
  out.push_back('\0');
  out.push_back('\0');
  return out;
}

// A one-track MIDI file: two quarter notes at 120 bpm.
std::string small_midi() {
  const unsigned char track[] = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 60, 100,  0x83, 0x60, 0x80, 60,
                                 0,    0x00, 0x90, 64,   100,  0x83, 0x60, 0x80, 64,   0,  0x00, 0xFF, 0x2F, 0x00};
  std::string out = "MThd";
  const unsigned char header[] = {0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
  // Lengths are passed explicitly because these arrays contain zero bytes, at which a plain
  // C-string append would stop.
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out += "MTrk";
  // The chunk length comes from the array itself, so the track can be edited freely. MIDI stores
  // it highest byte first, unlike put_u32: 29 bytes give 0, 0, 0, 29.
  const auto n = static_cast<std::uint32_t>(sizeof track);
  const unsigned char len[] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  out.append(reinterpret_cast<const char*>(len), 4);
  out.append(reinterpret_cast<const char*>(track), sizeof track);
  return out;
}

// The working directory the examples assume: the sounds, the file blocks of
// the manual and the binary files it describes.
void write_example_files(const TempDir& dir) {
  // Returns void because the fatal assertions inside need it; the first one to fail leaves the
  // remaining files unwritten.
  fs::create_directories(dir / "sounds");
  fs::create_directories(dir / "out");
  ASSERT_TRUE(write_wav(
      dir / "sounds/music.wav",
      [] {
        auto l = sine(220, 48000, 4.0, 0.3);
        std::vector<float> lr;
        for (float v : l) lr.insert(lr.end(), {v, v});
        return lr;
      }(),
      48000, 2));
  ASSERT_TRUE(write_wav(dir / "sounds/step.wav", sine(880, 48000, 0.15, 0.5), 48000, 1));
  ASSERT_TRUE(write_wav(dir / "sounds/voice.wav", sine(500, 48000, 1.5, 0.4), 48000, 1));
  ASSERT_TRUE(write_wav(dir / "sounds/impulse.wav", sine(3000, 48000, 0.05, 0.5), 48000, 1, 16));

  // Collects paths across all pages, so two blocks for one path are reported instead of the later
  // one silently replacing the earlier.
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(kDocs)) {
    if (entry.path().extension() != ".md") continue;
    for (const auto& b : code_blocks(entry.path().filename().string())) {
      const auto path = block_file(b);
      if (!path) continue;
      ASSERT_TRUE(written.insert(*path).second) << *path << " is given twice";
      std::string text;
      // The fences' line splitting removed the newlines; each is put back, so a written file ends
      // with one.
      for (const auto& l : b.lines) text += l + "\n";
      fs::create_directories((dir / *path).parent_path());
      dir.write(*path, text);
    }
  }
  ASSERT_FALSE(written.empty());

  fs::create_directories(dir / "banks");
  dir.write("banks/sfx.vbank", vbank_with("hit", read_file(dir / "sounds/step.wav")));
  fs::create_directories(dir / "midi");
  dir.write("midi/tune.mid", small_midi());
  const fs::path font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  ASSERT_TRUE(fs::exists(font)) << "the test SoundFont (timgm6mb-soundfont) is missing";
  fs::copy_file(font, dir / "midi/font.sf2");
  const std::string meta = R"({"loop_start":0,"loop_end":48000,"gain_db":-3.0,"tags":["door"]})";
  // Only the first four bytes look like Ogg; there is no audio in clip.vwav to decode, just a
  // payload beside readable metadata.
  const std::string payload = "OggS-not-decoded-by-vwav_info";
  const auto image = build_vwav_image(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), meta);
  fs::create_directories(dir / "vwav");
  dir.write("vwav/clip.vwav", std::string(image.begin(), image.end()));
}

// The example directory is built once for the suite, while each test gets its own engine process
// and connection. Files that one test writes therefore stay visible to the next, but tracks and
// settings held in the engine do not.
class ManualExamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("velmora-manual");
    write_example_files(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    EngineOptions o;
    // The examples use relative paths such as sounds/step.wav, which resolve against the engine's
    // working directory, so this must be set before the process is created.
    o.cwd = dir_->path();
    engine_ = std::make_unique<EngineProcess>(o);
    VELMORA_START_ENGINE(*engine_);
    auto c = LineClient::connect(*engine_);
    ASSERT_TRUE(c.has_value()) << engine_->describe();
    client_ = std::move(*c);
  }

  std::string request(const std::string& line) {
    // A lost connection or a 30 s timeout becomes a fixed text, so callers can compare strings.
    // That text does not begin with "Error", hence the separate check for it in the example run.
    auto r = client_.request(line, 30s);
    return r ? *r : std::string("<no reply>");
  }

  // Polls `list` until `ok` holds for its reply (at most `tries` x 20 ms).
  bool list_until(const std::function<bool(const std::string&)>& ok, int tries = 250) {
    for (int i = 0; i < tries; ++i) {
      // The last reply is kept so that a failure message can show what was still playing. The
      // default 250 tries sleep for up to 5 s in total, and the 50 used by reset for 1 s.
      last_list_ = request(R"({"action":"list"})");
      if (ok(last_list_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Nothing of the last example left, then the two looping tracks. A scene
  // stopped just after it started may still run its first state's commands,
  // so stopping is repeated until the list stays empty.
  void reset() {
    bool empty = false;
    for (int round = 0; round < 5 && !empty; ++round) {
      // The scene is stopped before the tracks, since a running scene could start new ones. Both
      // replies are ignored because there may be nothing to stop.
      request(R"({"action":"scene_stop"})");
      request(R"({"action":"stop","name":"*"})");
      empty = list_until([](const std::string& r) { return r == "No tracks"; }, 50);
    }
    ASSERT_TRUE(empty) << "tracks did not stop: " << last_list_;
    // Examples refer to tracks called "music" and "amb", so both names and their looping matter: a
    // track that ended by itself could be gone before a later line uses it.
    ASSERT_EQ(request(R"({"action":"loop","name":"music","file":"sounds/music.wav"})"), "OK: loop 'music' started");
    ASSERT_EQ(request(R"({"action":"loop","name":"amb","file":"sounds/music.wav","volume":0.3})"),
              "OK: loop 'amb' started");
    // Waits until both tracks are listed, so an example does not run ahead of their start.
    ASSERT_TRUE(list_until([](const std::string& r) {
      return r.find("music: ") != std::string::npos && r.find("amb: ") != std::string::npos;
    }));
  }

  static inline TempDir* dir_ = nullptr;
  // Members are destroyed in reverse order, so the client's connection goes before the engine
  // process it talks to.
  std::unique_ptr<EngineProcess> engine_;
  LineClient client_;
  std::string last_list_;
};

TEST_F(ManualExamples, EveryExampleRequestGetsAReplyThatIsNoError) {
  const auto blocks = request_blocks();
  // Without this, a change in how the manual writes its requests could leave nothing to run and
  // the test would still pass.
  ASSERT_GT(blocks.size(), 100u) << "the manual's request blocks were not found";
  const bool playerctl = on_path("playerctl");
  std::set<std::string> seen_by_design;
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.doc + ":" + std::to_string(b.line));
    // Tracks are reset per block, not per line, so lines within a block may build on each other
    // while blocks stay independent of their order.
    reset();
    // A fatal assertion in reset returns from reset alone; this check is what stops the test.
    if (HasFatalFailure()) return;
    for (const auto& line : b.lines) {
      if (line.empty()) continue;
      const std::string action = action_of(line);
      ASSERT_FALSE(action.empty()) << "not a request: " << line;
      const std::string reply = request(line);
      const bool error = reply.rfind("Error", 0) == 0;
      auto design = by_design().find(action);
      // An ordinary example must give a reply that starts with neither "Error" nor "Warning".
      if (design == by_design().end()) {
        EXPECT_FALSE(error) << line << "\n  -> " << reply;
        EXPECT_NE(reply.rfind("Warning", 0), 0u) << line << "\n  -> " << reply;
        EXPECT_NE(reply, "<no reply>") << line;
        continue;
      }
      seen_by_design.insert(action);
      const bool must = design->second == ByDesign::AlwaysError || (action == "spotify" && !playerctl);
      if (must) {
        EXPECT_TRUE(error) << line << " answers an error by design here, got: " << reply;
      }
    }
  }
  // The list names actions only, and the manual shows the ones that must fail.
  for (const auto& [name, how] : by_design()) {
    // Catches a renamed or removed action that is still excused in the map.
    EXPECT_TRUE(action_name_index(name).has_value()) << name;
    // An action excused as failing must really be shown by the manual, or the excuse would never
    // be tested.
    if (how == ByDesign::AlwaysError && name != "speech_native" && name != "vst3_param") {
      EXPECT_TRUE(seen_by_design.count(name)) << name << " (the aliases speech_native, vst3_param share an entry)";
    }
  }
}

// files.md's configuration file sits where the engine looks for it.
TEST_F(ManualExamples, TheConfigurationExampleIsRead) {
  const std::string status = request(R"({"action":"status"})");
  // The figure after the slash is expected from the manual's example configuration, so the two
  // have to be changed together.
  EXPECT_NE(status.find("/32.00MB"), std::string::npos) << status;
  EXPECT_EQ(engine_->stderr_text().find("config"), std::string::npos) << engine_->stderr_text();
}

TEST_F(ManualExamples, TheFilesTheEngineWritesAreWhereTheManualSays) {
  // Leaves the two loops playing, so the preset is saved from a mix that has tracks in it.
  reset();
  EXPECT_EQ(request(R"({"action":"save_preset","file":"out/saved_mix.json"})"),
            "OK: preset saved to 'out/saved_mix.json'");
  // What save_preset wrote reads back as a preset.
  EXPECT_EQ(request(R"({"action":"load_preset","file":"out/saved_mix.json"})"), "OK: preset applied");
  // The four entries are the WAV files write_example_files puts in sounds/; another one there
  // changes this count.
  EXPECT_EQ(request(R"({"action":"gain_manifest","file":"sounds/*.wav","to_file":"out/gain.json"})"),
            "OK: wrote 4 entries to gain manifest 'out/gain.json'");
  const auto manifest = nlohmann::json::parse(read_file(dir_->path() / "out/gain.json"));
  ASSERT_TRUE(manifest.is_array());
  for (const auto& e : manifest)
    for (const char* key : {"file", "gain_db", "peak_db", "rms_db", "lufs"}) EXPECT_TRUE(e.contains(key)) << key;
  EXPECT_EQ(request(R"({"action":"apply_gain_manifest","file":"out/gain.json"})").rfind("OK: applied", 0), 0u);
  const std::string rendered =
      request(R"({"action":"render","plays":[{"file":"sounds/step.wav"}],"to_file":"out/r16.wav","bit_depth":16})");
  EXPECT_EQ(rendered, "OK: rendered 1 track(s) to 'out/r16.wav' (sr=48000, bit_depth=16)");
  // The reply alone does not prove the file, so its header is read back. The source step.wav is
  // mono, yet the render has two channels.
  auto wav = read_wav(dir_->path() / "out/r16.wav");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->bits, 16);
  EXPECT_EQ(wav->sample_rate, 48000);
  // The bank of files.md's layout plays as bank://PATH:ID.
  EXPECT_EQ(request(R"({"action":"load_bank","file":"banks/sfx.vbank"})"), "OK: loaded bank 'banks/sfx.vbank'");
  EXPECT_EQ(request(R"({"action":"play","name":"from_bank","file":"bank://banks/sfx.vbank:hit"})"),
            "OK: play 'from_bank' started");
}

}  // namespace
}  // namespace velmora::test
