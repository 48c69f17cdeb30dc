#pragma once
// Little-endian integers and 32-bit floats in byte buffers: the readers take
// a pointer to enough bytes; the writers append to a std::string or a vector
// of bytes, or store into bytes already there. Every binary file the programs read or write (WAV, VBANK, HRIR
// spheres) goes through these.
#include <bit>
#include <cstdint>

namespace velmora {

inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return std::uint64_t(load_le32(p)) | std::uint64_t(load_le32(p + 4)) << 32;
}
inline float load_le_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_le32(p)); }

// Stores into bytes already there (a header patched in place, a buffer).
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le24(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

template <class Bytes>
void append_le16(Bytes& out, std::uint16_t v) {
  using B = typename Bytes::value_type;
  out.push_back(static_cast<B>(v & 0xFF));
  out.push_back(static_cast<B>(v >> 8));
}
template <class Bytes>
void append_le32(Bytes& out, std::uint32_t v) {
  using B = typename Bytes::value_type;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<B>((v >> (8 * i)) & 0xFF));
}
template <class Bytes>
void append_le_f32(Bytes& out, float v) {
  append_le32(out, std::bit_cast<std::uint32_t>(v));
}

}  // namespace velmora
