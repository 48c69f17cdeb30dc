/*
 * Builds bank images in memory and provides the fixtures that write them to disk, so that several
 * test sources can share them. make_bank turns SoundSpec values into bytes, BankTest::write stores
 * them under a temporary directory and returns the path, and capture() collects log lines in the
 * fixture. The free functions are inline because the header may be included by more than one
 * source file.
 */
#pragma once
// Bank images and fixtures shared by the bank tests.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "engine/loading/bank_archive.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/bank_replies.hpp"
#include "engine/loading/decode.hpp"

namespace velmora::bank_testing {

using velmora::test::TempDir;
using velmora::testing::read_bytes;
using velmora::testing::write_bytes;

struct SoundSpec {
  std::string id;
  std::uint8_t code = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t extra32 = 0;
  std::uint16_t extra16 = 0;
};

// Writes the lowest byte first, so put(b, 258, 4) gives 02 01 00 00; width may be at most 8.
inline void put(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bank image: header, the sounds' data (enciphered with key when given),
// then the index.
inline std::vector<std::uint8_t> make_bank(const std::vector<SoundSpec>& sounds, std::uint32_t version = 1,
                                           const std::string& key = "") {
  std::vector<std::uint8_t> b = {'V', 'B', 'A', 'N', 'K'};
  put(b, version, 4);
  put(b, sounds.size(), 4);
  put(b, 0, 8);  // index offset, patched below
  std::vector<std::uint64_t> offsets;
  for (const auto& s : sounds) {
    offsets.push_back(b.size());
    std::vector<std::uint8_t> d = s.data;
    // The key position is counted from the start of the sound, not of the file, and an empty key
    // leaves the data unchanged.
    for (std::size_t i = 0; i < d.size() && !key.empty(); ++i) d[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
    b.insert(b.end(), d.begin(), d.end());
  }
  const std::uint64_t index = b.size();
  // Position 13 follows 5 magic bytes, 4 for the version and 4 for the count. Patching waits until
  // the data is in place, since its size decides where the index starts.
  for (int i = 0; i < 8; ++i) b[13 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (std::size_t k = 0; k < sounds.size(); ++k) {
    const auto& s = sounds[k];
    put(b, s.id.size(), 4);
    b.insert(b.end(), s.id.begin(), s.id.end());
    b.push_back(s.code);
    put(b, offsets[k], 8);
    put(b, s.data.size(), 8);
    put(b, s.extra32, 4);
    put(b, s.extra16, 2);
  }
  return b;
}

inline std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Restores the variable's earlier value, or its absence, when the fixture is destroyed, even after
// a failed assertion.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class BankTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::vector<std::uint8_t>& b) {
    const std::string p = (dir / name).string();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    write_bytes(p, b);
    return p;
  }
  BankLogFn capture() {
    // The lambda refers to the fixture, so it must not outlive the test.
    return [this](std::string_view l) { log.emplace_back(l); };
  }
  TempDir dir;
  std::vector<std::string> log;
  EnvGuard key_guard{kBankKeyEnv};
};

class BankDirTest : public BankTest {
 protected:
  void SetUp() override {
    good1 = write("tree/a.VBANK", make_bank({{"a", 1, bytes("a")}}));
    write("tree/c.vbank.bak", make_bank({{"c", 1, bytes("c")}}));
    write("tree/.vbank", make_bank({{"d", 1, bytes("d")}}));
    good2 = write("tree/sub/b.vbank", make_bank({{"b", 1, bytes("b")}, {"b2", 1, bytes("b")}}));
    // The six bytes pass the magic check but end inside the version, giving a file that is found
    // and then fails to load.
    broken = write("tree/sub/deeper/broken.vbank", bytes("VBANK\x09"));
    root = (dir / "tree").string();
  }
  std::string root, good1, good2, broken;
};

}  // namespace velmora::bank_testing
