#include "engine/audio/playback.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/finite_samples.hpp"
#include "base/reversed_list.hpp"
#include "engine/audio/realtime.hpp"

#if defined(__SSE__) || defined(__x86_64__)
#include <emmintrin.h>
#define VELMORA_HAVE_MXCSR 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMORA_HAVE_AVX2_KERNEL 1
#endif

namespace velmora::audio {

namespace detail {

// Everything the audio thread lets go of goes through this list to the
// reclaimer thread, which deletes it.
struct Retired {
  Retired* retired_next = nullptr;
  virtual ~Retired() = default;
};

struct SourceNode final : Retired {
  std::unique_ptr<Source> source;
  std::uint32_t tag = 0;  // the sink's stop generation when it was appended
  SourceNode* next = nullptr;
};

// The control word of a sink packs the stop flag, the stop generation and the
// queue length, so that stop, append and the audio thread's "one source done"
// each change all three in one atomic step:
//   bit 63 stop flag, bits 32..62 generation, bits 0..31 queue length.
// A source belongs to the generation it was appended in; once stop() moves
// the generation on, the audio thread discards every source of an older one.
constexpr std::uint64_t kStopBit = 1ull << 63;
constexpr std::uint64_t kCountMask = 0xffffffffull;
inline std::uint32_t generation_of(std::uint64_t c) { return static_cast<std::uint32_t>((c >> 32) & 0x7fffffffu); }
inline std::uint64_t make_control(bool stop, std::uint32_t gen, std::uint32_t count) {
  return (stop ? kStopBit : 0) | (static_cast<std::uint64_t>(gen & 0x7fffffffu) << 32) | count;
}

struct SinkState {
  std::atomic<std::uint64_t> control{0};
  std::atomic<float> volume{1.0f};
  std::atomic<float> speed{1.0f};
  std::atomic<bool> paused{false};
  std::atomic<bool> detached{false};
  std::atomic<SourceNode*> incoming{nullptr};  // pushed by append, newest first

  // Audio thread only.
  SourceNode* current = nullptr;
  SourceNode* pending_head = nullptr;
  SourceNode* pending_tail = nullptr;
  std::uint32_t seen_generation = 0;
  // Interpolator state: the input frames not yet passed (at most two, stereo)
  // and the fractional position from the first of them.
  std::uint64_t phase = 0;  // 32.32 fixed point
  unsigned held = 0;
  float hist[4] = {0, 0, 0, 0};
  // The step of the last source rate, speed and output rate seen (0: too
  // slow to advance) and the output frames of one pass at it, kept while the
  // three stay the same.
  unsigned step_rate = 0, step_out_rate = 0;
  float step_speed = 0.0f;
  std::uint64_t step = 0;
  std::size_t max_out = 0;

  void reset_interpolator() {
    phase = 0;
    held = 0;
  }

  ~SinkState() {
    auto free_list = [](SourceNode* n) {
      while (n) {
        SourceNode* next = n->next;
        delete n;
        n = next;
      }
    };
    free_list(incoming.load());
    delete current;
    free_list(pending_head);
  }
};

struct SinkNode final : Retired {
  std::shared_ptr<SinkState> state;
  SinkNode* next = nullptr;
};

struct StreamStatus {
  std::atomic<bool> closed{false};
  std::atomic<const char*> failure{nullptr};  // static text from the device layer
};

}  // namespace detail

using detail::Retired;
using detail::SinkNode;
using detail::SinkState;
using detail::SourceNode;

namespace {

// Flush denormals to zero for the scope (filters and reverbs decaying into
// denormals would otherwise cost a hundred times their normal price).
class DenormalScope {
 public:
  DenormalScope() {
#ifdef VELMORA_HAVE_MXCSR
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040);  // FTZ | DAZ
#endif
  }
  ~DenormalScope() {
#ifdef VELMORA_HAVE_MXCSR
    _mm_setcsr(saved_);
#endif
  }

 private:
  unsigned saved_ = 0;
};

constexpr std::size_t kInputFrames = 8192;  // interpolator input per pass
constexpr std::size_t kRawSamples = 16384;  // a source's own layout per pull

}  // namespace

// ---------------------------------------------------------------- SampleReader

SampleReader::SampleReader(Source& source, std::size_t block_frames)
    : source_(source),
      block_frames_(std::max<std::size_t>(block_frames, 1)),
      channels_(source.channels()),
      rate_(source.sample_rate()) {
  block_.resize(block_frames_ * std::max(channels_, 1u));
}

std::optional<float> SampleReader::next() {
  if (pos_ == len_) {
    channels_ = source_.channels();
    rate_ = source_.sample_rate();
    if (channels_ == 0) return std::nullopt;
    std::size_t frames = block_.size() / channels_;
    if (frames == 0) {
      block_.resize(block_frames_ * channels_);
      frames = block_frames_;
    }
    std::size_t got = std::min(source_.render(block_.data(), frames), frames);
    pos_ = 0;
    len_ = got * channels_;
    if (len_ == 0) return std::nullopt;
  }
  return block_[pos_++];
}

// ------------------------------------------------------------------------ Sink

Sink::Sink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}

