/*
 * Turns one speech request into a playing track by way of an external program that writes a WAV
 * file. speak_job drives the flow: it settles voice, text and rate, looks the clip up by those
 * three, and on a miss runs synthesize_with_say on the blocking pool, decodes the bytes and stores
 * the clip for later requests. The synthesis creates its output file, runs the child, reads the
 * file back and deletes it. Failures travel as error results, and memory charges follow the
 * buffers they cover.
 */
#include "engine/speech/speech_synth.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include "base/text.hpp"
#include "engine/loading/child_process.hpp"
#include "engine/loading/decode.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly. The length check
// comes first so that b[i] stays in range.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all eight are filled.
  while (got < sizeof v) {
    const ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // not expected on Linux; the name is still checked by O_EXCL
    }
  }
  return v;
}

std::string join_path(const std::string& dir, const std::string& file) {
  if (dir.empty() || dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

// Creates the output file under a fresh random name (owner-only, never
// through a link); a name that exists is drawn again.
Result<std::string> create_speech_file() {
  const std::string dir = speech_temp_dir();
  int last = EEXIST;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string path = join_path(dir, "velmora_speech_" + std::to_string(random_u64()) + ".wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Only the path goes back, since the child opens the file by name; from here on the caller
      // has to delete it.
      return path;
    }
    last = errno;
    // Only a taken name is worth another draw. Any other error, such as a missing directory, would
    // meet the next name as well.
    if (last != EEXIST) break;
  }
  return err("Error creating speech output file in '" + dir + "': " + os_error_text(last));
}

// The file's bytes, charged to `budget` (when given) by its size before
// any is read; a file that grows meanwhile is read only up to that size.
Result<std::string> read_whole(const std::string& path, const MemoryBudget* budget, MemoryCharge* charge) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  // Without a budget this limit is never reached and reading goes on to the end of the file.
  std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  if (budget && charge) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    cap = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    auto c = budget->charge(cap, "the speech clip");
    if (!c) {
      ::close(fd);
      return err(c.error());
    }
    *charge = std::move(c.value());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // With a cap of 100000 and full reads, the first pass takes 65536 bytes, the second 34464, and
    // the third finds no room and ends the loop.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    if (room == 0) break;
    const ssize_t n = ::read(fd, buf, room);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_default_speech_voice(std::string_view voice) {
  const std::string_view t = trim_unicode_ws(voice);
  return ascii_ieq(t, "default_voice") || ascii_ieq(t, "voice_default");
}

ResolvedVoice resolve_speech_voice(std::string_view voice) {
  const std::string_view t = trim_unicode_ws(voice);
  // The test is on the trimmed text, so a voice of nothing but blanks lands here too.
  if (t.empty()) return {std::string("Samantha"), "Samantha"};
  if (is_default_speech_voice(t)) return {std::nullopt, kDefaultVoiceLabel};
  return {std::string(t), std::string(t)};
}

std::uint32_t rounded_speech_rate(float rate) {
  // NaN needs its own test: every comparison with it is false, so std::max would hand it back. A
  // rate of 12 becomes 60, and 199.5 rounds to 200.
  double r = std::isnan(rate) ? 60.0 : std::max(static_cast<double>(rate), 60.0);
  r = std::round(r);  // halves away from zero
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  // Tested before the cast, because converting a double outside the range of the target type is
  // undefined; infinity ends here as well.
  if (r >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

std::vector<std::string> say_arguments(const std::string& program, const std::string& text,
                                       const std::optional<std::string>& voice_argument, std::uint32_t rate,
                                       const std::string& path) {
  std::vector<std::string> argv{program};
  // Without a voice argument the whole "-v" pair is left out, and the program picks its own
  // default voice.
  if (voice_argument) {
    argv.push_back("-v");
    argv.push_back(*voice_argument);
  }
  argv.insert(argv.end(), {"-r", std::to_string(rate), "-o", path, "--file-format=WAVE", "--data-format=LEF32@48000",
                           "--channels=2"});
  // The text goes last as a single element, so blanks and quotes in it do not split it. For
  // example, "-5 degrees" is passed as " -5 degrees".
  argv.push_back(!text.empty() && text.front() == '-' ? " " + text : text);
  return argv;
}

std::string speech_temp_dir() {
  if (const char* s = std::getenv("SPEECH_TMPDIR"); s && is_valid_utf8(s)) {
    std::error_code ec;
    // The overload with an error code returns false instead of throwing when the path cannot be
    // examined, and TMPDIR is tried next.
    if (std::filesystem::is_directory(s, ec)) return s;
  }
  if (const char* t = std::getenv("TMPDIR")) return t;
  return "/tmp";
}

Result<std::string> synthesize_with_say(const ExternalPrograms& programs, const std::string& text,
                                        const std::optional<std::string>& voice_argument, std::uint32_t rate,
                                        const MemoryBudget* budget, MemoryCharge* charge) {
  auto created = create_speech_file();
  if (!created) return err(created.error());
  const std::string path = created.value();
  const std::string voice_shown = voice_argument ? *voice_argument : kDefaultVoiceLabel;

  const auto argv = say_arguments(programs.say, text, voice_argument, rate, path);
  // The limit is a fixed point in time taken just before the start, so creating the file does not
  // count against it.
  const auto deadline = std::chrono::steady_clock::now() + programs.say_timeout;
  auto ran = run_child_collect(argv, deadline, nullptr, std::chrono::milliseconds(5));
  if (!ran) {
    ::unlink(path.c_str());
    return err("Error running speech synth: " + ran.error());
  }
  const ChildRun& run = ran.value();
  if (run.end == ChildRun::End::NotStarted) {
    ::unlink(path.c_str());
    return err("Error running speech synth: " + run.start_error);
  }
  if (run.end != ChildRun::End::Exited) {
    ::unlink(path.c_str());
    // The cast drops fractions: a limit of 1500 ms is shown as 1 s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(programs.say_timeout).count();
    return err("Error: speech synth timed out after " + std::to_string(secs) + " s (voice '" + voice_shown + "')");
  }
  // Read, then delete, before the exit status is looked at.
  auto bytes = read_whole(path, budget, charge);
  ::unlink(path.c_str());
  // WEXITSTATUS means something only after a normal exit, hence the order; a child ended by a
  // signal counts as failed. This test precedes the one on the read result, so the program's own
  // error text wins over a read error.
  if (!(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0)) {
    const std::string stderr_text(trim_unicode_ws(utf8_lossy(run.err)));
    return err("Error: speech synth failed (voice '" + voice_shown + "', status " +
               process_status_text(run.wait_status) + "): " + stderr_text);
  }
  // A refusal by the budget is passed on word for word; other read errors get a prefix.
  if (!bytes) return err(is_memory_refusal(bytes.error()) ? bytes.error()
                                                          : "Error reading speech output from 'say': " + bytes.error());
  // The file existed before the program ran, so a run that exits with 0 but writes nothing shows
  // up here and not as a missing file.
  if (bytes->empty()) return err("Error: speech synth produced empty output");
  return std::move(bytes).value();
}

// The parameters are taken by value because they must live in the coroutine's frame across each
// suspension. An early error return leaves the channel silent, as its previous track has been
// stopped by then.
asio::awaitable<Result<bool>> speak_job(SpeechContextHandle ctx, std::string channel, SpeechJob job,
                                        SharedCell<std::string> voice_cell, SharedCell<float> rate_cell) {
  // 1. The previous utterance stops first, whatever happens after.
  remove_and_stop_track(ctx->tracks, channel);
  // 2.-4. Voice and rate: the job's own, else the channel's.
  const std::string voice = job.voice ? *job.voice : voice_cell->get();
  // Kept for the start of the track, where the default voice decides about the pitch.
  const bool default_voice = is_default_speech_voice(voice);
  const float rate = job.rate ? *job.rate : rate_cell->get();
  ResolvedVoice resolved = resolve_speech_voice(voice);
  // 5. Text.
  const std::string text(trim_unicode_ws(job.text));
  if (text.empty()) co_return err("Error: speech text is empty");
  // 6.-7. The key.
  const std::uint32_t rounded = rounded_speech_rate(rate);
  // The key holds the trimmed text and the rounded rate, so rates of 199.6 and 200.2 share one
  // clip. It uses the label because the default voice has no argument.
  SpeechCacheKey key{resolved.label, text, rounded};
  // 8. Lookup.
  std::shared_ptr<const SpeechClip> clip =
      ctx->speech.speech_cache.write([&](SpeechCache& c) { return c.lookup(key); });
  // The cache is not held during synthesis, so two channels that miss on the same key may both run
  // the program.
  if (!clip) {
    // 9. Miss: synthesize on the blocking pool; the file's bytes are charged
    // to the memory budget before they are read.
    ExternalPrograms programs = ctx->programs;
    std::optional<std::string> voice_arg = resolved.argument;
    std::string say_text = text;
    const std::optional<MemoryBudget> memory = ctx->memory;
    auto raw_charge = std::make_shared<MemoryCharge>();
    // The work owns copies of its inputs, as it runs on another thread. The charge is shared with
    // this coroutine, so it outlasts the work for as long as the bytes are in use.
    auto work = [programs, say_text, voice_arg, rounded, memory, raw_charge]() -> Result<std::string> {
      try {
        return synthesize_with_say(programs, say_text, voice_arg, rounded, memory ? &*memory : nullptr,
                                   raw_charge.get());
      } catch (const std::exception& e) {
        return err(std::string("Error spawning speech synth: ") + e.what());
      }
    };
    Result<std::string> bytes = co_await run_blocking(ctx->pool, std::move(work));
    if (!bytes) co_return err(bytes.error());
    const std::string& raw = bytes.value();
    // The clip is at most twice the file's bytes (16-bit samples become
    // floats): that much is charged before it is decoded, then its own size.
    MemoryCharge clip_charge;
    if (memory) {
      // A file of 1000000 bytes is charged as 2000000 here, on top of the charge for the file
      // itself.
      auto c = memory->charge(2 * static_cast<std::uint64_t>(raw.size()), "the speech clip");
      if (!c) co_return err(c.error());
      clip_charge = std::move(c.value());
    }
    auto decoded =
        decode_speech_wav(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (!decoded)
      co_return err("Error decoding speech audio from 'say' (voice '" + resolved.label + "'): " + decoded.error());
    // The file's bytes are freed before their charge is given back, so the budget does not count
    // less than is held. The reference `raw` is dead from here on.
    bytes = err(std::string());
    *raw_charge = MemoryCharge();
    if (memory) {
      // The estimate is given back before the true size is charged; otherwise both would count at
      // once and a clip that fits could be refused. 480000 samples then cost 1920000 bytes.
      clip_charge = MemoryCharge();
      auto c = memory->charge(static_cast<std::uint64_t>(decoded->samples.size()) * sizeof(float), "the speech clip");
      if (!c) co_return err(c.error());
      clip_charge = std::move(c.value());
    }
    // 10. Insert (another channel may have stored it meanwhile); the cache
    // and the track share the one charged buffer.
    clip = share_charged(std::move(decoded).value(), std::move(clip_charge));
    ctx->speech.speech_cache.write([&](SpeechCache& c) { c.insert(key, clip); });
  }
  // 11. The request's effect.
  EffectChain effects;
  // Built only now because the effect needs the sample rate of the finished clip. If it fails, the
  // clip is already cached and a retry can skip the synthesis.
  if (job.effect) {
    if (!ctx->create_effect)
      co_return err("Error: effect '" + *job.effect +
                    "' cannot be built: the effect processors (create_effect) are not part of this build");
    CreateTrackEffect make = ctx->create_effect;
    std::string kind = *job.effect;
    Command cmd = job.command;
    auto building = make(std::move(kind), std::move(cmd), clip->sample_rate);
    Result<std::unique_ptr<BusEffect>> fx = co_await std::move(building);
    if (!fx) co_return err(fx.error());
    effects.push_back(std::move(fx).value());
  }
  // 12. Start the track under the channel's name.
  GeneratedTrackArgs args;
  // The channel's name doubles as the track's name, which is how the next job finds this utterance
  // to stop it.
  args.name = channel;
  args.source = "speech:" + resolved.label;
  args.aux = resolved.label;
  args.shared_samples = SampleBuffer(clip, &clip->samples);
  args.effects = std::move(effects);
  args.sample_rate = clip->sample_rate;
  args.channels = clip->channels;
  args.volume = job.volume;
  args.fadein = job.fadein;
  args.pan = job.pan;
  // The default voice is played unshifted, whatever pitch the job asks for.
  args.semitones = default_voice ? 0.0f : job.pitch;
  args.speech = true;
  StartSpeechTrack start = ctx->start_track;
  // Calling an empty std::function would throw, so a missing starter is turned into an error
  // reply.
  if (!start) co_return err("Error: speech tracks cannot be started: no track starter installed");
  auto starting = start(std::move(args));
  std::string reply = co_await std::move(starting);
  // 13. An error reply in any letter case fails the job.
  if (reply.size() >= 5 && ascii_ieq(std::string_view(reply).substr(0, 5), "error")) co_return err(reply);
  // The value is the flag and not a verdict: false still means that the utterance started.
  co_return job.uninterruptible;
}

}  // namespace velmora
