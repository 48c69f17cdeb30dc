#pragma once
// The effect kinds a chain can name and every parameter they read, each
// declared once here: the factory, its tests and its benchmark walk these
// tables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/protocol/command.hpp"

namespace velmora {

enum class EffectKind : std::uint8_t {
  Lowpass,
  Delay,
  EarlyReflections,
  Distortion,
  Muffle,
  Underwater,
  Convolution,
  Reverb,
  Vocoder,
  Compressor,
  Gate,
  Multiband,
  Vst3,  // named, but this build hosts no plug-ins
};

struct EffectKindName {
  std::string_view name;
  EffectKind kind;
};

// Kind names, compared with the lower-cased kind text.
inline constexpr EffectKindName kEffectKindNames[] = {
    {"lp", EffectKind::Lowpass},
    {"lowpass", EffectKind::Lowpass},
    {"delay", EffectKind::Delay},
    {"er", EffectKind::EarlyReflections},
    {"early", EffectKind::EarlyReflections},
    {"early_reflections", EffectKind::EarlyReflections},
    {"drive", EffectKind::Distortion},
    {"distort", EffectKind::Distortion},
    {"distortion", EffectKind::Distortion},
    {"muffle", EffectKind::Muffle},
    {"muffledist", EffectKind::Muffle},
    {"muffle_dist", EffectKind::Muffle},
    {"muffle_distort", EffectKind::Muffle},
    {"underwater", EffectKind::Underwater},
    {"conv", EffectKind::Convolution},
    {"convolution", EffectKind::Convolution},
    {"reverb", EffectKind::Reverb},
    {"vocoder", EffectKind::Vocoder},
    {"comp", EffectKind::Compressor},
    {"compressor", EffectKind::Compressor},
    {"limiter", EffectKind::Compressor},
    {"gate", EffectKind::Gate},
    {"expander", EffectKind::Gate},
    {"mb_comp", EffectKind::Multiband},
    {"multiband", EffectKind::Multiband},
    {"multiband_comp", EffectKind::Multiband},
    {"vst3", EffectKind::Vst3},
};

// The kind of a lower-cased name.
std::optional<EffectKind> find_effect_kind(std::string_view lowered);

// Every parameter of every kind, in the order of the parameter table.
enum class EffectParam : std::uint8_t {
  Mix,
  LowpassCutoff,
  DelayTime,
  DelayFeedback,
  ReflectionTaps,
  ReflectionLevel,
  ReflectionSpacing,
  DistortionDrive,
  MuffleDrive,
  MuffleCutoff,
  UnderwaterCutoff,
  UnderwaterSpeed,
  UnderwaterDepth,
  ReverbRoom,
  ReverbDamp,
  ReverbPredelay,
  VocoderBands,
  VocoderQ,
  VocoderCarrier,
  VocoderLow,
  VocoderHigh,
  VocoderAttack,
  VocoderRelease,
  CompThreshold,
  CompRatio,
  CompAttack,
  CompRelease,
  CompMakeup,
  GateThreshold,
  GateRatio,
  GateAttack,
  GateRelease,
  GateFloor,
  MbLowCut,
  MbHighCut,
  MbThreshLow,
  MbThreshMid,
  MbThreshHigh,
  MbRatioLow,
  MbRatioMid,
  MbRatioHigh,
  MbAttack,
  MbRelease,
  MbMakeup,
  Count,
};

// How a given value becomes the parameter. Every rule first replaces a
// non-finite value by the default, except Capped and Spacing, whose values
// size buffers: there NaN and values above `limit` are refused.
enum class ParamRule : std::uint8_t {
  Passed,        // as given (the processor's constructor clamps)
  AtLeast,       // max(v, lo)
  Clamped,       // clamp(v, lo, hi)
  Milliseconds,  // max(v / 1000, lo): given in ms, used in seconds
  Capped,        // as given, refused above `limit`
  Spacing,       // refused above `limit`; then max(v, 1) / 1000 s
};

struct EffectParamRow {
  EffectParam param;
  // The kind whose parameter this is; Mix applies to every kind.
  std::optional<EffectKind> kind;
  std::string_view field;  // the Command field, as named in requests
  command_kind::f32 Command::*f32 = nullptr;
  command_kind::usize Command::*count = nullptr;  // for the band counts
  float def = 0.0f;                               // the default, before the rule (ms for Milliseconds)
  ParamRule rule = ParamRule::Passed;
  float lo = 0.0f, hi = 0.0f;
  float limit = 0.0f;
  std::string_view limit_text{};
};

namespace effect_rows {
using K = EffectKind;
using P = EffectParam;
using R = ParamRule;
inline constexpr EffectParamRow kRows[] = {
    {P::Mix, std::nullopt, "mix", &Command::mix, nullptr, 1.0f, R::Clamped, 0, 1},
    {P::LowpassCutoff, K::Lowpass, "cutoff", &Command::cutoff, nullptr, 1200, R::AtLeast, 5},
    {P::DelayTime, K::Delay, "delay_ms", &Command::delay_ms, nullptr, 250, R::Capped, 0, 0, 10000, "10000 ms"},
    {P::DelayFeedback, K::Delay, "feedback", &Command::feedback, nullptr, 0.35f, R::Clamped, 0, 0.99f},
    {P::ReflectionTaps, K::EarlyReflections, "bands", nullptr, &Command::bands, 4, R::Clamped, 1, 8},
    {P::ReflectionLevel, K::EarlyReflections, "feedback", &Command::feedback, nullptr, 0.5f, R::Clamped, 0, 0.98f},
    {P::ReflectionSpacing, K::EarlyReflections, "delay_ms", &Command::delay_ms, nullptr, 12, R::Spacing, 0, 0, 1000,
     "1000 ms"},
    {P::DistortionDrive, K::Distortion, "drive", &Command::drive, nullptr, 3, R::AtLeast, 0.1f},
    {P::MuffleDrive, K::Muffle, "drive", &Command::drive, nullptr, 3, R::AtLeast, 0.1f},
    {P::MuffleCutoff, K::Muffle, "cutoff", &Command::cutoff, nullptr, 900, R::AtLeast, 5},
    {P::UnderwaterCutoff, K::Underwater, "cutoff", &Command::cutoff, nullptr, 900, R::Passed},
    {P::UnderwaterSpeed, K::Underwater, "speed", &Command::speed, nullptr, 0.35f, R::AtLeast, 0},
    {P::UnderwaterDepth, K::Underwater, "depth", &Command::depth, nullptr, 0.25f, R::Clamped, 0, 0.95f},
    {P::ReverbRoom, K::Reverb, "reverb_room", &Command::reverb_room, nullptr, 0.7f, R::Passed},
    {P::ReverbDamp, K::Reverb, "reverb_damp", &Command::reverb_damp, nullptr, 0.3f, R::Passed},
    {P::ReverbPredelay, K::Reverb, "reverb_predelay", &Command::reverb_predelay, nullptr, 20, R::Capped, 0, 0, 1000,
     "1000 ms"},
    {P::VocoderBands, K::Vocoder, "bands", nullptr, &Command::bands, 12, R::Passed},
    {P::VocoderQ, K::Vocoder, "q", &Command::q, nullptr, 8, R::Passed},
    {P::VocoderCarrier, K::Vocoder, "carrier_freq", &Command::carrier_freq, nullptr, 110, R::Passed},
    {P::VocoderLow, K::Vocoder, "low", &Command::low, nullptr, 200, R::Passed},
    {P::VocoderHigh, K::Vocoder, "high", &Command::high, nullptr, 4200, R::Passed},
    {P::VocoderAttack, K::Vocoder, "attack", &Command::attack, nullptr, 8, R::Passed},
    {P::VocoderRelease, K::Vocoder, "release", &Command::release, nullptr, 80, R::Passed},
    {P::CompThreshold, K::Compressor, "comp_threshold", &Command::comp_threshold, nullptr, 0.9f, R::Clamped, 0, 1.5f},
    {P::CompRatio, K::Compressor, "comp_ratio", &Command::comp_ratio, nullptr, 4, R::AtLeast, 1},
    {P::CompAttack, K::Compressor, "comp_attack", &Command::comp_attack, nullptr, 10, R::Milliseconds, 0.0005f},
    {P::CompRelease, K::Compressor, "comp_release", &Command::comp_release, nullptr, 120, R::Milliseconds, 0.001f},
    {P::CompMakeup, K::Compressor, "comp_makeup", &Command::comp_makeup, nullptr, 1, R::AtLeast, 0},
    {P::GateThreshold, K::Gate, "gate_threshold", &Command::gate_threshold, nullptr, 0.08f, R::Clamped, 0, 1.5f},
    {P::GateRatio, K::Gate, "gate_ratio", &Command::gate_ratio, nullptr, 2, R::AtLeast, 1},
    {P::GateAttack, K::Gate, "gate_attack", &Command::gate_attack, nullptr, 4, R::Milliseconds, 0.0005f},
    {P::GateRelease, K::Gate, "gate_release", &Command::gate_release, nullptr, 80, R::Milliseconds, 0.001f},
    {P::GateFloor, K::Gate, "gate_floor", &Command::gate_floor, nullptr, 0.02f, R::Clamped, 0, 1},
    {P::MbLowCut, K::Multiband, "mb_low_cut", &Command::mb_low_cut, nullptr, 180, R::AtLeast, 10},
    {P::MbHighCut, K::Multiband, "mb_high_cut", &Command::mb_high_cut, nullptr, 3500, R::AtLeast, 10},
    {P::MbThreshLow, K::Multiband, "mb_thresh_low", &Command::mb_thresh_low, nullptr, 0.12f, R::Passed},
    {P::MbThreshMid, K::Multiband, "mb_thresh_mid", &Command::mb_thresh_mid, nullptr, 0.18f, R::Passed},
    {P::MbThreshHigh, K::Multiband, "mb_thresh_high", &Command::mb_thresh_high, nullptr, 0.16f, R::Passed},
    {P::MbRatioLow, K::Multiband, "mb_ratio_low", &Command::mb_ratio_low, nullptr, 3, R::Passed},
    {P::MbRatioMid, K::Multiband, "mb_ratio_mid", &Command::mb_ratio_mid, nullptr, 3.5f, R::Passed},
    {P::MbRatioHigh, K::Multiband, "mb_ratio_high", &Command::mb_ratio_high, nullptr, 2.5f, R::Passed},
    {P::MbAttack, K::Multiband, "mb_attack", &Command::mb_attack, nullptr, 8, R::Milliseconds, 0.0005f},
    {P::MbRelease, K::Multiband, "mb_release", &Command::mb_release, nullptr, 120, R::Milliseconds, 0.001f},
    {P::MbMakeup, K::Multiband, "mb_makeup", &Command::mb_makeup, nullptr, 1, R::AtLeast, 0},
};
}  // namespace effect_rows

inline constexpr const auto& kEffectParams = effect_rows::kRows;

// Every row's place is its parameter's number.
constexpr bool effect_params_in_order() {
  std::size_t i = 0;
  for (const auto& row : kEffectParams)
    if (static_cast<std::size_t>(row.param) != i++) return false;
  return i == static_cast<std::size_t>(EffectParam::Count);
}
static_assert(effect_params_in_order(), "kEffectParams must list every parameter once, in enum order");

}  // namespace velmora