Sink::~Sink() {
  stop();
  state_->detached.store(true, std::memory_order_release);
}

void Sink::append(std::unique_ptr<Source> source) {
  if (!source) return;
  auto* node = new SourceNode;
  node->source = std::move(source);
  std::uint64_t c = state_->control.load(std::memory_order_relaxed);
  std::uint64_t n;
  do {
    // A raised stop already moved the generation on, which discards the old
    // queue; clearing the flag lets the new source play.
    std::uint32_t count = static_cast<std::uint32_t>(c & detail::kCountMask);
    n = detail::make_control(false, detail::generation_of(c), count == 0xffffffffu ? count : count + 1);
  } while (!state_->control.compare_exchange_weak(c, n, std::memory_order_acq_rel, std::memory_order_relaxed));
  node->tag = detail::generation_of(n);
  SourceNode* head = state_->incoming.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!state_->incoming.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

std::size_t Sink::len() const { return state_->control.load(std::memory_order_acquire) & detail::kCountMask; }

void Sink::set_volume(float v) { state_->volume.store(v, std::memory_order_relaxed); }
float Sink::volume() const { return state_->volume.load(std::memory_order_relaxed); }
void Sink::set_speed(float s) { state_->speed.store(s, std::memory_order_relaxed); }
float Sink::speed() const { return state_->speed.load(std::memory_order_relaxed); }
void Sink::set_paused(bool p) { state_->paused.store(p, std::memory_order_relaxed); }
bool Sink::is_paused() const { return state_->paused.load(std::memory_order_relaxed); }

void Sink::stop() {
  std::uint64_t c = state_->control.load(std::memory_order_relaxed);
  std::uint64_t n;
  do {
    n = detail::make_control(true, detail::generation_of(c) + 1, 0);
  } while (!state_->control.compare_exchange_weak(c, n, std::memory_order_acq_rel, std::memory_order_relaxed));
}

bool Sink::is_stopped() const { return (state_->control.load(std::memory_order_acquire) & detail::kStopBit) != 0; }

// ----------------------------------------------------------------------- Mixer

Mixer::Mixer(unsigned sample_rate) : rate_(sample_rate == 0 ? 48000 : sample_rate) {
  input_.resize((kInputFrames + 4) * 2);
  raw_.resize(kRawSamples);
  reclaimer_ = std::thread([this] { reclaimer_loop(); });
}

Mixer::~Mixer() {
  stopping_.store(true);
  reclaimer_.join();
  reclaim();
  auto free_sinks = [](SinkNode* n) {
    while (n) {
      SinkNode* next = n->next;
      delete n;
      n = next;
    }
  };
  free_sinks(incoming_sinks_.exchange(nullptr));
  free_sinks(sinks_);
}

void Mixer::set_sample_rate(unsigned rate) {
  if (rate != 0) rate_.store(rate, std::memory_order_relaxed);
}

std::shared_ptr<Sink> Mixer::add_sink() {
  auto state = std::make_shared<SinkState>();
  auto* node = new SinkNode;
  node->state = state;
  SinkNode* head = incoming_sinks_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!incoming_sinks_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
  return std::shared_ptr<Sink>(new Sink(std::move(state)));
}

void Mixer::retire(Retired* r) {
  Retired* head = retired_.load(std::memory_order_relaxed);
  do {
    r->retired_next = head;
  } while (!retired_.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
}

void Mixer::reclaim() {
  Retired* r = retired_.exchange(nullptr, std::memory_order_acquire);
  while (r) {
    Retired* next = r->retired_next;
    delete r;
    r = next;
  }
}

void Mixer::reclaimer_loop() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reclaim();
  }
}

