#pragma once
// The VBANK sound-bank archive: its index read into a `Bank`, and one sound's
// data read and deciphered.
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
  std::string path;                                   // as given to load or reload
  std::optional<std::string> key;                     // version 2 only; never logged
  std::unordered_map<std::string, BankEntry> sounds;  // by lower-cased id
  std::uint32_t num_sounds = 0;                       // the header's count
};

// Debug-line writer (the engine's debug log); may be empty.
using BankLogFn = std::function<void(std::string_view)>;
inline void put_bank_log(const BankLogFn& log, const std::string& line) {
  if (log) log(line);
}

inline constexpr const char* kBankKeyEnv = "VELMORA_BANK_KEY";

Result<Bank> parse_bank(const std::string& path, const BankLogFn& log = {});

// Reads one sound's data from the bank file and deciphers it.
Result<std::vector<std::uint8_t>> read_bank_sound(const Bank& bank, const BankEntry& entry);
// Exclusive or with the key's bytes, repeated; an empty key changes nothing.
void apply_bank_key(std::span<std::uint8_t> data, std::string_view key);

}  // namespace velmora
