#pragma once
// VBANK sound-bank archives and the engine's list of loaded banks.
//
// File layout (little-endian): "VBANK", u32 version (1 plain, 2 enciphered),
// u32 sound count, u64 index offset; then per sound: u32 id length, the id
// (UTF-8), u8 format code, u64 data offset, u64 data length, u32 and u16
// values kept but not interpreted. A version-2 bank's sound data are
// combined byte by byte with the key (exclusive or, key repeated).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cell.hpp"
#include "base/result.hpp"

namespace velmora {

enum class AudioFormat { Wav, Ogg, Mp3, Flac, Opus, VwavOpus };

// Codes 2..6 name the compressed formats; every other code is Wav.
AudioFormat audio_format_from_code(std::uint8_t code);
const char* audio_format_name(AudioFormat f);

struct BankEntry {
  std::string id;  // lower-cased
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t extra_u32 = 0;
  std::uint16_t extra_u16 = 0;
  AudioFormat format = AudioFormat::Wav;
};

struct Bank {
  std::string path;                // as given to load or reload
  std::optional<std::string> key;  // version 2 only; never logged
  std::unordered_map<std::string, BankEntry> sounds;  // by lower-cased id
  std::uint32_t num_sounds = 0;    // the header's count
};

// The engine's loaded banks, in load order, under one reader-writer lock.
using BankList = RwCell<std::vector<Bank>>;

// Debug-line writer (the engine's debug log); may be empty.
using BankLogFn = std::function<void(std::string_view)>;

inline constexpr const char* kBankKeyEnv = "VELMORA_BANK_KEY";

Result<Bank> parse_bank(const std::string& path, const BankLogFn& log = {});

// Reads one sound's data from the bank file and deciphers it.
Result<std::vector<std::uint8_t>> read_bank_sound(const Bank& bank, const BankEntry& entry);
// Exclusive or with the key's bytes, repeated; an empty key changes nothing.
void apply_bank_key(std::span<std::uint8_t> data, std::string_view key);

Result<Unit> load_bank(BankList& banks, const std::string& path, bool announce, const BankLogFn& log = {});
Result<std::uint32_t> reload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
Result<std::size_t> unload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});

struct BankDirLoadResult {
  std::vector<std::string> failures;
  std::size_t loaded = 0;
  std::size_t found = 0;
};
Result<BankDirLoadResult> load_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log = {});
Result<std::size_t> reload_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log = {});

// Appends the .vbank files found below dir, depth first in directory order;
// a directory met twice (through links) is searched once.
Result<Unit> find_bank_files(const std::string& dir, std::vector<std::string>& out);
bool same_bank_path(const std::string& a, const std::string& b);
std::size_t remove_loaded_bank(BankList& banks, const std::string& path);

// Unicode lower case of UTF-8 text; invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view s);
// True when path names an existing directory (links followed).
bool is_existing_directory(const std::string& path);

// Replies of the bank actions.
std::string cmd_list_banks(const BankList& banks);
std::string cmd_dump_bank_paths(const BankList& banks, const std::string& path);
std::string reply_load_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
std::string reply_reload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});
std::string reply_unload_bank(BankList& banks, const std::string& path, const BankLogFn& log = {});

}  // namespace velmora