void RenderClock::begin_block(std::uint64_t frames, std::int64_t at_ns) {
  const std::uint64_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  frames_.store(frames, std::memory_order_relaxed);
  at_ns_.store(at_ns, std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

std::optional<RenderClock::Reading> RenderClock::read() const {
  for (int tries = 0; tries < 64; ++tries) {
    const std::uint64_t before = seq_.load(std::memory_order_acquire);
    if (before == 0) return std::nullopt;
    if (before & 1) continue;
    Reading r{frames_.load(std::memory_order_relaxed), at_ns_.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) == before) return r;
  }
  return std::nullopt;
}

bool Mixer::render_for(const void* stream, float* out, std::size_t frames) {
  if (active_stream_.load(std::memory_order_acquire) != stream || rendering_.test_and_set(std::memory_order_acquire)) {
    std::memset(out, 0, frames * 2 * sizeof(float));
    return false;
  }
  render_locked(out, frames);
  rendering_.clear(std::memory_order_release);
  return true;
}

void Mixer::render(float* out, std::size_t frames) {
  if (rendering_.test_and_set(std::memory_order_acquire)) {
    std::memset(out, 0, frames * 2 * sizeof(float));
    return;
  }
  render_locked(out, frames);
  rendering_.clear(std::memory_order_release);
}

void Mixer::render_locked(float* out, std::size_t frames) {
  DenormalScope denormals;
  std::memset(out, 0, frames * 2 * sizeof(float));
  clock_->begin_block(rendered_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  rendered_ += frames;

  // New sinks join at the end, in the order they were made.
  if (SinkNode* in = incoming_sinks_.exchange(nullptr, std::memory_order_acquire)) {
    SinkNode* reversed = reversed_list(in);
    SinkNode** tail = &sinks_;
    while (*tail) tail = &(*tail)->next;
    *tail = reversed;
  }

  std::size_t count = 0;
  SinkNode** link = &sinks_;
  while (SinkNode* node = *link) {
    SinkState& s = *node->state;
    if (s.detached.load(std::memory_order_acquire)) {
      // Nobody holds the sink any more: let go of it and all it queued.
      *link = node->next;
      discard_stale(s, ~0u);
      retire(node);
      continue;
    }
    mix_sink(s, out, frames);
    ++count;
    link = &node->next;
  }
  active_count_.store(count, std::memory_order_relaxed);
}

// Moves newly appended sources to the pending queue and drops every source
// that does not belong to generation `keep` (~0u drops them all).
void Mixer::discard_stale(SinkState& s, std::uint32_t keep) {
  SourceNode* reversed = reversed_list(s.incoming.exchange(nullptr, std::memory_order_acquire));
  while (reversed) {
    SourceNode* next = reversed->next;
    reversed->next = nullptr;
    if (s.pending_tail) {
      s.pending_tail->next = reversed;
    } else {
      s.pending_head = reversed;
    }
    s.pending_tail = reversed;
    reversed = next;
  }
  if (s.current && s.current->tag != keep) {
    retire(s.current);
    s.current = nullptr;
    s.reset_interpolator();
  }
  SourceNode** link = &s.pending_head;
  SourceNode* last = nullptr;
  while (SourceNode* n = *link) {
    if (n->tag != keep) {
      *link = n->next;
      retire(n);
    } else {
      last = n;
      link = &n->next;
    }
  }
  s.pending_tail = last;
}

void Mixer::finish_current(SinkState& s) {
  SourceNode* node = s.current;
  s.current = nullptr;
  s.reset_interpolator();
  std::uint64_t c = s.control.load(std::memory_order_relaxed);
  while (detail::generation_of(c) == node->tag && (c & detail::kCountMask) != 0) {
    if (s.control.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
  retire(node);
}

// Pulls up to `frames` frames from the source as stereo: a stereo source
// into dst or where its frames already lie (`from`), any other one into dst
// with its channels mapped; non-finite samples are zeroed (unless the source
// has, in the pass that wrote them or before it handed them out). Returns
// frames pulled.
std::size_t Mixer::pull(Source& src, unsigned channels, float* dst, std::size_t frames, const float*& from) {
  from = dst;
  if (channels == 2) {
    const float* at = dst;
    const std::size_t got = std::min(src.read(dst, frames, at), frames);
    if (at) from = at;
    if (!src.finite_samples()) {
      if (from != dst) std::memcpy(dst, from, got * 2 * sizeof(float));
      from = dst;
      zero_non_finite(dst, got * 2);
    }
    return got;
  }
  std::size_t done = 0;
  const std::size_t chunk = raw_.size() / channels;
  while (done < frames) {
    std::size_t want = std::min(chunk, frames - done);
    std::size_t got = std::min(src.render(raw_.data(), want), want);
    const float* r = raw_.data();
    float* d = dst + done * 2;
    if (channels == 1) {
      for (std::size_t i = 0; i < got; ++i) d[2 * i] = d[2 * i + 1] = finite_or_zero(r[i]);
    } else {
      for (std::size_t i = 0; i < got; ++i) {
        d[2 * i] = finite_or_zero(r[i * channels]);
        d[2 * i + 1] = finite_or_zero(r[i * channels + 1]);
      }
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

// ---------------------------------------------------------- the interpolator

namespace {

constexpr int kFracBits = 32;
// The fraction's top 24 bits: as an int it converts to a float exactly.
constexpr int kFracShift = kFracBits - 24;
constexpr float kFracScale = 1.0f / 16777216.0f;

// For output frames i in [0, k): position q = t + i * step (32.32 fixed
// point), input frame j = floor(q) and fraction f = the fraction's top 24
// bits times 2^-24; each side adds s = volume * (in[j] + f * (in[j + 1] -
// in[j])) to out (the frames are finite by then). The kernels differ from
// one another only in whether f * d + in[j] is rounded once (fused) or twice.
// Within a step of four frames the positions are q, q + step, q + 2 step and
// q + 3 step, each index one add and one shift from q (its fraction is the
// SIMD lane's).
inline const float* pair_at(const float* in, std::uint64_t q) { return in + (q >> kFracBits) * 2; }

// Inlined into every caller, the vector kernels' leftovers included: called
// from them as a function of its own it runs its scalar (non-VEX) code with
// the vector registers' upper halves in use, which costs more than the call's
// few outputs.
template <bool kScaled>
[[gnu::always_inline]] inline void interpolate_plain(const float* in, std::uint64_t q, std::uint64_t step, float volume,
                                                     float* o, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i, q += step) {
    const float* a = pair_at(in, q);
    const float f = static_cast<float>(static_cast<std::uint32_t>(q) >> kFracShift) * kFracScale;
    float l = a[0] + f * (a[2] - a[0]);
    float r = a[1] + f * (a[3] - a[1]);
    if (kScaled) {
      l *= volume;
      r *= volume;
    }
    o[2 * i] += l;
    o[2 * i + 1] += r;
  }
}

#ifdef VELMORA_HAVE_MXCSR
// Four frames a step: each frame's pair (L0 R0 L1 R1) in one load, two
// frames' first halves and second halves gathered by two shuffles.
template <bool kScaled>
void interpolate_sse2(const float* in, std::uint64_t q, std::uint64_t step, float volume, float* o, std::size_t k) {
  std::size_t i = 0;
  if (k >= 4) {
    const __m128 vol = _mm_set1_ps(volume);
    const __m128 scale = _mm_set1_ps(kFracScale);
    const std::uint32_t sf = static_cast<std::uint32_t>(step);  // lanes wrap as the fractions do
    auto lane = [](std::uint32_t x) { return static_cast<int>(x); };
    const std::uint64_t step2 = 2 * step, step3 = 3 * step, step4 = 4 * step;
    // Fractions laid out per sample: frames 0 0 1 1 and 2 2 3 3.
    const __m128i q0 = _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(q)));
    __m128i frac_lo = _mm_add_epi32(q0, _mm_set_epi32(lane(sf), lane(sf), 0, 0));
    __m128i frac_hi = _mm_add_epi32(q0, _mm_set_epi32(lane(3 * sf), lane(3 * sf), lane(2 * sf), lane(2 * sf)));
    const __m128i frac_step = _mm_set1_epi32(lane(4 * sf));
    for (; i + 4 <= k; i += 4) {
      const __m128 f_lo = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(frac_lo, kFracShift)), scale);
      const __m128 f_hi = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(frac_hi, kFracShift)), scale);
      frac_lo = _mm_add_epi32(frac_lo, frac_step);
      frac_hi = _mm_add_epi32(frac_hi, frac_step);
      const __m128 a0 = _mm_loadu_ps(pair_at(in, q));
      const __m128 a1 = _mm_loadu_ps(pair_at(in, q + step));
      const __m128 a2 = _mm_loadu_ps(pair_at(in, q + step2));
      const __m128 a3 = _mm_loadu_ps(pair_at(in, q + step3));
      q += step4;
      const __m128 first_lo = _mm_movelh_ps(a0, a1), second_lo = _mm_movehl_ps(a1, a0);
      const __m128 first_hi = _mm_movelh_ps(a2, a3), second_hi = _mm_movehl_ps(a3, a2);
      __m128 lo = _mm_add_ps(first_lo, _mm_mul_ps(f_lo, _mm_sub_ps(second_lo, first_lo)));
      __m128 hi = _mm_add_ps(first_hi, _mm_mul_ps(f_hi, _mm_sub_ps(second_hi, first_hi)));
      if (kScaled) {
        lo = _mm_mul_ps(lo, vol);
        hi = _mm_mul_ps(hi, vol);
      }
      _mm_storeu_ps(o + 2 * i, _mm_add_ps(_mm_loadu_ps(o + 2 * i), lo));
      _mm_storeu_ps(o + 2 * i + 4, _mm_add_ps(_mm_loadu_ps(o + 2 * i + 4), hi));
    }
  }
  interpolate_plain<kScaled>(in, q, step, volume, o + 2 * i, k - i);
}
#endif

#ifdef VELMORA_HAVE_AVX2_KERNEL
// Adds four outputs, first + f * (second - first) fused (times the volume),
// to o[0..7]; f holds the 24-bit fractions as integers.
template <bool kScaled>
__attribute__((target("avx2,fma,bmi2"))) inline void add_four_avx2(__m256 first, __m256 second, __m256i frac24,
                                                                   __m256 scale, __m256 vol, float* o) {
  const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(frac24), scale);
  __m256 sum = _mm256_fmadd_ps(f, _mm256_sub_ps(second, first), first);
  if (kScaled) sum = _mm256_mul_ps(sum, vol);
  _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), sum));
}

