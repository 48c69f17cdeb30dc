// The MIDI and RMID parser over arbitrary bytes: as a whole file, as the
// body of a track behind a valid header, and inside an RMID container (so
// the track reader is reached without a seed corpus).
// fuzz-sources: src/engine/midi/midi_file.cpp
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/midi/midi_file.hpp"

namespace {

void check(const std::vector<std::uint8_t>& bytes) {
  auto r = velmora::parse_midi(bytes);
  if (!r.ok()) {
    if (r.error().empty()) std::abort();
    return;
  }
  for (const auto& e : r->events) {
    if (e.channel > 15) std::abort();
    if (e.kind == velmora::MidiEventKind::PitchBend && e.bend() > 16383) std::abort();
    if (e.kind != velmora::MidiEventKind::PitchBend && e.kind != velmora::MidiEventKind::Tempo &&
        (e.data[0] > 127 || e.data[1] > 127))
      std::abort();
    if (e.kind == velmora::MidiEventKind::Tempo && e.tempo > 0xFFFFFF) std::abort();
  }
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> raw(data, data + size);
  check(raw);
  std::vector<std::uint8_t> smf = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  put32(smf, static_cast<std::uint32_t>(size), true);
  smf.insert(smf.end(), raw.begin(), raw.end());
  check(smf);
  std::vector<std::uint8_t> rmid = {'R', 'I', 'F', 'F'};
  put32(rmid, static_cast<std::uint32_t>(smf.size() + 13), false);
  rmid.insert(rmid.end(), {'R', 'M', 'I', 'D', 'I', 'N', 'F', 'O', 1, 0, 0, 0, 7, 0, 'd', 'a', 't', 'a'});
  put32(rmid, static_cast<std::uint32_t>(smf.size()), false);
  rmid.insert(rmid.end(), smf.begin(), smf.end());
  check(rmid);
  return 0;
}
