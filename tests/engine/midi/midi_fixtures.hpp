/*
 * Builds MIDI files and a small SoundFont in memory, byte by byte, so tests need no binary files
 * on disk. Small append helpers write text, integers and variable-length quantities to a byte
 * vector; the chunk builders put a tag and a length around a finished body, so inner parts must be
 * complete before they are wrapped. Tracks are chained together event by event and then wrapped
 * with a header, while the SoundFont is assembled as parallel tables that refer to each other by
 * index. Values are written as given, without checks, which lets tests build malformed input with
 * the same helpers.
 */
#pragma once
// Hand-built MIDI files and a tiny SoundFont for the MIDI tests.
//
// The SoundFont holds one looped sine sample (440 Hz at its root key 69,
// 48 kHz) and presets that play it at different root keys, so a note's
// pitch tells which preset played it:
//   bank 0 program 0        root 69: note 69 sounds at 440 Hz
//   bank 0 program 1        root 57: note 69 sounds at 880 Hz
//   bank 130 program 5      root 81: note 69 sounds at 220 Hz
//   bank 128 program 0      root 45: note 69 sounds at 1760 Hz (percussion)
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::midi_test {

using Bytes = std::vector<std::uint8_t>;

inline void put(Bytes& b, std::initializer_list<std::uint8_t> v) { b.insert(b.end(), v); }
inline void put(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
inline void put_text(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// MIDI chunks store numbers with the high byte first; RIFF and SoundFont data need the
// little-endian le32 and le16 instead.
inline void be32(Bytes& b, std::uint32_t v) {
  put(b, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void be16(Bytes& b, std::uint16_t v) { put(b, {std::uint8_t(v >> 8), std::uint8_t(v)}); }
inline void le32(Bytes& b, std::uint32_t v) {
  put(b, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
inline void le16(Bytes& b, std::uint16_t v) { put(b, {std::uint8_t(v), std::uint8_t(v >> 8)}); }

// Splits v into groups of seven bits, collected lowest first and written out in reverse. For 129
// the groups are 0x01 and 0x81, giving 81 01. Five bytes cover a full 32-bit value, but a MIDI
// file allows only four, so deltas should stay at or below 0x0FFFFFFF.
inline void vlq(Bytes& b, std::uint32_t v) {
  std::uint8_t tmp[5];
  int n = 0;
  // This group is written last, so it alone keeps its high bit clear, which marks the end of the
  // quantity.
  tmp[n++] = v & 0x7F;
  while (v >>= 7) tmp[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
  while (n) b.push_back(tmp[--n]);
}

// A track's events, written with explicit delta times.
struct Events {
  // Tests also read and assign these bytes directly, to wrap a track in another way or to supply a
  // broken one.
  Bytes b;
  // Returns a reference to the same object. In a chain that starts from a temporary Events(), the
  // result has to be copied within the same expression, as the vector passed to smf() does.
  Events& ev(std::uint32_t delta, std::initializer_list<std::uint8_t> bytes) {
    vlq(b, delta);
    put(b, bytes);
    return *this;
  }
  // The channel is ORed into the status byte, so it must be 0 to 15; a larger value would change
  // the kind of event. A velocity of 0 makes this a note off by MIDI convention.
  Events& on(std::uint32_t delta, int ch, int note, int vel = 100) {
    return ev(delta, {std::uint8_t(0x90 | ch), std::uint8_t(note), std::uint8_t(vel)});
  }
  Events& off(std::uint32_t delta, int ch, int note) {
    return ev(delta, {std::uint8_t(0x80 | ch), std::uint8_t(note), 0});
  }
  Events& cc(std::uint32_t delta, int ch, int ctl, int val) {
    return ev(delta, {std::uint8_t(0xB0 | ch), std::uint8_t(ctl), std::uint8_t(val)});
  }
  Events& program(std::uint32_t delta, int ch, int prog) {
    return ev(delta, {std::uint8_t(0xC0 | ch), std::uint8_t(prog)});
  }
  // Microseconds per quarter note in three bytes, so at most 16,777,215; higher bits are dropped.
  // 600000 is written as 09 27 C0.
  Events& tempo(std::uint32_t delta, std::uint32_t us) {
    return ev(delta, {0xFF, 0x51, 0x03, std::uint8_t(us >> 16), std::uint8_t(us >> 8), std::uint8_t(us)});
  }
  // The length is itself a variable-length quantity, so text over 127 bytes works too.
  Events& text(std::uint32_t delta, const std::string& s) {
    vlq(b, delta);
    put(b, {0xFF, 0x01});
    vlq(b, static_cast<std::uint32_t>(s.size()));
    put_text(b, s);
    return *this;
  }
  Events& end(std::uint32_t delta = 0) { return ev(delta, {0xFF, 0x2F, 0x00}); }
};

// Adds no pad byte after an odd body, unlike riff_chunk().
inline Bytes chunk_be(const std::string& tag, const Bytes& body) {
  Bytes b;
  put_text(b, tag);
  be32(b, static_cast<std::uint32_t>(body.size()));
  put(b, body);
  return b;
}

// A Standard MIDI File; `division` is the raw header word.
inline Bytes smf(std::uint16_t format, std::uint16_t division, const std::vector<Events>& tracks) {
  Bytes h;
  be16(h, format);
  // The count follows the list, so an empty list gives a bare 14-byte header.
  be16(h, static_cast<std::uint16_t>(tracks.size()));
  be16(h, division);
  Bytes out = chunk_be("MThd", h);
  for (const auto& t : tracks) put(out, chunk_be("MTrk", t.b));
  return out;
}

// The length leaves out the pad byte: a three-byte body is stored with length 3 but takes 12 bytes
// in all.
inline Bytes riff_chunk(const std::string& tag, const Bytes& body, bool pad = true) {
  Bytes b;
  put_text(b, tag);
  le32(b, static_cast<std::uint32_t>(body.size()));
  put(b, body);
  if (pad && (body.size() & 1)) b.push_back(0);
  return b;
}

// ------------------------------------------------------------- SoundFont

struct Sf2Preset {
  std::uint16_t bank, program;
  // A lower root key makes the same note sound higher: root 57 is 12 semitones below 69, so note
  // 69 plays an octave up.
  std::uint8_t root_key;
};

// Copies at most 19 characters, so the last byte of the fixed field stays zero and ends the name.
inline Bytes name20(const std::string& s) {
  Bytes b(20, 0);
  for (std::size_t i = 0; i < s.size() && i < 19; ++i) b[i] = static_cast<std::uint8_t>(s[i]);
  return b;
}

inline Bytes sine_sf2(const std::vector<Sf2Preset>& presets = {{0, 0, 69}, {0, 1, 57}, {130, 5, 81}, {128, 0, 45}}) {
  // 0.25 s at 48 kHz holds exactly 110 periods of 440 Hz: a seamless loop.
  constexpr std::uint32_t kLen = 12000;
  Bytes smpl;
  for (std::uint32_t i = 0; i < kLen; ++i)
    le16(smpl, static_cast<std::uint16_t>(
                   static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 440.0 * i / 48000.0)))));
  // The SoundFont format asks for at least 46 zero samples after each sample.
  for (int i = 0; i < 46; ++i) le16(smpl, 0);

  Bytes info;
  put_text(info, "INFO");
  Bytes ifil;
  le16(ifil, 2);
  le16(ifil, 1);
  put(info, riff_chunk("ifil", ifil));
  Bytes isng;
  put_text(isng, "EMU8000");
  isng.push_back(0);
  put(info, riff_chunk("isng", isng));
  Bytes inam;
  put_text(inam, "Sine test");
  inam.push_back(0);
  put(info, riff_chunk("INAM", inam));

  Bytes sdta;
  put_text(sdta, "sdta");
  put(sdta, riff_chunk("smpl", smpl));

  // One instrument and one preset zone per preset.
  Bytes phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr;
  // Index of the first generator of the zone being written; the bag tables store these to mark
  // where each zone starts.
  std::uint16_t pgen_i = 0, igen_i = 0;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    put(phdr, name20("preset" + std::to_string(i)));
    le16(phdr, presets[i].program);
    le16(phdr, presets[i].bank);
    // With one zone per preset, the bag index equals the preset index.
    le16(phdr, static_cast<std::uint16_t>(i));
    le32(phdr, 0);
    le32(phdr, 0);
    le32(phdr, 0);
    le16(pbag, pgen_i);
    le16(pbag, 0);
    le16(pgen, 41);  // instrument
    le16(pgen, static_cast<std::uint16_t>(i));
    ++pgen_i;

    put(inst, name20("inst" + std::to_string(i)));
    le16(inst, static_cast<std::uint16_t>(i));
    le16(ibag, igen_i);
    le16(ibag, 0);
    // Each generator is a number and a value. The format wants sampleID at the end of an
    // instrument zone, so new generators belong before it, and igen_i must then grow to match.
    le16(igen, 54);  // sampleModes: loop
    le16(igen, 1);
    // Replaces the sample's own key of 69, which is how one shared sample serves every preset.
    le16(igen, 58);  // overridingRootKey
    le16(igen, presets[i].root_key);
    le16(igen, 53);  // sampleID, last
    le16(igen, 0);
    igen_i += 3;
  }
  // Each table closes with a terminal record. A record's range ends where the next one's begins,
  // so the last preset needs this one: with four presets EOP points to bag 4.
  put(phdr, name20("EOP"));
  le16(phdr, 0);
  le16(phdr, 0);
  le16(phdr, static_cast<std::uint16_t>(presets.size()));
  le32(phdr, 0);
  le32(phdr, 0);
  le32(phdr, 0);
  le16(pbag, pgen_i);
  le16(pbag, 0);
  // No modulators are used, so the table is just one ten-byte terminal record.
  pmod.assign(10, 0);
  le16(pgen, 0);
  le16(pgen, 0);
  put(inst, name20("EOI"));
  le16(inst, static_cast<std::uint16_t>(presets.size()));
  le16(ibag, igen_i);
  le16(ibag, 0);
  imod.assign(10, 0);
  le16(igen, 0);
  le16(igen, 0);
  // The sample runs from 0 to kLen and loops over that whole range.
  put(shdr, name20("sine"));
  le32(shdr, 0);
  le32(shdr, kLen);
  le32(shdr, 0);
  le32(shdr, kLen);
  le32(shdr, 48000);
  shdr.push_back(69);
  shdr.push_back(0);
  le16(shdr, 0);
  le16(shdr, 1);
  put(shdr, name20("EOS"));
  // 20 name bytes and 26 zeros make up the 46 bytes of a sample header record.
  for (int i = 0; i < 26; ++i) shdr.push_back(0);

  Bytes pdta;
  put_text(pdta, "pdta");
  put(pdta, riff_chunk("phdr", phdr));
  put(pdta, riff_chunk("pbag", pbag));
  put(pdta, riff_chunk("pmod", pmod));
  put(pdta, riff_chunk("pgen", pgen));
  put(pdta, riff_chunk("inst", inst));
  put(pdta, riff_chunk("ibag", ibag));
  put(pdta, riff_chunk("imod", imod));
  put(pdta, riff_chunk("igen", igen));
  put(pdta, riff_chunk("shdr", shdr));

  Bytes body;
  put_text(body, "sfbk");
  put(body, riff_chunk("LIST", info));
  put(body, riff_chunk("LIST", sdta));
  put(body, riff_chunk("LIST", pdta));
  return riff_chunk("RIFF", body);
}

// Replaces an existing file and returns the path, so a call can be used where a path is needed.
inline std::filesystem::path write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// Not every machine has this font, so tests look for the file first and leave out the checks that
// need it.
inline constexpr const char* kTimGm = "/usr/share/sounds/sf2/TimGM6mb.sf2";

}  // namespace velmora::midi_test
