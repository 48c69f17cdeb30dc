#pragma once
// The output device's period size and number of periods: start-up settings
// (`output_period_frames`, `output_periods`; environment
// VELMORA_OUTPUT_PERIOD_FRAMES, VELMORA_OUTPUT_PERIODS), set once before the
// output opens and asked of every output device the engine opens, repairs
// included.
//
// The defaults were chosen by measurement (bench_dropouts): with every core
// busy at normal priority, through the PulseAudio plugin, 128-frame periods
// underran every few seconds; 256 x 4 frames (21.3 ms of buffer) held. The
// buffer is also the least delay of every sound, and the period decides how
// often an idle engine wakes.
#include <cstddef>
#include <cstdint>

#include "engine/audio/audio_device.hpp"

namespace velmora {

inline constexpr std::size_t kDefaultOutputPeriodFrames = 256;
inline constexpr unsigned kDefaultOutputPeriods = 4;
inline constexpr std::size_t kMinOutputPeriodFrames = 32;
inline constexpr std::size_t kMaxOutputPeriodFrames = 16384;
inline constexpr unsigned kMinOutputPeriods = 2;
inline constexpr unsigned kMaxOutputPeriods = 32;

// 48 kHz stereo with the period size and count as the settings give them,
// each clamped into its range.
audio::StreamRequest output_request(std::uint64_t period_frames, std::uint64_t periods);

// The request every output opening uses (the defaults until start-up sets
// it). Any thread may read it.
audio::StreamRequest output_request_setting();
void set_output_request(const audio::StreamRequest& request);

}  // namespace velmora
