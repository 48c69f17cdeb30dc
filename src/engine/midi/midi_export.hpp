#pragma once
// Writing a rendered clip to a 2-channel 32-bit float WAV file, whole or not
// at all (base/replace_file.hpp): a failure leaves an existing file as it was.
#include <optional>
#include <string>

#include "engine/midi/midi_render.hpp"

namespace velmora {

// Writes the file; the failure's text, or nothing on success.
std::optional<std::string> write_midi_export_file(const std::string& path, const RenderedMidi& clip);

// The reply of a track that started while its export failed.
std::string midi_export_warning(const std::string& name, const std::string& path, const std::string& error);

}  // namespace velmora