// Eight frames a step, in two independent halves of four. The positions of
// the eight frames (32.32) live in two registers of four lanes, each moved on
// by eight steps with one add: a lane's low half is the frame's fraction,
// already where the samples need it once duplicated (f f of each frame), and
// its high half the frame's index, which a plain load takes from the lanes
// stored once a step (no shift or add a frame). Each half's frame pairs, of
// frames 0 and 2 and of 1 and 3 side by side, split into first and second
// halves by two unpacks; one fused multiply-add a sample.
template <bool kScaled>
__attribute__((target("avx2,fma,bmi2"))) inline void interpolate_four_avx2(const float* in, const std::uint32_t* index,
                                                                           __m256i pos, __m256 scale, __m256 vol,
                                                                           float* o) {
  const __m256d ac =
      _mm256_castps_pd(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in + std::size_t{index[1]} * 2)),
                                            _mm_loadu_ps(in + std::size_t{index[5]} * 2), 1));
  const __m256d bd =
      _mm256_castps_pd(_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in + std::size_t{index[3]} * 2)),
                                            _mm_loadu_ps(in + std::size_t{index[7]} * 2), 1));
  const __m256 first = _mm256_castpd_ps(_mm256_unpacklo_pd(ac, bd));
  const __m256 second = _mm256_castpd_ps(_mm256_unpackhi_pd(ac, bd));
  add_four_avx2<kScaled>(
      first, second, _mm256_srli_epi32(_mm256_shuffle_epi32(pos, _MM_SHUFFLE(2, 2, 0, 0)), kFracShift), scale, vol, o);
}

