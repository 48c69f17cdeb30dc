#include "engine/tracks/sources.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/finite_samples.hpp"

namespace velmora {

namespace {

// The clip's samples enter the block only through these two, which make a
// NaN or an infinity 0 as they copy: a voice with nothing to do leaves the
// frames as they are, so the source's copy is the last pass over them.
bool read_clip_frame(const std::vector<float>& s, std::uint16_t channels, std::uint64_t pos, float& l, float& r) {
  const std::uint64_t f = pos / 2;
  if (channels == 1) {
    if (f >= s.size()) return false;
    l = r = finite_or_zero(s[f]);
    return true;
  }
  const std::uint64_t i = f * channels;
  if (i + 1 >= s.size()) return false;
  l = finite_or_zero(s[i]);
  r = finite_or_zero(s[i + 1]);
  return true;
}

// Frames p, p + 2, ... (k of them) of a clip, all known to lie inside it.
void copy_run(const std::vector<float>& s, std::uint16_t channels, std::uint64_t p, std::size_t k, float* out) {
  const std::uint64_t f0 = p / 2;
  if (channels == 1) {
    const float* src = s.data() + f0;
    for (std::size_t j = 0; j < k; ++j) out[2 * j] = out[2 * j + 1] = finite_or_zero(src[j]);
  } else if (channels == 2) {
    copy_finite(out, s.data() + 2 * f0, k * 2);
  } else {
    const float* src = s.data() + f0 * channels;
    for (std::size_t j = 0; j < k; ++j, src += channels) {
      out[2 * j] = finite_or_zero(src[0]);
      out[2 * j + 1] = finite_or_zero(src[1]);
    }
  }
}

// Frames that can be copied from position p before `limit` (exclusive) and
// before the clip's last output position, so every read lies in the buffer.
std::size_t run_before(std::uint64_t p, std::uint64_t limit, std::uint64_t total, std::size_t want) {
  const std::uint64_t b = std::min(limit, total > 0 ? total - 1 : 0);
  if (p >= b) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>((b - p + 1) / 2, want));
}

// Scales frames by the de-click ramp while it runs; the first frame is silent.
void apply_declick(float* lr, std::size_t frames, std::uint64_t len, std::uint64_t& rem) {
  for (std::size_t k = 0; k < frames && len != 0 && rem != 0; ++k) {
    const float g = static_cast<float>(len - rem) / static_cast<float>(len);
    lr[2 * k] *= g;
    lr[2 * k + 1] *= g;
    --rem;
  }
}

}  // namespace

FiniteStretches::FiniteStretches(std::size_t clip_samples) {
  const std::size_t words = (clip_samples / kSamples + 64) / 64;
  finite_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);  // all 0
  bad_ = std::make_unique<std::atomic<std::uint64_t>[]>(words);
}

std::shared_ptr<FiniteStretches> FiniteStretches::of(const SampleBuffer& clip) {
  if (!clip) return nullptr;
  struct Entry {
    std::weak_ptr<const std::vector<float>> clip;
    std::weak_ptr<FiniteStretches> marks;
  };
  static std::mutex lock;
  static std::vector<Entry> entries;
  std::lock_guard lk(lock);
  std::shared_ptr<FiniteStretches> found;
  // Entries of clips or marks gone are dropped on the way.
  std::erase_if(entries, [&](const Entry& e) {
    auto c = e.clip.lock();
    auto m = e.marks.lock();
    if (!c || !m) return true;
    if (c == clip) found = std::move(m);
    return false;
  });
  if (found) return found;
  auto marks = std::make_shared<FiniteStretches>(clip->size());
  entries.push_back({clip, marks});
  return marks;
}

bool FiniteStretches::check(const std::vector<float>& clip, std::size_t first, std::size_t n) {
  if (n == 0) return true;
  const std::size_t last = std::min(first + n, clip.size()) - 1;
  for (std::size_t c = first / kSamples; c <= last / kSamples; ++c) {
    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
    if (finite_[c / 64].load(std::memory_order_relaxed) & bit) continue;
    if (bad_[c / 64].load(std::memory_order_relaxed) & bit) return false;
    const std::size_t from = c * kSamples;
    const bool ok = all_finite(clip.data() + from, std::min(kSamples, clip.size() - from));
    (ok ? finite_ : bad_)[c / 64].fetch_or(bit, std::memory_order_relaxed);
    if (!ok) return false;
  }
  return true;
}

bool FiniteStretches::check(const std::vector<float>& clip, std::size_t first, std::size_t n, Known& known) {
  if (first >= known.from && first + n <= known.to) return true;
  if (!check(clip, first, n)) return false;
  // Every stretch touched is finite as a whole; the next ones are looked at
  // now too, so that the blocks that follow find their samples known.
  const std::size_t whole = std::min(clip.size(), (first + n + kSamples - 1) / kSamples * kSamples);
  const std::size_t ahead = std::min(clip.size(), whole + 8 * kSamples);
  const std::size_t to = ahead > whole && check(clip, whole, ahead - whole) ? ahead : whole;
  if (first >= known.from && first <= known.to) {
    known.to = std::max(known.to, to);
  } else {
    known = {first, to};
  }
  return true;
}

