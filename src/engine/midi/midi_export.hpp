#pragma once
// Writing a rendered clip to a 2-channel 32-bit float WAV file. Failures are
// printed on the engine's standard error, never replied.
#include <optional>
#include <string>

#include "engine/midi/midi_render.hpp"

namespace velmora {

// Writes the file; the message of the first failing step ("Error creating
// '{}': {}", "Error writing RIFF: {}", ...), or nothing on success. A
// partly written file is left in place.
std::optional<std::string> write_midi_export_file(const std::string& path, const RenderedMidi& clip);

// The same, printing a failure as one line on standard error.
void write_midi_export(const std::string& path, const RenderedMidi& clip);

}  // namespace velmora
