#include "engine/midi/midi_export.hpp"

#include <cstdint>
#include <vector>

#include "base/replace_file.hpp"
#include "base/wav_writer.hpp"

namespace velmora {

std::optional<std::string> write_midi_export_file(const std::string& path, const RenderedMidi& clip) {
  auto file = ReplacingFile::open(path);
  if (!file) return file.error();
  // Sizes modulo 2^32; a clip of at most an hour keeps them exact.
  const std::uint32_t data_len = static_cast<std::uint32_t>(4 * static_cast<std::uint64_t>(clip.samples.size()));
  const WavSpec spec{2, clip.sample_rate, 32, WavSampleKind::Float, WavHeader::Plain};
  const std::vector<std::uint8_t> header = wav_header_image(spec, data_len);
  if (auto w = write_all_bytes(file->fd(), header.data(), header.size()); !w) return w.error();
  static_assert(sizeof(float) == 4);
  // Little-endian host: the samples are written as they lie in memory.
  if (auto w = write_all_bytes(file->fd(), clip.samples.data(), clip.samples.size() * sizeof(float)); !w)
    return w.error();
  if (auto c = file->commit(); !c) return c.error();
  return std::nullopt;
}

std::string midi_export_warning(const std::string& name, const std::string& path, const std::string& error) {
  return "Warning: started '" + name + "'; export to '" + path + "' failed: " + error;
}

}  // namespace velmora