std::uint64_t output_total(std::size_t samples, std::uint16_t channels) {
  if (channels == 0) return 0;
  if (channels == 1) return static_cast<std::uint64_t>(samples) * 2;
  if (channels == 2) return samples;
  return static_cast<std::uint64_t>(samples / channels) * 2;
}

std::uint64_t declick_fade_frames(std::uint32_t rate) {
  const std::uint64_t n = (static_cast<std::uint64_t>(rate) + 999) / 1000;
  return std::max<std::uint64_t>(8, n);
}

TrackSource::TrackSource(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                         std::unique_ptr<VoiceProcessor> voice, std::uint64_t start, std::optional<std::uint64_t> end,
                         Atomic<std::uint64_t> cursor, std::optional<SourceTap> tap)
    : end_(end),
      samples_(samples ? std::move(samples) : std::make_shared<const std::vector<float>>()),
      cursor_(cursor ? std::move(cursor) : make_atomic<std::uint64_t>(0)),
      voice_(std::move(voice)),
      rate_(rate),
      channels_(channels) {
  fade_len_ = fade_rem_ = declick_fade_frames(rate);
  if (tap) {
    tap_ = std::move(tap->setting);
    tap_->frames = std::clamp<std::uint32_t>(tap_->frames, 1, kTapMaxFrames);
    tap_state_ = tap->state;
    tap_out_ = tap_state_->make_pending(tap_->path, tap_->frames, rate);
  }
  total_ = output_total(samples_->size(), channels_);
  if (channels_ == 2) finite_ = FiniteStretches::of(samples_);
  position_ = total_ == 0 ? 0 : std::min(start, total_ - 1);
  if (end_ && position_ >= *end_) position_ = *end_;
  if (!voice_) voice_ = voice_processor_new(standalone_voice_handles());
}

TrackSource::~TrackSource() {
  // Often dropped on the audio thread: the writer thread writes the file
  // and frees the buffer.
  if (tap_out_) {
    tap_out_->frames = tap_len_;
    tap_state_->hand_off(std::move(tap_out_));
  }
}

double TrackSource::total_seconds() const {
  if (channels_ == 0 || rate_ == 0) return 0.0;
  return static_cast<double>(samples_->size() / channels_) / static_cast<double>(rate_);
}

bool TrackSource::read_frame(std::uint64_t pos, float& l, float& r) const {
  return read_clip_frame(*samples_, channels_, pos, l, r);
}

std::size_t TrackSource::render(float* out, std::size_t frames) {
  if (samples_->empty() || total_ == 0) return 0;
  const Instant now = std::chrono::steady_clock::now();
  std::size_t n = 0;
  // The bulk of the region in one copy; the frames at its edge one by one.
  const std::size_t run = run_before(position_, end_ ? std::min(*end_, total_) : total_, total_, frames);
  copy_run(*samples_, channels_, position_, run, out);
  position_ += 2 * run;
  n = run;
  while (n < frames) {
    if (position_ >= total_ || (end_ && position_ >= *end_)) break;
    if (!read_frame(position_, out[2 * n], out[2 * n + 1])) break;
    position_ += 2;
    ++n;
  }
  if (n == 0) return 0;
  voice_process_block(*voice_, out, n, now);
  apply_declick(out, n, fade_len_, fade_rem_);
  if (tap_ && tap_len_ < tap_->frames) {
    const std::size_t take = std::min<std::size_t>(n, tap_->frames - tap_len_);
    std::copy(out, out + 2 * take, tap_out_->lr.begin() + static_cast<std::ptrdiff_t>(2 * tap_len_));
    tap_len_ += take;
  }
  cursor_->store(position_, std::memory_order_relaxed);
  return n;
}

namespace {

// The in-place hand-out shared by both track sources: `frames` stereo frames
// of the clip from `position`, when its stretches there are finite and the
// voice leaves them unchanged; then the position (and the cursor) moves on.
template <class Cursor>
bool hand_out_in_place(const SampleBuffer& samples, FiniteStretches* finite, FiniteStretches::Known& known,
                       VoiceProcessor& voice, std::uint64_t& position, Cursor& cursor, std::size_t frames,
                       const float*& from) {
  const float* clip = samples->data() + position;
  if (!finite || !finite->check(*samples, position, 2 * frames, known) ||
      !voice_passes_block(voice, clip[2 * frames - 2], clip[2 * frames - 1]))
    return false;
  from = clip;
  position += 2 * frames;
  cursor->store(position, std::memory_order_relaxed);
  return true;
}

}  // namespace

