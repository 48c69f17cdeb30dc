#pragma once
// The effect factory: an effect kind text and a whole Command become a
// configured processor at a sample rate, or an error text for the reply.
//
// Out-of-range parameters are clamped or defaulted, never reported; the
// refusals are an unknown kind, "vst3", sample rate 0, a buffer-sizing
// parameter above its cap (delay time 10000 ms, reflection spacing 1000 ms,
// reverb predelay 1000 ms, an impulse file over 60 s) and the convolution's
// impulse errors.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/effects/effect_kinds.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/protocol/command.hpp"

namespace velmora {

struct TrackContext;
struct Track;

using EffectResult = Result<std::unique_ptr<BusEffect>>;

inline constexpr double kMaxImpulseSeconds = 60.0;

// Every parameter of one request, resolved by the parameter table (those of
// other kinds keep their defaults).
struct EffectParams {
  std::array<float, static_cast<std::size_t>(EffectParam::Count)> value{};
  float operator[](EffectParam p) const { return value[static_cast<std::size_t>(p)]; }
  float& operator[](EffectParam p) { return value[static_cast<std::size_t>(p)]; }
};

// Resolves the parameters of `kind` from the command; `tempo` turns a
// `delay_div` into a delay time. Fails only on a sizing cap.
Result<EffectParams> resolve_effect_params(EffectKind kind, const Command& command, float tempo);

// Left and right impulses from a decoded clip, normalised to a peak of 1:
// a mono clip's first 4096 samples feed both; otherwise samples go in pairs
// (at most 2048), first left, second right, a last single one to both.
// Fails with "Error: impulse file contained no samples" or the 60 s cap.
Result<std::array<std::vector<float>, 2>> impulse_from_clip(const DecodedAudio& clip);

// The synchronous part of the factory: everything but loading the impulse,
// which a convolution takes from `impulse` (null: "Error: convolution
// requires 'impulse' path").
EffectResult make_effect(std::string_view kind, const Command& command, std::uint32_t rate, float tempo,
                         const DecodedAudio* impulse = nullptr);

// What the factory needs from the engine: the tempo for note divisions and
// a loader for impulse files (the engine's loading road: a load slot and
// the default time-out).
using ImpulseLoader = std::function<asio::awaitable<Result<std::shared_ptr<const DecodedAudio>>>(std::string text)>;
struct EffectContext {
  float tempo = 120.0f;
  ImpulseLoader load_impulse;
};

// The factory. Suspends only while a convolution loads its impulse.
asio::awaitable<EffectResult> create_effect(EffectContext context, std::string kind, Command command,
                                            std::uint32_t rate);

// The context of a running engine: its tempo now, impulses through
// load_audio with the engine's default load options.
EffectContext engine_effect_context(std::shared_ptr<TrackContext> engine);
asio::awaitable<EffectResult> create_effect(std::shared_ptr<TrackContext> engine, std::string kind, Command command,
                                            std::uint32_t rate);

// create_effect at the track's sample rate (read before the call suspends).
asio::awaitable<EffectResult> build_effect(std::shared_ptr<TrackContext> engine, std::string kind, Command command,
                                           const Track& track);

// One processor per template, in order, at `rate`; the first failure is the
// error and nothing is kept. For the bus and master chains of a track.
asio::awaitable<Result<EffectChain>> build_effect_chain(EffectContext context, std::vector<BusEffectTemplate> templates,
                                                        std::uint32_t rate);

}  // namespace velmora
