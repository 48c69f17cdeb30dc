#pragma once
// The state of audio loading: the load slots and counters, the decode cache,
// the last load times, the yt-dlp settings, the default load time-out and the
// VWAV debug switch; and the context that loading code runs in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/async_semaphore.hpp"
#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "base/memory_budget.hpp"
#include "base/runtime_services.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/decode_cache.hpp"
#include "engine/loading/ytdlp_settings.hpp"

namespace velmora {

struct LoadingState {
  LoadingState(std::uint64_t load_threads, std::chrono::nanoseconds timeout, std::uint64_t cache_bytes)
      : load_slots(std::max<std::uint64_t>(load_threads, 1)),
        decode_cache(DecodeCache(static_cast<std::size_t>(std::max<std::uint64_t>(cache_bytes, 1)))),
        load_timeout(timeout) {}

  AsyncSemaphore load_slots;
  std::atomic<std::uint64_t> loads_active{0};
  std::atomic<std::uint64_t> loads_pending{0};
  RwCell<DecodeCache> decode_cache;
  RwCell<std::deque<float>> load_times;  // at most kLoadTimes
  RwCell<YtdlpSettings> ytdlp;
  RwCell<bool> vwav_debug{false};
  // Decoded and prepared audio held by requests and tracks.
  MemoryBudget memory_budget;
  const std::chrono::nanoseconds load_timeout;

  static constexpr std::size_t kLoadTimes = 64;
};

// What loading code reaches: its own state, the loaded banks, the log and
// the runtime. The members refer to the engine's parts, which outlive it.
struct LoadContext {
  LogSink& log;
  RuntimeServices& services;
  LoadingState& loading;
  BankList& banks;
};

// A context that keeps the engine alive (an aliasing pointer into it), for
// tasks that outlive their request.
using LoadContextHandle = std::shared_ptr<LoadContext>;

}  // namespace velmora