std::size_t TrackSource::read(float* out, std::size_t frames, const float*& from) {
  // A tap still capturing, the de-click or a clip not stereo take render().
  if (channels_ == 2 && fade_rem_ == 0 && frames > 0 && !(tap_ && tap_len_ < tap_->frames) &&
      run_before(position_, end_ ? std::min(*end_, total_) : total_, total_, frames) == frames) {
    if (hand_out_in_place(samples_, finite_.get(), finite_known_, *voice_, position_, cursor_, frames, from))
      return frames;
  }
  from = out;
  return render(out, frames);
}

std::unique_ptr<TrackSource> build_track_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                std::unique_ptr<VoiceProcessor> voice, std::uint64_t start,
                                                std::optional<std::uint64_t> end, Atomic<std::uint64_t> cursor,
                                                PlaybackTapState& taps) {
  return std::make_unique<TrackSource>(std::move(samples), channels, rate, std::move(voice), start, end,
                                       std::move(cursor), taps.for_new_source());
}

LoopingTrackSource::LoopingTrackSource(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                       std::unique_ptr<VoiceProcessor> voice, std::uint64_t loop_start,
                                       std::optional<std::uint64_t> loop_end, std::uint64_t offset,
                                       Atomic<std::uint64_t> cursor)
    : samples_(samples ? std::move(samples) : std::make_shared<const std::vector<float>>()),
      cursor_(cursor ? std::move(cursor) : make_atomic<std::uint64_t>(0)),
      voice_(std::move(voice)),
      rate_(rate),
      channels_(channels) {
  if (!voice_) voice_ = voice_processor_new(standalone_voice_handles());
  total_ = output_total(samples_->size(), channels_);
  fade_len_ = fade_rem_ = declick_fade_frames(rate);
  if (channels_ == 2) finite_ = FiniteStretches::of(samples_);
  if (total_ == 0) return;
  s_ = std::min(loop_start, total_ - 1);
  e_ = loop_end ? std::min(*loop_end, total_) : total_;
  if (!loop_end || e_ <= s_) e_ = total_;
  position_ = std::max(s_, std::min(offset, total_ - 1));
}

bool LoopingTrackSource::read_frame(std::uint64_t pos, float& l, float& r) const {
  return read_clip_frame(*samples_, channels_, pos, l, r);
}

std::size_t LoopingTrackSource::render(float* out, std::size_t frames) {
  if (samples_->empty() || total_ == 0 || dead_) return 0;
  const Instant now = std::chrono::steady_clock::now();
  std::size_t n = 0;
  while (n < frames) {
    // At the loop end (or past what the clip holds) playback goes straight
    // back to the loop start: the loop repeats every E - S positions.
    if (position_ >= e_ || position_ >= total_) {
      if (last_pass()) {
        dead_ = true;
        break;
      }
      position_ = s_;
    }
    // Plain frames up to the loop end in one copy; the frame at its edge on
    // its own.
    const std::size_t run = run_before(position_, e_, total_, frames - n);
    if (run > 0) {
      copy_run(*samples_, channels_, position_, run, out + 2 * n);
      position_ += 2 * run;
      n += run;
      continue;
    }
    if (read_frame(position_, out[2 * n], out[2 * n + 1])) {
      position_ += 2;
      ++n;
      continue;
    }
    // The rest of the clip holds no whole frame: that is the loop's end. A
    // loop start that cannot be read leaves nothing to play.
    if (position_ == s_ || last_pass()) {
      dead_ = true;
      break;
    }
    position_ = s_;
  }
  if (n == 0) return 0;
  voice_process_block(*voice_, out, n, now);
  apply_declick(out, n, fade_len_, fade_rem_);
  cursor_->store(position_, std::memory_order_relaxed);
  return n;
}

std::size_t LoopingTrackSource::read(float* out, std::size_t frames, const float*& from) {
  // Only a run that reaches no loop end; the frames at the seam take render().
  if (channels_ == 2 && fade_rem_ == 0 && frames > 0 && !dead_ && position_ < e_ &&
      run_before(position_, e_, total_, frames) == frames) {
    if (hand_out_in_place(samples_, finite_.get(), finite_known_, *voice_, position_, cursor_, frames, from))
      return frames;
  }
  from = out;
  return render(out, frames);
}

namespace {

class PlaceHeldSource final : public audio::Source {
 public:
  PlaceHeldSource(std::unique_ptr<audio::Source> inner, SharedTrackPlace place)
      : inner_(std::move(inner)), place_(std::move(place)) {}
  unsigned channels() const override { return inner_->channels(); }
  unsigned sample_rate() const override { return inner_->sample_rate(); }
  std::size_t render(float* out, std::size_t frames) override { return inner_->render(out, frames); }
  std::size_t read(float* out, std::size_t frames, const float*& from) override {
    return inner_->read(out, frames, from);
  }
  bool finished() const override { return inner_->finished(); }

 private:
  std::unique_ptr<audio::Source> inner_;
  SharedTrackPlace place_;
};

}  // namespace

std::unique_ptr<audio::Source> holding_place(std::unique_ptr<audio::Source> source, SharedTrackPlace place) {
  if (!place || !source) return source;
  return std::make_unique<PlaceHeldSource>(std::move(source), std::move(place));
}

}  // namespace velmora
