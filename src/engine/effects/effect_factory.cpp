/*
 * Turns an effect name and a command into a ready processor, or into an error text. The kind is
 * checked first, then resolve_effect_params() fills a complete parameter set from the row table,
 * and build() constructs the processor from it. make_effect() does this synchronously with an
 * impulse already decoded; create_effect() is the coroutine around it that loads the impulse when
 * a convolution needs one. build_effect_chain() repeats that for a list of templates, and the
 * overloads taking an engine supply its tempo and file loader.
 */
#include "engine/effects/effect_factory.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "base/text.hpp"
#include "engine/dsp/effect_math.hpp"
#include "engine/dsp/transport_clock.hpp"
#include "engine/effects/processors/compressor.hpp"
#include "engine/effects/processors/convolution.hpp"
#include "engine/effects/processors/delay.hpp"
#include "engine/effects/processors/distortion.hpp"
#include "engine/effects/processors/early_reflections.hpp"
#include "engine/effects/processors/gate.hpp"
#include "engine/effects/processors/lowpass.hpp"
#include "engine/effects/processors/muffle.hpp"
#include "engine/effects/processors/multiband_compressor.hpp"
#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/underwater.hpp"
#include "engine/effects/processors/vocoder.hpp"
#include "engine/effects/vst3_hrir_list.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Matches exactly, so the caller must lower the name first, as checked_kind() does.
std::optional<EffectKind> find_effect_kind(std::string_view lowered) {
  for (const auto& n : kEffectKindNames)
    if (n.name == lowered) return n.kind;
  return std::nullopt;
}

