#pragma once
// Standard MIDI files and RMID containers, parsed from bytes into the events
// the renderer plays. A pure function: no I/O, no global state; every read
// is checked against the end of its chunk.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace velmora {

enum class MidiEventKind : std::uint8_t { NoteOn, NoteOff, ProgramChange, Controller, PitchBend, Tempo };

struct TimedMidiEvent {
  MidiEventKind kind = MidiEventKind::NoteOn;
  std::uint8_t channel = 0;  // 0..15
  // Note and velocity, program, controller and value; a pitch bend keeps its
  // 14-bit value (0..16383, centre 8192) little-endian in the two bytes.
  std::uint8_t data[2] = {0, 0};
  std::uint32_t tempo = 0;  // microseconds per quarter note (Tempo only)
  std::uint64_t tick = 0;   // from the start of its track

  std::uint16_t bend() const { return static_cast<std::uint16_t>(data[0] | data[1] << 8); }
};

// The header's timing word, unpacked.
struct MidiDivision {
  bool timecode = false;
  std::uint16_t ticks_per_quarter = 0;  // metrical
  std::uint8_t frames_per_second = 0;   // timecode: 24, 25, 29 (29.97) or 30, as stored
  std::uint8_t ticks_per_frame = 0;     // timecode
};

struct ParsedMidi {
  std::uint16_t format = 0;
  MidiDivision division;
  std::size_t tracks = 0;  // track chunks read
  // Playable events, track by track in file order, each track in its own
  // order (not yet merged by time).
  std::vector<TimedMidiEvent> events;
};

// Parses a Standard MIDI File or an RMID file. Container and header faults
// read "invalid midi: {}"; faults inside a track "malformed midi: {}" or
// "invalid midi: {}".
Result<ParsedMidi> parse_midi(std::span<const std::uint8_t> bytes);

}  // namespace velmora