// Four outputs of a run: frames a[0..3] and a[1..4], the outputs' fractions
// (32 bits, each twice) in `frac`.
template <bool kScaled>
__attribute__((target("avx2,fma,bmi2"))) inline void interpolate_run_four_avx2(const float* a, __m256i frac,
                                                                               __m256 scale, __m256 vol, float* o) {
  add_four_avx2<kScaled>(_mm256_loadu_ps(a), _mm256_loadu_ps(a + 2), _mm256_srli_epi32(frac, kFracShift), scale, vol,
                         o);
}

// Near unit speed most outputs step to the next input frame. Between two
// outputs whose fractions wrap (one in 32 or fewer), output i of a run that
// starts on frame j with fraction u reads frames j + i and j + i + 1 at
// fraction u + i * d (u - i * d below speed 1), d the step's distance from one
// frame: four outputs take two plain loads of four frames, and their
// fractions one add from the last four's. The outputs a run leaves over (up
// to three) take the plain kernel; `up` is whether the speed is 1 or more.
template <bool kScaled>
__attribute__((target("avx2,fma,bmi2"))) void interpolate_runs_avx2(const float* in, std::uint64_t q,
                                                                    std::uint64_t step, bool up, std::uint32_t d,
                                                                    float volume, float* o, std::size_t k) {
  const __m256 vol = _mm256_set1_ps(volume);
  const __m256 scale = _mm256_set1_ps(kFracScale);
  const int di = static_cast<int>(up ? d : 0u - d);
  // Fractions of outputs 0 0 1 1 2 2 3 3 of a step of four, from the first's.
  const __m256i spread = _mm256_setr_epi32(0, 0, di, di, 2 * di, 2 * di, 3 * di, 3 * di);
  const __m256i next4 = _mm256_set1_epi32(4 * di);
  // The outputs before out's first 32-byte boundary by the plain kernel, so
  // that every step of four loads and stores out within one cache line.
  const std::size_t lead = std::min(k, ((32 - (reinterpret_cast<std::uintptr_t>(o) & 31)) & 31) / 8);
  interpolate_plain<kScaled>(in, q, step, volume, o, lead);
  q += lead * step;
  std::size_t i = lead;
  while (i < k) {
    const std::uint32_t u = static_cast<std::uint32_t>(q);
    // Outputs before the fraction wraps (all of them at unit speed).
    std::size_t n = k - i;
    if (d != 0) {
      const std::uint64_t span = up ? (std::uint64_t{0xffffffffu} - u) / d : std::uint64_t{u} / d;
      n = std::min<std::size_t>(n, static_cast<std::size_t>(span) + 1);
    }
    const float* a = pair_at(in, q);
    float* out = o + 2 * i;
    __m256i frac = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(u)), spread);
    // Eight outputs a pass, in two independent steps of four.
    std::size_t g = 0;
    for (; g + 8 <= n; g += 8) {
      const __m256i frac4 = _mm256_add_epi32(frac, next4);
      interpolate_run_four_avx2<kScaled>(a + 2 * g, frac, scale, vol, out + 2 * g);
      interpolate_run_four_avx2<kScaled>(a + 2 * g + 8, frac4, scale, vol, out + 2 * g + 8);
      frac = _mm256_add_epi32(frac4, next4);
    }
    if (g + 4 <= n) {
      interpolate_run_four_avx2<kScaled>(a + 2 * g, frac, scale, vol, out + 2 * g);
      g += 4;
    }
    const std::uint64_t qg = q + g * step;
    interpolate_plain<kScaled>(in, qg, step, volume, out + 2 * g, n - g);
    q = qg + (n - g) * step;
    i += n;
  }
}