namespace {

// A row points at either a float field or a count field of the command; a row with neither, or a
// field left unset, gives none and so leads to the row's default.
std::optional<float> given(const EffectParamRow& row, const Command& c) {
  if (row.f32) {
    const auto& v = c.*row.f32;
    if (v) return *v;
  } else if (row.count) {
    const auto& v = c.*row.count;
    if (v) return static_cast<float>(*v);
  }
  return std::nullopt;
}

// One row's value; an error only for a sizing cap.
Result<float> resolve_row(const EffectParamRow& row, std::optional<float> value) {
  // Sizing parameters fail loudly when too large, while the other rules quietly fall back to the
  // default on NaN or infinity.
  const bool sizing = row.rule == ParamRule::Capped || row.rule == ParamRule::Spacing;
  float v = row.def;
  if (value) {
    if (sizing) {
      // Written as a negated comparison so that NaN is refused along with values over the limit.
      if (!(*value <= row.limit)) return err(effect_param_too_large(row.field, row.limit_text));
      v = *value;
    } else if (std::isfinite(*value)) {
      v = *value;
    }
  }
  // The default passes through the same rule as a given value, so table defaults are in the
  // command's units: under Milliseconds, 250 becomes 0.25 unless the row's floor is higher.
  switch (row.rule) {
    case ParamRule::Passed:
    case ParamRule::Capped: return v;
    case ParamRule::AtLeast: return std::max(v, row.lo);
    case ParamRule::Clamped: return clamp_ordered(v, row.lo, row.hi);
    case ParamRule::Milliseconds: return std::max(v / 1000.0f, row.lo);
    // The 1 ms floor applies before the conversion, so 0 or a negative spacing becomes 0.001 s.
    case ParamRule::Spacing: return std::max(v, 1.0f) / 1000.0f;
  }
  return v;
}

template <class T, class... A>
EffectResult own(A&&... a) {
  return std::unique_ptr<BusEffect>(std::make_unique<T>(std::forward<A>(a)...));
}

// Indexes by the enum value, so the rows of kEffectParams must stay in the order of EffectParam.
const EffectParamRow& row_of(EffectParam p) { return kEffectParams[static_cast<std::size_t>(p)]; }

// Expects parameters already resolved and a rate above 0. The impulse is borrowed for the call and
// matters to convolution alone, where null is an error.
EffectResult build(EffectKind kind, const EffectParams& p, float rate, const DecodedAudio* impulse) {
  using P = EffectParam;
  const float mix = p[P::Mix];
  switch (kind) {
    case EffectKind::Lowpass: return own<fx::LowpassEffect>(p[P::LowpassCutoff], rate, mix);
    case EffectKind::Delay: {
      // The delay time is still in milliseconds here: 250 ms at 48000 Hz gives 12000 frames. The
      // two floors, 1 ms and one frame, keep a zero or negative time from producing an empty delay
      // line.
      const std::uint64_t n = std::max<std::uint64_t>(round_count(std::max(p[P::DelayTime], 1.0f) / 1000.0f * rate), 1);
      return own<fx::DelayEffect>(static_cast<std::size_t>(n), p[P::DelayFeedback], mix);
    }
    case EffectKind::EarlyReflections: {
      // Unlike the delay time, the spacing is multiplied by the rate as it is, so it must arrive
      // in seconds.
      const std::uint64_t base = std::max<std::uint64_t>(round_count(p[P::ReflectionSpacing] * rate), 1);
      const auto taps = static_cast<std::size_t>(p[P::ReflectionTaps]);
      // The processor takes the complement of the level: a level of 0.75 is passed as 0.25.
      return own<fx::EarlyReflectionsEffect>(base, taps, 1.0f - p[P::ReflectionLevel], mix);
    }
    case EffectKind::Distortion: return own<fx::DistortionEffect>(p[P::DistortionDrive], mix);
    case EffectKind::Muffle: return own<fx::MuffleEffect>(p[P::MuffleCutoff], p[P::MuffleDrive], rate, mix);
    case EffectKind::Underwater:
      return own<fx::UnderwaterEffect>(p[P::UnderwaterCutoff], p[P::UnderwaterSpeed], p[P::UnderwaterDepth], rate, mix);
    case EffectKind::Convolution: {
      if (!impulse) return err("Error: convolution requires 'impulse' path");
      auto h = impulse_from_clip(*impulse);
      if (!h) return err(h.error());
      return own<fx::ConvolutionEffect>(std::move(h.value()[0]), std::move(h.value()[1]), mix);
    }
    case EffectKind::Reverb: {
      auto r = fx::reverb_new(static_cast<std::uint32_t>(rate), p[P::ReverbRoom], p[P::ReverbDamp], mix,
                              p[P::ReverbPredelay]);
      if (!r) return err(r.error());
      return std::unique_ptr<BusEffect>(std::move(r.value()));
    }
    case EffectKind::Vocoder: {
      const float bands = p[P::VocoderBands];
      // Bounded before the cast, because converting a negative or oversized float to an integer is
      // undefined; 40 bands become 32 and -1 becomes 0.
      const std::size_t n = bands >= 32.0f ? 32 : static_cast<std::size_t>(std::max(bands, 0.0f));
      return own<fx::VocoderEffect>(fx::vocoder_new(n, rate, p[P::VocoderLow], p[P::VocoderHigh], p[P::VocoderQ],
                                                    p[P::VocoderCarrier], p[P::VocoderAttack], p[P::VocoderRelease],
                                                    mix));
    }
    case EffectKind::Compressor:
      return own<fx::CompressorEffect>(p[P::CompThreshold], p[P::CompRatio], p[P::CompAttack], p[P::CompRelease],
                                       p[P::CompMakeup], mix);
    case EffectKind::Gate:
      return own<fx::GateEffect>(p[P::GateThreshold], p[P::GateRatio], p[P::GateAttack], p[P::GateRelease],
                                 p[P::GateFloor], mix);
    case EffectKind::Multiband: {
      fx::MultibandCompressor::Settings s;
      s.low_cut = p[P::MbLowCut];
      s.high_cut = p[P::MbHighCut];
      s.thresholds[0] = p[P::MbThreshLow];
      s.thresholds[1] = p[P::MbThreshMid];
      s.thresholds[2] = p[P::MbThreshHigh];
      s.ratios[0] = p[P::MbRatioLow];
      s.ratios[1] = p[P::MbRatioMid];
      s.ratios[2] = p[P::MbRatioHigh];
      s.attack = p[P::MbAttack];
      s.release = p[P::MbRelease];
      s.makeup = p[P::MbMakeup];
      s.mix = mix;
      return own<fx::MultibandCompressor>(s, rate);
    }
    // Leaves the switch for the refusal below, the same text checked_kind() gives earlier.
    case EffectKind::Vst3: break;
  }
  return err(kVst3DisabledText);
}

// Kind lookup, the VST3 refusal and the rate check, shared by both halves.
Result<EffectKind> checked_kind(std::string_view kind, std::uint32_t rate) {
  // The lookup ignores letter case, but the error texts quote the name as the caller wrote it.
  auto k = find_effect_kind(unicode_lower(kind));
  if (!k) return err("Error: unknown effect '" + std::string(kind) + "'");
  if (*k == EffectKind::Vst3) return err(kVst3DisabledText);
  if (rate == 0) return err(effect_rate_zero(kind));
  return *k;
}

}  // namespace

