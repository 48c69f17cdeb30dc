#pragma once
// One utterance from text to a playing track: the voice and rate rules, the
// external `say` program writing a temporary WAV file, the decoder of that
// file, the utterance cache and `speak_job`, which a channel's worker awaits.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/cell.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/speech/speech_context.hpp"
#include "engine/speech/speech_types.hpp"
#include "engine/speech/speech_wav.hpp"

namespace velmora {

inline constexpr const char* kDefaultVoiceLabel = "voice_default";

struct ResolvedVoice {
  std::optional<std::string> argument;  // for "-v"; none for the default voice
  std::string label;                    // cache key, source and aux labels
};

// Trimmed; empty gives Samantha; "default_voice" / "voice_default" (ASCII
// case ignored) gives no argument and the label "voice_default".
ResolvedVoice resolve_speech_voice(std::string_view voice);
// The trimmed voice names the default voice.
bool is_default_speech_voice(std::string_view voice);

// max(rate, 60) (NaN counts as 60), rounded half away from zero, saturated
// to 32 bits.
std::uint32_t rounded_speech_rate(float rate);

// The argument vector of one `say` run. A text that begins with '-' gets one
// leading blank, so that it can never be read as an option.
std::vector<std::string> say_arguments(const std::string& program, const std::string& text,
                                       const std::optional<std::string>& voice_argument, std::uint32_t rate,
                                       const std::string& path);

// SPEECH_TMPDIR when it is valid UTF-8 and names a directory, else TMPDIR
// as it stands, else /tmp.
std::string speech_temp_dir();

// Runs `say` (blocking; on the blocking pool only) and returns the bytes of
// the WAV file it wrote. The file is created by the engine first (a random
// name, owner-only, never through a link) and deleted on every path. With
// a budget, the file's bytes are charged to it (into `charge`) before they
// are read, and a file past it is refused with the budget's reply.
Result<std::string> synthesize_with_say(const ExternalPrograms& programs, const std::string& text,
                                        const std::optional<std::string>& voice_argument, std::uint32_t rate,
                                        const MemoryBudget* budget = nullptr, MemoryCharge* charge = nullptr);

// Stops the channel's previous utterance, synthesizes (or takes from the
// cache) and starts the clip as the track named after the channel. The
// job's uninterruptible flag on success, else the error text.
asio::awaitable<Result<bool>> speak_job(SpeechContextHandle ctx, std::string channel, SpeechJob job,
                                        SharedCell<std::string> voice_cell, SharedCell<float> rate_cell);

}  // namespace velmora
