#pragma once
// The services the tracks use from the parts of the engine built above
// them: effect presets, the bus and master chains, the binaural renderer,
// the reverb and soft clipper of generated tracks, the tie gate and the
// command entry. The engine owns one record and fills it when it is made.
// Most services are required: every engine has them, and the start-up
// refuses to run without one (`missing_engine_hooks`), so no request ever
// meets a missing service. The binaural renderer and the tie gate are
// optional: without them voices use the HRIR sphere and ties do nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/binaural.hpp"
#include "engine/tracks/timed_ramp.hpp"

namespace velmora {

struct Track;
struct TrackContext;
using TrackContextHandle = std::shared_ptr<TrackContext>;

// Builds a reverb processor for generated tracks.
using ReverbFactory = Result<std::unique_ptr<BusEffect>> (*)(std::uint32_t rate, float room, float damp, float mix,
                                                             float predelay_ms);
// Builds the soft clipper generated tracks put on their own chain.
using SoftClipperFactory = std::unique_ptr<BusEffect> (*)(float threshold);

// Builds a chain through the effect factory and swaps it into the track;
// suspends while the factory loads (a convolution's impulse). The track is
// a copy of the record: its cells are shared with the original.
using TrackChainHook = asio::awaitable<Result<void>> (*)(TrackContextHandle ctx, Track track);
using EffectPresetHook = asio::awaitable<Result<void>> (*)(TrackContextHandle ctx, Track track, std::string preset);

// The tie gate, run each tick while the track has a tie; with none a tie
// does nothing.
using TieGateHook = void (*)(const Track& track, TrackContext& ctx, Instant now);

// Runs one command through the engine's command entry, one level deeper than
// `outer`, on behalf of `origin` (a crossfade to an object option).
using RunCommandHook = asio::awaitable<std::string> (*)(std::shared_ptr<TrackContext> engine, Command cmd,
                                                        std::optional<CommandOrigin> origin, RequestContext outer);

struct EngineHooks {
  // Required: builds the preset's effects into the track's own chain.
  EffectPresetHook apply_effect_options = nullptr;
  // Required: builds the chain of the track's bus / of the master templates
  // into the track.
  TrackChainHook apply_bus_effects = nullptr;
  TrackChainHook apply_master_effects = nullptr;
  // Optional: the renderer voices use instead of the HRIR sphere; null means none.
  BinauralFactory binaural = nullptr;
  // Required: the generated tracks' own effects.
  ReverbFactory reverb = nullptr;
  SoftClipperFactory soft_clipper = nullptr;
  // Optional: with none a tie does nothing.
  TieGateHook tie_gate = nullptr;
  // Required: the engine's command entry.
  RunCommandHook run_command = nullptr;
};

// The names of the required services `hooks` lacks, in declaration order;
// empty when every one is there.
std::vector<std::string> missing_engine_hooks(const EngineHooks& hooks);

}  // namespace velmora