Result<EffectParams> resolve_effect_params(EffectKind kind, const Command& c, float tempo) {
  EffectParams p;
  for (const auto& row : kEffectParams) {
    // A row without a kind applies to all effects. Rows of other kinds are resolved too, but from
    // their defaults, so a stray field meant for another effect cannot cause an error and the set
    // has no gaps.
    const bool mine = !row.kind || *row.kind == kind;
    auto v = resolve_row(row, mine ? given(row, c) : std::nullopt);
    if (!v) return err(v.error());
    p[row.param] = v.value();
  }
  // A valid division wins over the plain delay time. At tempo 120, "1/4" is 0.125 s and stores 125
  // ms.
  if (kind == EffectKind::Delay && c.delay_div) {
    if (auto secs = note_division_seconds(tempo, *c.delay_div)) {
      const float ms = *secs * 1000.0f;
      // This value bypasses resolve_row(), so the cap is applied again here; the negated test also
      // catches NaN, which a division such as "inf/inf" yields.
      if (!(ms <= row_of(EffectParam::DelayTime).limit))
        return err(effect_param_too_large("delay_div", row_of(EffectParam::DelayTime).limit_text));
      p[EffectParam::DelayTime] = ms;
    } else if (c.delay_ms) {
      // The division gave nothing: the delay time stays, checked as usual.
    }
  }
  return p;
}

Result<std::array<std::vector<float>, 2>> impulse_from_clip(const DecodedAudio& clip) {
  // Zero channels would divide by zero, so such a clip counts as 0 frames.
  const std::uint64_t frames = clip.channels ? clip.samples.size() / clip.channels : 0;
  if (clip.sample_rate > 0 && static_cast<double>(frames) / clip.sample_rate > kMaxImpulseSeconds)
    return err(effect_param_too_large("impulse", "60 s"));
  std::array<std::vector<float>, 2> h;
  const auto& s = clip.samples;
  constexpr std::size_t kMax = fx::ConvolutionEffect::kMaxLength;
  if (clip.channels == 1) {
    // Mono audio may fill the whole length limit and is then copied to both sides.
    h[0].assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kMax)));
    h[1] = h[0];
  } else {
    // Interleaved samples are split in pairs, with each side capped at half the limit. If the last
    // pair is incomplete, its single sample goes to both sides.
    for (std::size_t i = 0; i < s.size() && h[0].size() < kMax / 2; i += 2) {
      h[0].push_back(s[i]);
      h[1].push_back(i + 1 < s.size() ? s[i + 1] : s[i]);
    }
  }
  if (h[0].empty() && h[1].empty()) return err("Error: impulse file contained no samples");
  // One peak is taken over both sides, so scaling keeps their balance: a peak of 0.5 doubles every
  // sample.
  float peak = 0.0f;
  for (const auto& side : h)
    for (float v : side) peak = std::max(peak, std::fabs(v));
  // The floor avoids dividing by zero on a silent clip, which stays silent.
  const float scale = 1.0f / std::max(peak, 0.000001f);
  for (auto& side : h)
    for (float& v : side) v *= scale;
  return h;
}

