#pragma once
// The blocking body of every audio load: the decode cache first, then one
// branch by the form of the source text (bank sound, web video, HTTP(S)
// download, local file), then the insert of what was decoded. Runs on the
// blocking pool, never on an event loop.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/decode_cache.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/loading/http_fetch.hpp"
#include "engine/loading/loading_state.hpp"

namespace velmora {

struct LoadRequest {
  std::string source;
  std::shared_ptr<BankList> banks;             // may be null: no bank is loaded
  std::shared_ptr<RwCell<DecodeCache>> cache;  // required
  bool pin = false;
  YtdlpSettings ytdlp;
  // Debug log cells; when either is null nothing is logged.
  SharedCell<bool> debug_enabled;
  SharedCell<std::optional<LogTarget>> debug_path;
  bool vwav_debug = false;
  // Raised when the requester stopped waiting: no further yt-dlp attempt.
  std::shared_ptr<const std::atomic<bool>> abandoned;
  HttpLimits http;
  // What a decoded clip is charged to; none: nothing is charged.
  std::optional<MemoryBudget> memory;
};

// Builds a request over the engine's own cells (shared with the engine).
LoadRequest make_load_request(const LoadContextHandle& engine, std::string source, bool pin, YtdlpSettings settings);

// The clip as the decode cache holds it: one buffer shared by every caller.
Result<SharedAudio> load_audio_blocking(const LoadRequest& req);

// The bank branch: resolves "bank://..." against the loaded banks, reads and
// decodes the sound, inserts it under the source text. Holds the bank
// list's read lock throughout (lock order: bank list, then cache).
Result<SharedAudio> load_audio_from_bank(const LoadRequest& req);

// The bank and sound id that a "bank://" reference names, by its explicit
// form (full bank path ':' id) or its path form (bank stem '/' id).
struct BankSoundRef {
  const Bank* bank = nullptr;
  std::string sound_id;
};
std::optional<BankSoundRef> resolve_bank_sound(const std::vector<Bank>& banks, std::string_view remainder);

// The cache file name of an HTTP(S) address: key '.' extension ("bin" when
// the address has none).
std::string http_download_name(const std::string& url);

}  // namespace velmora
