#pragma once
// What the render, the analysis commands and the gain manifest need of the
// engine: file resolution, loading and the blocking pool for the heavy work
// (mixing, measuring, file writing), so that the command task is never
// held by it. The engine's side is a small adapter over resolve_file_all,
// resolve_file and load_audio; tests use clips held in memory.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/loading/decoded_audio.hpp"

namespace velmora {

using ClipHandle = std::shared_ptr<const DecodedAudio>;

inline constexpr const char* kEmptyClipError = "clip has no channels or no sample rate";

class ClipSource {
 public:
  virtual ~ClipSource() = default;
  // Every source text the pattern matches (any order, possibly repeated);
  // the error reply of a pattern that matches too much.
  virtual Result<std::vector<std::string>> resolve_all(const std::string& pattern) = 0;
  // One match chosen at random, or none; errors as resolve_all.
  virtual Result<std::optional<std::string>> resolve_one(const std::string& pattern) = 0;
  // Loads with the engine's default time-out, no priority, no pinning.
  virtual asio::awaitable<Result<ClipHandle>> load(std::string source) = 0;
  virtual BlockingPool& pool() = 0;
  // Where files are written: a pool apart, so a stalled write holds up no
  // load; by default the blocking pool.
  virtual BlockingPool& write_pool() { return pool(); }
  // What buffers made from the clips are charged to; none: not charged.
  virtual const MemoryBudget* memory_budget() { return nullptr; }
};

// load() with the clip checked: a clip without channels or rate cannot be
// cut into frames and is a load error (kEmptyClipError).
asio::awaitable<Result<ClipHandle>> load_usable_clip(ClipSource& clips, std::string source);

}  // namespace velmora
