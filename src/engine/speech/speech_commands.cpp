/*
 * Checks the arguments of the speech actions, carries them out and words the replies. Speaking,
 * stopping, clearing and killing are sent to the channel's worker, so their OK means the request
 * was handed over, not that it has taken effect. Voice and rate changes are written straight into
 * the channel's shared cells. Speak, new and set go through ensure_speech_instance, which can
 * create the channel; stop, clear and kill need one that is already registered.
 */
#include "engine/speech/speech_commands.hpp"

#include <sys/random.h>

#include <cstdint>
#include <random>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/loading/child_process.hpp"
#include "engine/speech/speech_channel.hpp"
#include "engine/speech/speech_synth.hpp"

namespace velmora {

namespace {

const char* const kTextNul = "Error: speech text contains a NUL character";
const char* const kVoiceNul = "Error: speech voice contains a NUL character";
const char* const kNameRequired = "Error: speech name is required";

bool has_nul(const std::optional<std::string>& s) { return s && s->find('\0') != std::string::npos; }

std::string rate_text(float rate) { return fixed_decimal_text(static_cast<double>(rate), 1); }

// "voice=<voice>, rate=<rate>" parts read with both cells held.
template <class F>
std::string with_cells(const SpeechChannel& ch, F&& format) {
  // Nests the reads, voice outside and rate inside, so the pair is shown as it stood at one
  // moment. cmd_speech_list uses the same order.
  return ch.voice->read([&](const std::string& v) { return ch.rate->read([&](float r) { return format(v, r); }); });
}

std::uint16_t random_u16() {
  std::uint16_t v = 0;
  // A short or failed read falls back to std::random_device, so the function yields a number
  // either way.
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = static_cast<std::uint16_t>(rd());
  }
  return v;
}

// Returns a copy of the sender, so the send happens after the registry's lock is released.
std::optional<SpeechSender> registered_sender(const SpeechState& state, const std::string& name) {
  return state.speech_instances.read([&](const SpeechRegistry& m) -> std::optional<SpeechSender> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second.sender;
  });
}

// An utterance that is not cached needs the synthesis program: without it
// on the search path nothing would ever be heard, so the request is refused
// before it is queued. The key is the one the worker will use.
std::optional<std::string> missing_synthesiser(const SpeechContext& ctx, const SpeechChannel& channel,
                                               const Command& cmd, const std::string& text) {
  const std::string& program = ctx.programs.say;
  // The search path is tried first; with the program present no key has to be built.
  if (program_on_search_path(program)) return std::nullopt;
  // The command's own voice and rate win, and the channel's cells fill in what is absent. Text is
  // trimmed and the rate rounded, so requests differing only in outer spaces find the same clip.
  const std::string voice = cmd.voice ? *cmd.voice : channel.voice->get();
  const float rate = cmd.rate ? *cmd.rate : channel.rate->get();
  const SpeechCacheKey key{resolve_speech_voice(voice).label, std::string(trim_unicode_ws(text)),
                           rounded_speech_rate(rate)};
  if (ctx.speech.speech_cache.read([&](const SpeechCache& c) { return c.contains(key); })) return std::nullopt;
  return "Error: speech synthesiser '" + program + "' not found on the search path";
}

}  // namespace

SpeechJob speech_job_from_command(const Command& cmd) {
  SpeechJob job;
  job.command = cmd;
  job.text = cmd.text ? *cmd.text : cmd.file ? *cmd.file : std::string();
  job.voice = cmd.voice;
  job.effect = cmd.effect;
  job.rate = cmd.rate;
  job.volume = cmd.volume.value_or(1.0f);
  job.fadein = cmd.fadein.value_or(0.0f);
  job.pan = cmd.pan.value_or(0.0f);
  // An explicit pitch wins even when it is 0: pitch 0 with semitones 5 gives 0, and semitones
  // alone give 5.
  job.pitch = cmd.pitch ? *cmd.pitch : cmd.semitones.value_or(0.0f);
  job.interrupt = cmd.interrupt.value_or(false);
  job.uninterruptible = cmd.uninterruptible.value_or(false);
  return job;
}

// The steps run from cheap to lasting: text and voice are checked, then the channel is found or
// made, then the synthesiser is looked for, and only then is the job queued. A request refused for
// a missing synthesiser therefore still leaves a new channel registered.
std::string cmd_speak(SpeechContext& ctx, const Command& cmd) {
  const std::string name = cmd.name ? *cmd.name : kDefaultSpeechChannel;
  const std::string text = cmd.text ? *cmd.text : cmd.file ? *cmd.file : std::string();
  if (trim_unicode_ws(text).empty()) return "Error: text is required for speak";
  // A NUL would cut the argument handed to the speech program.
  if (text.find('\0') != std::string::npos) return kTextNul;
  if (has_nul(cmd.voice)) return kVoiceNul;
  // Voice and rate given here become the channel's own just when it is created. On an existing
  // channel they travel in the job and leave the cells as they are.
  auto channel = ensure_speech_instance(ctx, name, cmd.voice ? *cmd.voice : kDefaultSpeechVoice,
                                        cmd.rate.value_or(kDefaultSpeechRate));
  if (!channel) return channel.error();
  if (auto missing = missing_synthesiser(ctx, *channel, cmd, text)) return *missing;
  // A true result from send means that the message was not delivered.
  if (channel->sender.send(speech_msg::Speak{speech_job_from_command(cmd)}))
    return "Error: speech instance '" + name + "' not running";
  // Shows the channel's cells, which can differ from the voice and rate of the job just queued.
  return with_cells(*channel, [&](const std::string& v, float r) {
    return "OK: queued speech on '" + name + "' (voice=" + v + ", rate=" + rate_text(r) + ")";
  });
}

