/*
 * Reads a Standard MIDI File, bare or wrapped in a RIFF RMID container, into a list of events with
 * absolute tick times. The container layer finds the embedded file, the chunk layer walks header
 * and tracks, and a bounds-checked reader decodes each track's bytes. Events of all tracks go into
 * one list, track after track, so the list as a whole is not in time order. The first error ends
 * the parse and the partial result is dropped.
 */
#include "engine/midi/midi_file.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

namespace {

using Bytes = std::span<const std::uint8_t>;

Err invalid(std::string_view what) { return err("invalid midi: " + std::string(what)); }
Err malformed(std::string_view what) { return err("malformed midi: " + std::string(what)); }

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// Checks the length itself, so it may be called near the end of the data; the integer readers
// below do not, and their callers must make sure the bytes exist.
bool tag_is(Bytes b, std::size_t at, const char (&tag)[5]) {
  return b.size() >= at + 4 && b[at] == tag[0] && b[at + 1] == tag[1] && b[at + 2] == tag[2] && b[at + 3] == tag[3];
}
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
// RIFF sizes are little-endian, while the MIDI chunks use the big-endian readers above.
std::uint32_t le32(Bytes b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// A chunk: its tag at `at`, its body clamped to the bytes that are there.
struct Chunk {
  std::size_t at = 0;
  Bytes body;
  std::size_t next = 0;  // where the next chunk would start (may lie past the end)
};
// The caller must have checked that the header fits, or `avail` would wrap. With 100 bytes, at 20,
// header 8, len 15 and pad on, the body is bytes 28 to 42 and next is 44. With len 200 the body is
// cut to 72 bytes and next is 101, one past the end, which stops the callers' loops.
Chunk chunk_at(Bytes b, std::size_t at, std::uint32_t len, std::size_t header, bool pad) {
  Chunk c;
  c.at = at;
  const std::size_t start = at + header;
  const std::size_t avail = b.size() - start;
  c.body = b.subspan(start, std::min<std::size_t>(len, avail));
  std::size_t step = static_cast<std::size_t>(len) + (pad ? (len & 1u) : 0u);
  c.next = step > avail ? b.size() + 1 : start + step;
  return c;
}

// A cursor over one track's bytes. pos_ never exceeds the size as long as peek and skip1 are
// called only when done() is false.
class TrackReader {
 public:
  explicit TrackReader(Bytes b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }

  Result<std::uint8_t> byte() {
    if (pos_ >= b_.size()) return malformed("track data ends inside an event");
    return b_[pos_++];
  }
  Result<std::uint8_t> data_byte() {
    auto r = byte();
    if (r.ok() && (*r & 0x80)) return malformed("data byte " + hex_byte(*r) + " has its high bit set");
    return r;
  }
  // A variable-length quantity: at most four bytes of seven bits.
  Result<std::uint32_t> vlq() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      auto r = byte();
      if (!r.ok()) return err(r.error());
      // The high bit says that another byte follows: 0x81 0x48 gives 1 * 128 + 72 = 200.
      v = v << 7 | (*r & 0x7Fu);
      if (!(*r & 0x80)) return v;
    }
    return malformed("variable-length quantity longer than 4 bytes");
  }
  Result<Bytes> take(std::uint32_t n, std::string_view what) {
    // Compares with what remains instead of adding to pos_, so a huge length cannot overflow. The
    // result is a view into the track, not a copy.
    if (n > b_.size() - pos_) return malformed(std::string(what) + " runs past the end of its track");
    Bytes out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint8_t peek() const { return b_[pos_]; }
  void skip1() { ++pos_; }

 private:
  Bytes b_;
  std::size_t pos_ = 0;
};

// Appends to `out` as it goes, so events read before an error are already in it.
Result<void> parse_track(Bytes body, std::vector<TimedMidiEvent>& out) {
  TrackReader r(body);
  std::uint64_t tick = 0;
  std::uint8_t running = 0;
  while (!r.done()) {
    auto delta = r.vlq();
    if (!delta.ok()) return err(delta.error());
    // Saturates at the largest value instead of wrapping, so time never runs backwards within a
    // track.
    tick = *delta > std::numeric_limits<std::uint64_t>::max() - tick ? std::numeric_limits<std::uint64_t>::max()
                                                                     : tick + *delta;
    if (r.done()) return malformed("track data ends inside an event");
    std::uint8_t status = r.peek();
    if (status & 0x80) {
      r.skip1();
    } else {
      // Running status: the data bytes of a channel message follow directly.
      if (running == 0) return malformed("running status with no earlier status byte");
      status = running;
    }
    if (status < 0xF0) {
      // Only channel messages set the running status; meta and system exclusive events leave it
      // alone. After 90 3C 64, the bytes 00 40 64 are a zero delta and a second note-on for
      // channel 0.
      running = status;
      const std::uint8_t type = status & 0xF0, ch = status & 0x0F;
      auto d1 = r.data_byte();
      if (!d1.ok()) return err(d1.error());
      std::uint8_t d2 = 0;
      // Program change and channel pressure carry one data byte, the other channel messages two.
      // Reading the wrong number would put all later events out of step.
      if (type != 0xC0 && type != 0xD0) {
        auto v = r.data_byte();
        if (!v.ok()) return err(v.error());
        d2 = *v;
      }
      TimedMidiEvent e;
      e.channel = ch;
      e.tick = tick;
      switch (type) {
        case 0x80:
          e.kind = MidiEventKind::NoteOff;
          e.data[0] = *d1;
          break;
        // A note-on with velocity 0 is passed on as NoteOn, not turned into NoteOff.
        case 0x90:
          e.kind = MidiEventKind::NoteOn;
          e.data[0] = *d1;
          e.data[1] = d2;
          break;
        case 0xB0:
          e.kind = MidiEventKind::Controller;
          e.data[0] = *d1;
          e.data[1] = d2;
          break;
        case 0xC0:
          e.kind = MidiEventKind::ProgramChange;
          e.data[0] = *d1;
          break;
        case 0xE0: {
          e.kind = MidiEventKind::PitchBend;
          // Joins two 7-bit halves, low half first, and stores the 14-bit value as two full bytes.
          // The centre position 00 40 becomes 0x2000, stored as 00 20.
          const std::uint16_t v = static_cast<std::uint16_t>(*d1 | d2 << 7);
          e.data[0] = static_cast<std::uint8_t>(v & 0xFF);
          e.data[1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        // Continues the outer loop; the data bytes are already consumed, so the next event starts
        // in the right place.
        default: continue;  // aftertouch
      }
      out.push_back(e);
      continue;
    }
    if (status == 0xFF) {
      auto type = r.byte();
      if (!type.ok()) return err(type.error());
      auto len = r.vlq();
      if (!len.ok()) return err(len.error());
      auto data = r.take(*len, "meta event");
      if (!data.ok()) return err(data.error());
      // Bytes after this event are ignored. A track that simply runs out between events is
      // accepted as well.
      if (*type == 0x2F) return {};  // end of track
      if (*type == 0x51) {
        if (data->size() < 3) return invalid("set-tempo event of " + std::to_string(data->size()) + " bytes");
        TimedMidiEvent e;
        e.kind = MidiEventKind::Tempo;
        // Microseconds per quarter note: 07 A1 20 is 500000, which is 120 beats per minute.
        e.tempo = std::uint32_t((*data)[0]) << 16 | std::uint32_t((*data)[1]) << 8 | (*data)[2];
        e.tick = tick;
        out.push_back(e);
      }
      continue;
    }
    if (status == 0xF0 || status == 0xF7) {
      auto len = r.vlq();
      if (!len.ok()) return err(len.error());
      auto data = r.take(*len, "system exclusive event");
      if (!data.ok()) return err(data.error());
      continue;
    }
    return invalid("system message " + hex_byte(status) + " inside a track");
  }
  return {};
}

Result<ParsedMidi> parse_smf(Bytes b) {
  // Chunks of other kinds may stand before the header.
  std::size_t at = 0;
  std::optional<Chunk> header;
  while (!header) {
    // Must come before the subtraction below, because chunk_at may put the next position past the
    // end.
    if (at >= b.size()) return invalid("no midi header chunk");
    if (b.size() - at < 8) return invalid("invalid midi header");
    if (tag_is(b, at, "MTrk")) return invalid("expected header, found track");
    Chunk c = chunk_at(b, at, be32(b, at + 4), 8, false);
    if (tag_is(b, at, "MThd")) {
      header = c;
      break;
    }
    at = c.next;
  }
  const Bytes h = header->body;
  if (h.size() < 6) return invalid("invalid midi header");
  ParsedMidi out;
  out.format = be16(h, 0);
  if (out.format > 2) return invalid("invalid midi header");
  const std::uint16_t declared = be16(h, 2);
  const std::uint16_t div = be16(h, 4);
  if (div & 0x8000) {
    // The high byte is a negative frame rate: 0xE728 has 0xE7 = -25, so 25 frames per second with
    // 0x28 = 40 ticks each.
    const int fps = -static_cast<int>(static_cast<std::int8_t>(div >> 8));
    if (fps != 24 && fps != 25 && fps != 29 && fps != 30) return invalid("invalid midi header");
    out.division.timecode = true;
    out.division.frames_per_second = static_cast<std::uint8_t>(fps);
    out.division.ticks_per_frame = static_cast<std::uint8_t>(div & 0xFF);
  } else {
    out.division.ticks_per_quarter = div;
  }
  // The declared tracks, skipping chunks of other kinds; a file that ends
  // early keeps the tracks it has.
  at = header->next;
  // Only MTrk chunks count towards the declared number, and tracks beyond it are not read. A track
  // cut short by the end of the file still fails if the cut falls inside an event.
  while (out.tracks < declared && at < b.size() && b.size() - at >= 8) {
    Chunk c = chunk_at(b, at, be32(b, at + 4), 8, false);
    if (tag_is(b, at, "MTrk")) {
      auto r = parse_track(c.body, out.events);
      if (!r.ok()) return err(r.error());
      ++out.tracks;
    }
    at = c.next;
  }
  return out;
}

}  // namespace

Result<ParsedMidi> parse_midi(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return invalid("not a midi file");
  if (tag_is(bytes, 0, "MThd")) return parse_smf(bytes);
  if (!tag_is(bytes, 0, "RIFF")) return invalid("not a midi file");
  if (bytes.size() < 8) return invalid("no main riff chunk");
  // Padding does not matter here, since only the body of this outer chunk is used.
  const Chunk riff = chunk_at(bytes, 0, le32(bytes, 4), 8, false);
  const Bytes body = riff.body;
  if (body.size() < 4) return invalid("failed to read riff formtype");
  if (!tag_is(body, 0, "RMID")) return invalid("not an rmid riff file");
  // The first non-empty "data" chunk holds the file; odd sizes are padded.
  std::size_t at = 4;
  // Starts at 4, just after the form type, and needs 8 bytes for a chunk's tag and size.
  while (at < body.size() && body.size() - at >= 8) {
    const Chunk c = chunk_at(body, at, le32(body, at + 4), 8, true);
    if (tag_is(body, at, "data") && !c.body.empty()) return parse_smf(c.body);
    at = c.next;
  }
  return invalid("no rmid data chunk");
}

}  // namespace velmora
