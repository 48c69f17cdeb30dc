/*
 * Stretches and pitch-shifts a whole interleaved clip. The sizes are worked out first in floating
 * point, so an oversized request is refused before any buffer exists. Each channel is then copied
 * out, rebuilt from overlapping spectra at a different hop, optionally resampled, and written back
 * into the interleaved result. The transform plans and the window are shared by the channels,
 * while the phase history belongs to one channel's pass. The coroutine at the end runs the same
 * work on a blocking pool.
 */
#include "engine/dsp/phase_vocoder.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/float_text.hpp"
#include "engine/dsp/effect_math.hpp"
#include "engine/dsp/fft_plans.hpp"

namespace velmora {

namespace {

constexpr std::size_t N = kVocoderFrameSize;
constexpr std::size_t Ha = kVocoderAnalysisHop;
constexpr std::size_t kBins = N / 2 + 1;
constexpr float kPi = 3.14159265358979323846f;

// The refusal names the limit that applies to the clip: 3600 s, or the
// samples cap in seconds at its rate and channels when that is shorter.
std::string too_long(double seconds, std::uint32_t rate, std::uint16_t channels) {
  // Stereo at 48000 Hz gives 2^28 / 2 / 48000, about 2796.2 s, which is below 3600 and so is the
  // limit named. Channels must not be 0 here; phase_vocoder returns earlier in that case.
  const double cap = static_cast<double>(kVocoderMaxSamples) / static_cast<double>(channels) /
                     static_cast<double>(std::max<std::uint32_t>(rate, 1));
  const std::string limit =
      cap < kVocoderMaxSeconds ? fixed_decimal_text(cap, 1) : plain_decimal_text(kVocoderMaxSeconds);
  return "Error: time_stretch/formant output too long (" + fixed_decimal_text(seconds, 1) + " s, limit " + limit +
         " s)";
}

// FFTW's own allocator supplies the alignment its plans may rely on when run on arrays other than
// those they were planned with. Copying is disabled because two owners would free the same memory
// twice.
struct FftBuffers {
  float* time = fftwf_alloc_real(N);
  fftwf_complex* spec = fftwf_alloc_complex(kBins);
  FftBuffers() = default;
  FftBuffers(const FftBuffers&) = delete;
  FftBuffers& operator=(const FftBuffers&) = delete;
  ~FftBuffers() {
    fftwf_free(time);
    fftwf_free(spec);
  }
};

// One channel through analysis, phase propagation and overlap-add, then the
// resampling of a semitone shift. For a real input the bins above N/2 mirror
// those below (conjugates, with mirrored phases), so the half spectrum of a
// real transform carries every bin.
std::vector<float> stretch_channel(const std::vector<float>& x, const PhaseVocoderShape& s, const FftPlans& plans,
                                   const float* window) {
  const std::size_t L = static_cast<std::size_t>(s.overlap_length);
  std::vector<float> out(L, 0.0f);
  // A clip shorter than one frame has no analysis frames, so the output stays a single zero
  // sample, before any resampling.
  if (s.analysis > 0) {
    std::vector<float> power(L, 0.0f);
    std::vector<float> previous(kBins, 0.0f), accumulated(kBins, 0.0f);
    FftBuffers fb;
    const std::size_t hs = static_cast<std::size_t>(s.hs);
    for (std::size_t i = 0; i < s.analysis; ++i) {
      const float* frame = x.data() + i * Ha;
      for (std::size_t m = 0; m < N; ++m) fb.time[m] = frame[m] * window[m];
      fftwf_execute_dft_r2c(plans.forward, fb.time, fb.spec);
      for (std::size_t k = 0; k < kBins; ++k) {
        const float re = fb.spec[k][0], im = fb.spec[k][1];
        const float a = std::hypot(re, im);
        const float phi = std::atan2(im, re);
        if (i == 0) {
          // The synthesis phase starts where the analysis phase is.
          accumulated[k] = phi;
        } else {
          const float fk = static_cast<float>(k);
          const float expected = kTwoPi * fk * static_cast<float>(Ha) / static_cast<float>(N);
          // Wraps the deviation from the bin's nominal advance into -pi to pi: 5.0 rad becomes 5.0
          // - 2 pi, about -1.283. fmod keeps the sign of its input, hence the correction on the
          // next line.
          float u = std::fmod(phi - previous[k] - expected + kPi, kTwoPi);
          if (u < 0.0f) u += kTwoPi;
          const float d = u - kPi;
          // Kept within one turn: a 32-bit accumulator that grew without
          // bound would lose the phase's fraction on long clips.
          accumulated[k] = std::remainder(
              accumulated[k] + s.r * d + kTwoPi * fk * static_cast<float>(hs) / static_cast<float>(N), kTwoPi);
        }
        // Stored only after the difference above has used the preceding frame's phase. At stretch
        // 1 and hop 256 the accumulated phase equals phi up to whole turns, so the frame is
        // rebuilt unchanged.
        previous[k] = phi;
        fb.spec[k][0] = a * std::cos(accumulated[k]);
        fb.spec[k][1] = a * std::sin(accumulated[k]);
      }
      // This transform overwrites its input spectrum and does not normalise, which is why the
      // overlap-add divides by N.
      fftwf_execute_dft_c2r(plans.inverse, fb.spec, fb.time);
      const std::size_t at = i * hs;
      const std::size_t n = std::min(N, L - at);
      for (std::size_t m = 0; m < n; ++m) {
        out[at + m] += fb.time[m] * window[m] / static_cast<float>(N);
        power[at + m] += window[m] * window[m];
      }
    }
    // The window is applied both before and after the transforms, so the overlap is levelled by
    // the sum of its squares. Samples with almost no window weight, such as the first one, where
    // the Hann window is 0, are left undivided.
    for (std::size_t j = 0; j < L; ++j)
      if (power[j] > 0.000001f) out[j] = out[j] / power[j];
  }
  if (!s.resample) return out;
  const std::size_t L2 = static_cast<std::size_t>(s.output_frames);
  std::vector<float> res(L2);
  const double p = s.p;
  for (std::size_t m = 0; m < L2; ++m) {
    // The position is multiplied out for each sample rather than accumulated. With p = 1.5, sample
    // 3 reads position 4.5, the mean of out[4] and out[5]; past the last sample its value is held.
    const double q = static_cast<double>(m) * p;
    const std::size_t j = static_cast<std::size_t>(q);
    const float f = static_cast<float>(q - static_cast<double>(j));
    const float s0 = j < L ? out[j] : 0.0f;
    const float s1 = j + 1 < L ? out[j + 1] : s0;
    res[m] = f * s1 + (1.0f - f) * s0;
  }
  return res;
}

// Built on first use, with initialisation that is safe across threads, and kept until the process
// ends so the returned pointer stays valid.
const float* hann_window() {
  static const auto* w = [] {
    auto* v = new std::vector<float>(N);
    for (std::size_t l = 0; l < N; ++l)
      (*v)[l] = 0.5f * (1.0f - std::cos(kTwoPi * static_cast<float>(l) / static_cast<float>(N)));
    return v;
  }();
  return w->data();
}

}  // namespace

PhaseVocoderShape phase_vocoder_shape(std::size_t samples, std::uint16_t channels, float stretch, float semitones) {
  PhaseVocoderShape s;
  // For 48000 mono samples, stretch 1 and +12 semitones: p = 2, r = 2, hs = 512, 184 analysis
  // frames, L = 183 x 512 + 1024 = 94720, and 47360 output frames after resampling.
  s.p = std::exp2(semitones / 12.0f);
  const float st = stretch > 0.0f ? stretch : 1.0f;
  s.r = std::max(st * s.p, 0.1f);
  s.hs = std::max<std::uint64_t>(round_count(static_cast<double>(static_cast<float>(Ha) * s.r)), 1);
  s.frames = channels ? samples / channels : 0;
  // The test keeps the unsigned subtraction from wrapping on short clips. Input left over after
  // the last full hop is not analysed.
  s.analysis = s.frames >= N ? (s.frames - N) / Ha + 1 : 0;
  s.overlap_length =
      s.analysis > 0 ? static_cast<double>(s.analysis - 1) * static_cast<double>(s.hs) + static_cast<double>(N) : 1.0;
  s.resample = !(std::fabs(s.p - 1.0f) <= 0.001f);
  s.output_frames = s.resample ? std::ceil(s.overlap_length / static_cast<double>(s.p)) : s.overlap_length;
  return s;
}

PhaseVocoderBytes phase_vocoder_bytes(const PhaseVocoderShape& s, std::uint16_t channels) {
  PhaseVocoderBytes b;
  if (channels == 0) return b;
  auto bytes = [](double floats) {
    const double v = floats * sizeof(float);
    // Saturates just below 2^64, since converting a larger double to the integer type is
    // undefined.
    return v >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  };
  b.output = bytes(s.output_frames * channels);
  b.working = bytes(static_cast<double>(s.frames) + 2.0 * s.overlap_length + (s.resample ? s.output_frames : 0.0));
  return b;
}

Result<std::vector<float>> phase_vocoder(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                         float stretch, float semitones) {
  if (channels == 0) return samples;
  const PhaseVocoderShape s = phase_vocoder_shape(samples.size(), channels, stretch, semitones);
  // An infinite shift could otherwise yield a small or NaN length, so it is turned into an
  // infinite duration that the next check refuses.
  const double seconds = std::isfinite(semitones)
                             ? s.output_frames / static_cast<double>(std::max<std::uint32_t>(rate, 1))
                             : std::numeric_limits<double>::infinity();
  // Written as negated comparisons so that NaN is refused too. This has to precede the conversions
  // to size_t below.
  if (!(seconds <= kVocoderMaxSeconds) ||
      !(s.output_frames * static_cast<double>(channels) <= static_cast<double>(kVocoderMaxSamples)))
    return err(too_long(seconds, rate, channels));
  const FftPlans* plans = real_fft_plans(N);
  if (!plans) return err("Error: cannot plan the phase vocoder's transforms");
  const float* window = hann_window();

  // Each channel goes straight into the interleaved result, so no more
  // than one channel's working copies exist at a time.
  const std::size_t frames = static_cast<std::size_t>(s.frames);
  std::vector<float> result(static_cast<std::size_t>(s.output_frames) * channels, 0.0f);
  std::vector<float> ch(frames);
  for (std::uint16_t c = 0; c < channels; ++c) {
    for (std::size_t f = 0; f < frames; ++f) ch[f] = samples[f * channels + c];
    const std::vector<float> out = stretch_channel(ch, s, *plans, window);
    for (std::size_t f = 0; f < out.size(); ++f) result[f * channels + c] = out[f];
  }
  return result;
}

asio::awaitable<Result<std::vector<float>>> phase_vocoder_process(std::shared_ptr<BlockingPool> pool,
                                                                  std::shared_ptr<const std::vector<float>> samples,
                                                                  std::uint16_t channels, std::uint32_t rate,
                                                                  float stretch, float semitones) {
  // The job shares ownership of the clip, so the samples outlive the caller's pointer; `mutable`
  // lets it drop that share.
  auto work = [samples = std::move(samples), channels, rate, stretch, semitones]() mutable {
    Result<std::vector<float>> r = phase_vocoder(*samples, channels, rate, stretch, semitones);
    samples.reset();  // the input's last holder may be this job
    return r;
  };
  Result<std::vector<float>> out = co_await run_blocking(*pool, std::move(work));
  co_return out;
  // g++ 12 at -O3 takes the coroutine frame freed here for one at an offset (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
}
#pragma GCC diagnostic pop

}  // namespace velmora
