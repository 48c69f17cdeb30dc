#pragma once
// The phase vocoder behind `time_stretch` and `formant`: a short-time Fourier
// transform (1024-point frames, analysis hop 256, periodic Hann window) with
// phase propagation and overlap-add changes a clip's duration without
// changing its pitch; with a semitone shift the result is then resampled so
// the clip keeps its requested duration and moves by that many semitones
// (+12 raises an octave).
//
// It works on a whole interleaved clip before the clip is played. A long clip
// takes a while, so callers run it on the blocking pool through
// phase_vocoder_process, never on the audio thread or an event loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/result.hpp"

namespace velmora {

inline constexpr std::size_t kVocoderFrameSize = 1024;
inline constexpr std::size_t kVocoderAnalysisHop = 256;
// The longest output the vocoder makes: 3600 s at the clip's rate and 2^28
// samples over all channels.
inline constexpr double kVocoderMaxSeconds = 3600.0;
inline constexpr std::uint64_t kVocoderMaxSamples = std::uint64_t{1} << 28;

// The sizes a call works with, known before any buffer is made.
struct PhaseVocoderShape {
  float p = 1.0f;              // 2^(semitones / 12)
  float r = 1.0f;              // overlap-add stretch: max(stretch' x p, 0.1)
  std::uint64_t hs = 256;      // synthesis hop
  std::uint64_t frames = 0;    // input frames per channel
  std::uint64_t analysis = 0;  // analysis frames M
  double overlap_length = 1;   // L
  bool resample = false;       // |p - 1| > 0.001
  double output_frames = 1;    // L, or ceiling(L / p) when resampling
};

// stretch' is the stretch when it is above 0, else 1.
PhaseVocoderShape phase_vocoder_shape(std::size_t samples, std::uint16_t channels, float stretch, float semitones);

// What a call holds besides its input, in bytes: the output it returns, and
// while it runs its working copies (one channel's samples, its overlap-add
// and window sums and, when shifting, its resampled result).
struct PhaseVocoderBytes {
  std::uint64_t output = 0;
  std::uint64_t working = 0;
};
PhaseVocoderBytes phase_vocoder_bytes(const PhaseVocoderShape& shape, std::uint16_t channels);

// The stretched (and shifted) clip, interleaved like the input. Channels 0
// returns a copy of the input. Refuses, before allocating, an output longer
// than kVocoderMaxSeconds at `rate` or kVocoderMaxSamples samples, and a
// non-finite semitone shift: "Error: time_stretch/formant output too long
// ({:.1} s, limit {} s)", the limit being the shorter of the two in seconds
// ("3600", else the samples cap at the clip's rate and channels, one
// decimal). Blocking work: any thread but the audio thread.
Result<std::vector<float>> phase_vocoder(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                         float stretch, float semitones);

// phase_vocoder run on the blocking pool over a shared, read-only input (a
// decoded clip), read in place; the awaiting coroutine resumes on its own
// executor with the result. This is the call for track starts, repeat
// reloads and rapid-fire.
asio::awaitable<Result<std::vector<float>>> phase_vocoder_process(std::shared_ptr<BlockingPool> pool,
                                                                  std::shared_ptr<const std::vector<float>> samples,
                                                                  std::uint16_t channels, std::uint32_t rate,
                                                                  float stretch, float semitones);

}  // namespace velmora