template <bool kScaled>
__attribute__((target("avx2,fma,bmi2"))) void interpolate_avx2(const float* in, std::uint64_t q, std::uint64_t step,
                                                               float volume, float* o, std::size_t k) {
  // Steps within 1/32 of a frame of one: runs of 32 outputs or more.
  constexpr std::uint64_t kUnit = std::uint64_t{1} << kFracBits, kNear = kUnit / 32;
  if (step + kNear >= kUnit && step <= kUnit + kNear) {
    const bool up = step >= kUnit;
    return interpolate_runs_avx2<kScaled>(in, q, step, up, static_cast<std::uint32_t>(up ? step - kUnit : kUnit - step),
                                          volume, o, k);
  }
  std::size_t i = 0;
  if (k >= 4) {
    const __m256 vol = _mm256_set1_ps(volume);
    const __m256 scale = _mm256_set1_ps(kFracScale);
    auto lane = [](std::uint64_t x) { return static_cast<long long>(x); };
    __m256i lo = _mm256_setr_epi64x(lane(q), lane(q + step), lane(q + 2 * step), lane(q + 3 * step));
    __m256i hi = _mm256_add_epi64(lo, _mm256_set1_epi64x(lane(4 * step)));
    const __m256i step8 = _mm256_set1_epi64x(lane(8 * step));
    alignas(32) std::uint32_t index[16];
    for (; i + 8 <= k; i += 8) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(index), lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(index + 8), hi);
      // Loads, not extracts: one plain load an index.
      asm("" : : "r"(index) : "memory");
      interpolate_four_avx2<kScaled>(in, index, lo, scale, vol, o + 2 * i);
      interpolate_four_avx2<kScaled>(in, index + 8, hi, scale, vol, o + 2 * i + 8);
      lo = _mm256_add_epi64(lo, step8);
      hi = _mm256_add_epi64(hi, step8);
    }
    if (i + 4 <= k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(index), lo);
      asm("" : : "r"(index) : "memory");
      interpolate_four_avx2<kScaled>(in, index, lo, scale, vol, o + 2 * i);
      lo = hi;
      i += 4;
    }
    q = static_cast<std::uint64_t>(_mm256_extract_epi64(lo, 0));
  }
  interpolate_plain<kScaled>(in, q, step, volume, o + 2 * i, k - i);
}

bool interpolator_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}
const bool kAvx2Available = interpolator_has_avx2();
bool use_avx2 = kAvx2Available;
#endif

template <bool kScaled>
void interpolate_as(const float* in, std::uint64_t t, std::uint64_t step, float volume, float* o, std::size_t k) {
#if defined(VELMORA_HAVE_AVX2_KERNEL)
  if (use_avx2) return interpolate_avx2<kScaled>(in, t, step, volume, o, k);
#endif
#if defined(VELMORA_HAVE_MXCSR)
  interpolate_sse2<kScaled>(in, t, step, volume, o, k);
#else
  interpolate_plain<kScaled>(in, t, step, volume, o, k);
#endif
}

// A volume of 1 (every track's sink: the track's level is its voice's) skips
// the multiply.
void interpolate(const float* in, std::uint64_t t, std::uint64_t step, float volume, float* o, std::size_t k) {
  if (volume == 1.0f) return interpolate_as<false>(in, t, step, volume, o, k);
  interpolate_as<true>(in, t, step, volume, o, k);
}

}  // namespace

namespace detail {
bool avx2_interpolator_available() {
#ifdef VELMORA_HAVE_AVX2_KERNEL
  return kAvx2Available;
#else
  return false;
#endif
}
void use_avx2_interpolator(bool on) {
#ifdef VELMORA_HAVE_AVX2_KERNEL
  use_avx2 = on && kAvx2Available;
#else
  (void)on;
#endif
}
}  // namespace detail