std::string cmd_speech_new(SpeechContext& ctx, const std::optional<std::string>& name_in,
                           const std::optional<std::string>& voice_in, std::optional<float> rate_in) {
  // Gives names from "tts0" to "tts65535". One that is already taken is refused below like a name
  // given by the caller, with no second try.
  const std::string name = name_in ? *name_in : "tts" + std::to_string(random_u16());
  if (registered_sender(ctx.speech, name)) return "Error: speech instance '" + name + "' already exists";
  if (has_nul(voice_in)) return kVoiceNul;
  const std::string voice = voice_in ? *voice_in : kDefaultSpeechVoice;
  const float rate = rate_in.value_or(kDefaultSpeechRate);
  auto channel = ensure_speech_instance(ctx, name, voice, rate);
  if (!channel) return channel.error();
  return "OK: speech instance '" + name + "' ready (voice=" + voice + ", rate=" + rate_text(rate) + ")";
}

std::string cmd_speech_set(SpeechContext& ctx, const std::string& name, const std::optional<std::string>& voice,
                           std::optional<float> rate) {
  if (name.empty()) return kNameRequired;
  if (has_nul(voice)) return kVoiceNul;
  // Creates the channel when the name is unknown, so set works without an earlier new. The
  // arguments then serve as starting values, with defaults for those that are absent.
  auto channel =
      ensure_speech_instance(ctx, name, voice ? *voice : kDefaultSpeechVoice, rate.value_or(kDefaultSpeechRate));
  if (!channel) return channel.error();
  // Both cells are written here and nothing is sent, so the reply and the
  // listing show exactly what was set; speaking raises a rate below 60.
  if (voice) channel->voice->set(*voice);
  // An absent field leaves its cell unchanged, so voice and rate can be set one at a time.
  if (rate) channel->rate->set(*rate);
  return with_cells(*channel, [&](const std::string& v, float r) {
    return "OK: speech '" + name + "' set to voice=" + v + " rate=" + rate_text(r);
  });
}

std::string cmd_speech_stop(SpeechState& state, const std::string& name) {
  if (name.empty()) return kNameRequired;
  auto sender = registered_sender(state, name);
  if (!sender) return "Error: speech instance '" + name + "' not found";
  // Differs from "not found": the entry is still registered, but its worker has closed the queue
  // and is about to remove it.
  if (sender->send(speech_msg::Stop{})) return "Error: speech instance '" + name + "' not running";
  return "OK: stopped speech '" + name + "'";
}

std::string cmd_speech_clear(SpeechState& state, const std::string& name) {
  if (name.empty()) return kNameRequired;
  auto sender = registered_sender(state, name);
  if (!sender) return "Error: speech instance '" + name + "' not found";
  // The worker treats Clear like Stop, so the current utterance ends together with the queue.
  if (sender->send(speech_msg::Clear{})) return "Error: speech instance '" + name + "' not running";
  return "OK: cleared speech queue '" + name + "'";
}

std::string cmd_speech_kill(SpeechState& state, const std::string& name) {
  if (name.empty()) return kNameRequired;
  auto sender = registered_sender(state, name);
  if (!sender) return "Error: speech instance '" + name + "' not found";
  (void)sender->send(speech_msg::Kill{});  // the worker removes the entry when it handles it
  return "OK: killed speech '" + name + "'";
}

// One line per channel, with newlines between lines and none at the end. The registry stays locked
// for reading throughout, so the list is a single snapshot of its entries.
std::string cmd_speech_list(const SpeechState& state) {
  return state.speech_instances.read([](const SpeechRegistry& m) -> std::string {
    if (m.empty()) return "No speech instances";
    std::string out;
    for (const auto& [name, inst] : m) {
      if (!out.empty()) out.push_back('\n');
      out += inst.voice->read([&](const std::string& v) {
        return inst.rate->read([&](float r) { return name + " voice=" + v + " rate=" + rate_text(r); });
      });
    }
    return out;
  });
}

std::string cmd_speech_voices() {
  return "Say voices:\nSay voices unavailable on this platform\n\nNative voices:\nNative voices unsupported on this "
         "platform";
}

// Stores the volume as given, without clamping. The log callback may be empty, hence the test
// before each use; it runs once before and once after the change.
std::string cmd_speech_volume(RwCell<float>& global_speech_volume, float volume,
                              const std::function<void(std::string_view)>& debug_log) {
  if (debug_log) debug_log("cmd_speech_volume ENTER: volume=" + plain_decimal_text(volume));
  global_speech_volume.set(volume);
  std::string reply = "OK: global speech volume=" + plain_decimal_text(volume);
  if (debug_log) debug_log("cmd_speech_volume: " + reply);
  return reply;
}

}  // namespace velmora