EffectResult make_effect(std::string_view kind, const Command& command, std::uint32_t rate, float tempo,
                         const DecodedAudio* impulse) {
  auto k = checked_kind(kind, rate);
  if (!k) return err(k.error());
  auto params = resolve_effect_params(k.value(), command, tempo);
  if (!params) return err(params.error());
  // Only running out of memory becomes an error text; any other exception from a constructor
  // reaches the caller.
  try {
    return build(k.value(), params.value(), static_cast<float>(rate), impulse);
  } catch (const std::bad_alloc&) {
    return err("Error: not enough memory for effect '" + std::string(kind) + "'");
  }
}

asio::awaitable<EffectResult> create_effect(EffectContext context, std::string kind, Command command,
                                            std::uint32_t rate) {
  // Checked before loading so that a wrong kind or a zero rate costs no file access; make_effect()
  // checks again for its direct callers.
  auto k = checked_kind(kind, rate);
  if (!k) co_return err(k.error());
  if (k.value() != EffectKind::Convolution) co_return make_effect(kind, command, rate, context.tempo);
  if (!command.impulse) co_return err("Error: convolution requires 'impulse' path");
  if (!context.load_impulse) co_return err("Error loading impulse '" + *command.impulse + "': no loader");
  // The copy serves both the loader and the error text after the wait.
  std::string text = *command.impulse;
  Result<std::shared_ptr<const DecodedAudio>> clip = co_await context.load_impulse(text);
  if (!clip) co_return err("Error loading impulse '" + text + "': " + clip.error());
  // The local clip owns the audio throughout this call, and the effect keeps no pointer to it
  // because impulse_from_clip() copies the samples.
  co_return make_effect(kind, command, rate, context.tempo, clip.value().get());
}

asio::awaitable<Result<EffectChain>> build_effect_chain(EffectContext context, std::vector<BusEffectTemplate> templates,
                                                        std::uint32_t rate) {
  EffectChain chain;
  chain.reserve(templates.size());
  for (auto& t : templates) {
    // Effects are built one after another in template order, and the context is copied each time
    // because create_effect() takes it by value. The first failure ends the loop and destroys
    // those already built, so a caller never gets a partial chain.
    EffectResult e = co_await create_effect(context, t.kind, t.params, rate);
    if (!e) co_return err(e.error());
    chain.push_back(std::move(e.value()));
  }
  co_return chain;
}

namespace {

asio::awaitable<Result<std::shared_ptr<const DecodedAudio>>> load_impulse_file(TrackContextHandle engine,
                                                                               std::string text) {
  // The request context and the options live in this coroutine's frame, as does the engine handle,
  // so they last until the load has finished.
  RequestContext ctx;
  LoadOptions options = default_load_options(*engine);
  Result<SharedAudio> r = co_await load_audio(load_context(engine), std::move(text), options, ctx);
  if (!r) co_return err(r.error());
  co_return r.value();
}

}  // namespace

EffectContext engine_effect_context(TrackContextHandle engine) {
  EffectContext c;
  // The tempo is read once here; a later tempo change does not affect effects built from this
  // context.
  c.tempo = engine->tempo.get();
  // The lambda is not a coroutine itself: it passes a copy of the handle to load_impulse_file(),
  // so the returned awaitable does not depend on the lambda staying alive.
  c.load_impulse = [engine](std::string text) { return load_impulse_file(engine, std::move(text)); };
  return c;
}

asio::awaitable<EffectResult> create_effect(TrackContextHandle engine, std::string kind, Command command,
                                            std::uint32_t rate) {
  EffectContext context = engine_effect_context(engine);
  EffectResult r = co_await create_effect(std::move(context), std::move(kind), std::move(command), rate);
  co_return r;
}

asio::awaitable<EffectResult> build_effect(TrackContextHandle engine, std::string kind, Command command,
                                           const Track& track) {
  // Returns the awaitable without being a coroutine, so the sample rate is read during the call
  // and the track need not outlive it.
  return create_effect(std::move(engine), std::move(kind), std::move(command), track.sample_rate);
}

}  // namespace velmora