// Plays the current source into out[0, frames) advancing `step` input frames
// per output frame (32.32 fixed point, so positions are exact and the same
// wherever they are computed). Linear interpolation between input frame
// floor(p) and the one after, p = phase + i * step. Returns output frames
// produced; sets `ended` when the source ran out (its last frame included),
// `starved` when a source that is not finished had nothing more for now.
std::size_t Mixer::resample(SinkState& s, Source& src, unsigned channels, std::uint64_t step, float volume, float* out,
                            std::size_t frames, bool& ended, bool& starved) {
  float* in = input_.data();
  const std::size_t max_out = s.max_out;
  const bool unit = step == (std::uint64_t{1} << kFracBits);
  std::size_t produced = 0;
  while (produced < frames) {
    const std::size_t m = std::min(frames - produced, max_out);
    const std::uint64_t t = s.phase;
    // Input frames needed: up to the one after the last output's position, and
    // the one the position lands on after this pass.
    const std::size_t last_idx = static_cast<std::size_t>((t + (m - 1) * step) >> kFracBits);
    const std::size_t end_idx = static_cast<std::size_t>((t + m * step) >> kFracBits);
    const std::size_t total = std::max(last_idx + 1, end_idx) + 1;
    const unsigned have = s.held;
    const std::size_t want = total > have ? total - have : 0;
    float* dst = in + have * 2;
    const float* from = dst;
    std::size_t got = want ? pull(src, channels, dst, want, from) : 0;
    float* o = out + produced * 2;

    if (from != dst && got == want) {
      // The frames lie where the source keeps them: the input is the held
      // frames, then those. The outputs that start on a held frame read a
      // joined copy of the held frames and the first new one; the rest read
      // the source's frames in place.
      const std::uint64_t held_end = static_cast<std::uint64_t>(have) << kFracBits;
      // Outputs before held_end: ceil((held_end - t) / step), counted
      // without a division when they are few (one or two at most speeds).
      std::size_t k0 = 0;
      if (t < held_end) {
        const std::uint64_t gap = held_end - t;
        if (gap <= 4 * step) {
          for (std::uint64_t reach = step; k0 < m; reach += step) {
            ++k0;
            if (reach >= gap) break;
          }
        } else {
          k0 = std::min<std::size_t>(m, static_cast<std::size_t>((gap + step - 1) / step));
        }
      }
      if (k0 > 0) {
        float joined[6];
        std::memcpy(joined, s.hist, sizeof s.hist);  // whole: a fixed-size copy
        joined[have * 2] = from[0];
        joined[have * 2 + 1] = from[1];
        interpolate(joined, t, step, volume, o, k0);
      }
      interpolate(from, t + k0 * step - held_end, step, volume, o + k0 * 2, m - k0);
      produced += m;
      // Keep the frames from where the position lands for the next pass.
      const std::uint64_t tn = t + m * step;
      const std::size_t consumed = static_cast<std::size_t>(tn >> kFracBits);
      const std::size_t keep = std::min<std::size_t>(total - consumed, 2);
      float kept[4] = {0, 0, 0, 0};
      for (std::size_t f = 0; f < keep; ++f) {
        const std::size_t x = consumed + f;
        const float* frame = x < have ? s.hist + x * 2 : from + (x - have) * 2;
        kept[f * 2] = frame[0];
        kept[f * 2 + 1] = frame[1];
      }
      std::memcpy(s.hist, kept, sizeof kept);
      s.held = static_cast<unsigned>(keep);
      s.phase = tn & 0xffffffffull;
      continue;
    }
    if (from != dst) std::memmove(dst, from, got * 2 * sizeof(float));
    std::memcpy(in, s.hist, have * 2 * sizeof(float));
    const std::size_t avail = have + got;

    std::size_t k = m;
    const bool short_pull = got < want;
    bool finished = false;
    if (short_pull) {
      finished = src.finished();
      // Outputs whose frame pair lies inside what we have; at the end the last
      // frame is paired with silence so it is played too.
      std::size_t limit;
      if (finished) {
        in[avail * 2] = 0.0f;
        in[avail * 2 + 1] = 0.0f;
        limit = avail;
      } else {
        limit = avail > 0 ? avail - 1 : 0;
      }
      // k = number of i in [0, m) with t + i * step < limit.
      const std::uint64_t lim = static_cast<std::uint64_t>(limit) << kFracBits;
      k = lim <= t ? 0 : std::min<std::size_t>(m, static_cast<std::size_t>((lim - t + step - 1) / step));
    }

    if (unit && t == 0) {
      for (std::size_t i = 0; i < k * 2; ++i) o[i] += volume * in[i];
    } else {
      interpolate(in, t, step, volume, o, k);
    }
    produced += k;

    if (short_pull && finished) {
      ended = true;
      return produced;
    }
    // Keep the frames from where the position lands for the next pass.
    const std::uint64_t tn = t + k * step;
    std::size_t consumed = static_cast<std::size_t>(tn >> kFracBits);
    std::uint64_t phase = tn & 0xffffffffull;
    if (consumed >= avail) {  // only after a starved pull
      consumed = avail > 0 ? avail - 1 : 0;
      phase = 0;
    }
    const std::size_t keep = std::min<std::size_t>(avail - std::min(consumed, avail), 2);
    std::memcpy(s.hist, in + consumed * 2, keep * 2 * sizeof(float));
    s.held = static_cast<unsigned>(keep);
    s.phase = phase;
    if (short_pull) {
      starved = true;
      return produced;
    }
  }
  return produced;
}

void Mixer::mix_sink(SinkState& s, float* out, std::size_t frames) {
  const std::uint64_t c = s.control.load(std::memory_order_acquire);
  const std::uint32_t gen = detail::generation_of(c);
  if (gen != s.seen_generation || s.incoming.load(std::memory_order_relaxed) != nullptr) {
    discard_stale(s, gen);
    s.seen_generation = gen;
  }
  if (s.paused.load(std::memory_order_relaxed)) return;
  float volume = s.volume.load(std::memory_order_relaxed);
  if (!std::isfinite(volume)) volume = 0.0f;
  const float speed = s.speed.load(std::memory_order_relaxed);
  if (!(speed > 0.0f) || !std::isfinite(speed)) return;  // silence, nothing advances
  const unsigned out_rate = rate_.load(std::memory_order_relaxed);

  std::size_t done = 0;
  int retries = 0;
  while (done < frames) {
    if (!s.current) {
      s.current = s.pending_head;
      if (!s.current) break;
      s.pending_head = s.current->next;
      if (!s.pending_head) s.pending_tail = nullptr;
      s.current->next = nullptr;
      s.reset_interpolator();
    }
    Source& src = *s.current->source;
    const unsigned channels = src.channels();
    const unsigned rate = src.sample_rate();
    if (channels == 0 || channels > kMaxChannels || rate == 0) {
      finish_current(s);
      continue;
    }
    if (rate != s.step_rate || speed != s.step_speed || out_rate != s.step_out_rate) {
      double ratio = static_cast<double>(rate) * static_cast<double>(speed) / static_cast<double>(out_rate);
      if (ratio > kMaxRatio) ratio = kMaxRatio;
      s.step = ratio < kMinRatio ? 0 : static_cast<std::uint64_t>(std::llround(ratio * 4294967296.0));
      // Output frames per pass, so that the input of one pass fits the buffer.
      if (s.step != 0) {
        const std::uint64_t fit = (static_cast<std::uint64_t>(kInputFrames - 4) << kFracBits) / s.step;
        s.max_out = static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, 1u << 16));
      }
      s.step_rate = rate;
      s.step_speed = speed;
      s.step_out_rate = out_rate;
    }
    if (s.step == 0) break;  // too slow to advance: silence
    const std::uint64_t step = s.step;
    bool ended = false, starved = false;
    const std::size_t got = resample(s, src, channels, step, volume, out + done * 2, frames - done, ended, starved);
    done += got;
    if (ended) {
      finish_current(s);
    } else if (starved) {
      // A stream that met a new format returns short with frames: ask again.
      // One with nothing for now gets silence for the rest of the block.
      if (got == 0 || ++retries > 4) break;
    }
  }
}

void convert_for_device(const float* stereo, std::size_t frames, const DeviceConfig& config, void* out) {
  auto sample = [](float x) { return std::clamp(finite_or_zero(x), -1.0f, 1.0f); };
  const unsigned ch = config.channels;
  if (config.format == SampleFormat::F32) {
    float* o = static_cast<float*>(out);
    for (std::size_t i = 0; i < frames; ++i) {
      float l = sample(stereo[2 * i]), r = sample(stereo[2 * i + 1]);
      if (ch == 1) {
        o[i] = 0.5f * (l + r);
        continue;
      }
      float* f = o + i * ch;
      f[0] = l;
      f[1] = r;
      for (unsigned c = 2; c < ch; ++c) f[c] = 0.0f;
    }
  } else {
    short* o = static_cast<short*>(out);
    auto s16 = [](float x) { return static_cast<short>(std::lrint(x * 32767.0f)); };
    for (std::size_t i = 0; i < frames; ++i) {
      float l = sample(stereo[2 * i]), r = sample(stereo[2 * i + 1]);
      if (ch == 1) {
        o[i] = s16(0.5f * (l + r));
        continue;
      }
      short* f = o + i * ch;
      f[0] = s16(l);
      f[1] = s16(r);
      for (unsigned c = 2; c < ch; ++c) f[c] = 0;
    }
  }
}

// ---------------------------------------------------------------- OutputStream

std::unique_ptr<OutputStream> OutputStream::start(std::unique_ptr<PlaybackDevice> device, std::shared_ptr<Mixer> mixer,
                                                  std::string device_name) {
  return std::unique_ptr<OutputStream>(new OutputStream(std::move(device), std::move(mixer), std::move(device_name)));
}

OutputStream::OutputStream(std::unique_ptr<PlaybackDevice> device, std::shared_ptr<Mixer> mixer,
                           std::string device_name)
    : device_(std::move(device)),
      mixer_(std::move(mixer)),
      device_name_(std::move(device_name)),
      config_(device_->config()),
      status_(std::make_shared<detail::StreamStatus>()) {
  if (config_.period_frames == 0) config_.period_frames = 256;
  mix_.resize(config_.period_frames * 2);
  bytes_.resize(config_.period_frames * config_.bytes_per_frame());
  thread_ = std::thread([this] { run(); });
  raise_to_realtime(thread_);
}

OutputStream::~OutputStream() { close(); }

void OutputStream::activate() {
  mixer_->set_sample_rate(config_.sample_rate);
  mixer_->set_active_stream(this);
}

void OutputStream::close() {
  status_->closed.store(true, std::memory_order_release);
  running_.store(false, std::memory_order_release);
  if (!joined_) {
    thread_.join();
    joined_ = true;
    device_.reset();
  }
}

bool OutputStream::closed() const { return status_->closed.load(std::memory_order_acquire); }

std::string OutputStream::failure() const {
  const char* f = status_->failure.load(std::memory_order_acquire);
  return f ? std::string(f) : std::string();
}

OutputHandle OutputStream::handle() const { return OutputHandle(mixer_, status_); }

void OutputStream::run() {
  DenormalScope denormals;
  const std::size_t period = config_.period_frames;
  const std::size_t bpf = config_.bytes_per_frame();
  std::size_t offset = period;  // nothing rendered yet
  while (running_.load(std::memory_order_acquire)) {
    if (offset == period) {
      mixer_->render_for(this, mix_.data(), period);
      convert_for_device(mix_.data(), period, config_, bytes_.data());
      offset = 0;
    }
    WriteOutcome w = device_->write(bytes_.data() + offset * bpf, period - offset, 50);
    if (w.error != 0) {
      status_->failure.store(w.error_text ? w.error_text : "device failed", std::memory_order_release);
      status_->closed.store(true, std::memory_order_release);
      return;
    }
    offset += w.frames;
    frames_written_.fetch_add(w.frames, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- OutputHandle

Result<std::shared_ptr<Sink>> OutputHandle::create_sink() const {
  if (!mixer_ || !status_) return err("no output stream");
  if (status_->closed.load(std::memory_order_acquire)) return err("output stream is closed");
  return mixer_->add_sink();
}

bool OutputHandle::stream_closed() const { return !status_ || status_->closed.load(std::memory_order_acquire); }

}  // namespace velmora::audio
