#include "bin/velmora_db/block_filter.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_DB_VECTOR_CLASSIFY 1
#endif

#include <algorithm>

#include "bin/velmora_db/match.hpp"
#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace detail {

// The word nibble tables: for the high nibble 3 (digits), 4 and 6 (letters
// from A/a to O/o) and 5 and 7 (letters from P/p to Z/z) one bit each, once
// for kept (bits 0-2) and once for inside the search text (bits 3-5); the
// low nibble's entry has the bit of every high nibble that makes a kept
// byte (or one inside the search text) with it. The mark tables likewise:
// bit 0 "\n"; bit 1 "(" and ")"; bit 2 "=", "]" and "}"; bit 3 "[" and "{";
// bit 4 "_"; bit 5 every byte from 0x80; bit 6 tab to carriage return; bit 7
// space.
ByteClassTable::ByteClassTable(std::string_view normalized) {
  bool inside[256] = {};
  for (char c : normalized) inside[static_cast<unsigned char>(c)] = true;
  for (int b = 0; b < 256; ++b) {
    std::uint8_t bits = 0;
    const char kept = kNormalized.of[b];
    if (b == '\n') bits |= 1u << kClassLineFeed;
    if (b < 0x80 && kByteClasses.of[b] == 1) bits |= 1u << kClassWhite;
    if (kept != 0) bits |= 1u << kClassKept;
    if (kept != 0 && !inside[static_cast<unsigned char>(kept)]) bits |= 1u << kClassOutside;
    if (kMarkKinds.of[b] != kMarkNone) bits |= 1u << kClassMark;
    if (b == '[') bits |= 1u << kClassOpenSquare;
    if (b == ']') bits |= 1u << kClassCloseSquare;
    of[b] = bits;
  }
  word_hi[3] = 0x04 | 0x20;
  word_hi[4] = word_hi[6] = 0x01 | 0x08;
  word_hi[5] = word_hi[7] = 0x02 | 0x10;
  mark_hi[0] = 0x01 | 0x40;
  mark_hi[2] = 0x02 | 0x80;
  mark_hi[3] = 0x04;
  mark_hi[5] = 0x04 | 0x08 | 0x10;
  mark_hi[7] = 0x04 | 0x08;
  for (int h = 8; h < 16; ++h) mark_hi[h] = 0x20;
  for (int l = 0; l < 16; ++l) {
    unsigned char bits = 0;
    if (l >= 1) bits |= 0x01;
    if (l <= 10) bits |= 0x02;
    if (l <= 9) bits |= 0x04;
    if (l >= 1 && inside[0x60 | l]) bits |= 0x08;
    if (l <= 10 && inside[0x70 | l]) bits |= 0x10;
    if (l <= 9 && inside[0x30 | l]) bits |= 0x20;
    word_lo[l] = bits;
    bits = 0x20;
    if (l == 0xA) bits |= 0x01;
    if (l == 8 || l == 9) bits |= 0x02;
    if (l == 0xD) bits |= 0x04;
    if (l == 0xB) bits |= 0x08;
    if (l == 0xF) bits |= 0x10;
    if (l >= 9 && l <= 0xD) bits |= 0x40;
    if (l == 0) bits |= 0x80;
    mark_lo[l] = bits;
  }
}

bool classify_blocks_bytewise(const ByteClassTable& t, const char* p, std::size_t blocks, std::uint64_t* out,
                              std::size_t stride) {
  bool high = false;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint64_t m[kClassCount] = {};
    for (unsigned i = 0; i < 64; ++i) {
      const auto byte = static_cast<unsigned char>(p[b * 64 + i]);
      const std::uint8_t bits = t.of[byte];
      for (unsigned c = 0; c < kClassCount; ++c) m[c] |= static_cast<std::uint64_t>((bits >> c) & 1u) << i;
      high = high || byte >= 0x80;
    }
    for (unsigned c = 0; c < kClassCount; ++c) out[c * stride + b] = m[c];
  }
  return high;
}

#if defined(VELMORA_DB_VECTOR_CLASSIFY)
bool have_vector_classify() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return yes;
}

namespace {
// The class bits of 32 bytes, in the order of ByteClass, and the bytes above
// 0x7F.
#define VELMORA_DB_BITS(x) static_cast<std::uint32_t>(_mm256_movemask_epi8(x))
// Any of the bits kept by the mask gives the high bit once added to.
#define VELMORA_DB_ANY(r, bits, add) \
  VELMORA_DB_BITS(_mm256_adds_epu8(_mm256_and_si256(r, _mm256_set1_epi8(static_cast<char>(bits))), _mm256_set1_epi8(add)))
struct Tables {
  __m256i word_lo, word_hi, mark_lo, mark_hi;
};
__attribute__((target("avx2"))) inline void classify32(const char* p, const Tables& t, std::uint32_t* m,
                                                       __m256i& high) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  const __m256i word = _mm256_and_si256(_mm256_shuffle_epi8(t.word_lo, lo), _mm256_shuffle_epi8(t.word_hi, hi));
  const __m256i mark = _mm256_and_si256(_mm256_shuffle_epi8(t.mark_lo, lo), _mm256_shuffle_epi8(t.mark_hi, hi));
  const std::uint32_t kept = VELMORA_DB_ANY(word, 0x07, 0x7F);
  m[kClassLineFeed] = VELMORA_DB_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')));
  m[kClassWhite] = VELMORA_DB_ANY(mark, 0xC0, 0x40);
  m[kClassKept] = kept;
  m[kClassOutside] = kept & ~VELMORA_DB_ANY(word, 0x38, 0x78);
  m[kClassMark] = VELMORA_DB_ANY(mark, 0x3F, 0x7F);
  m[kClassOpenSquare] = VELMORA_DB_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('[')));
  m[kClassCloseSquare] = VELMORA_DB_BITS(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(']')));
  high = _mm256_or_si256(high, v);
}
#undef VELMORA_DB_ANY
}  // namespace

__attribute__((target("avx2"))) bool classify_blocks_vector(const ByteClassTable& t, const char* p,
                                                            std::size_t blocks, std::uint64_t* out,
                                                            std::size_t stride) {
#define VELMORA_DB_TABLE(x) _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)))
  const Tables tables{VELMORA_DB_TABLE(t.word_lo), VELMORA_DB_TABLE(t.word_hi), VELMORA_DB_TABLE(t.mark_lo),
                      VELMORA_DB_TABLE(t.mark_hi)};
#undef VELMORA_DB_TABLE
  __m256i high = _mm256_setzero_si256();
  // The 32 bits of each half go straight to their place: the low half of
  // a little-endian word first.
  char* const bytes = reinterpret_cast<char*>(out);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t half = 0; half < 2; ++half) {
      std::uint32_t m[kClassCount];
      classify32(p + b * 64 + half * 32, tables, m, high);
      for (unsigned c = 0; c < kClassCount; ++c) std::memcpy(bytes + (c * stride + b) * 8 + half * 4, &m[c], 4);
    }
  }
  return VELMORA_DB_BITS(high) != 0;
}
#undef VELMORA_DB_BITS
#else
bool have_vector_classify() { return false; }
bool classify_blocks_vector(const ByteClassTable& t, const char* p, std::size_t blocks, std::uint64_t* out,
                            std::size_t stride) {
  return classify_blocks_bytewise(t, p, blocks, out, stride);
}
#endif

}  // namespace detail

BlockFilter::BlockFilter(const Query& query)
    : table_(query.normalized()),
      n_(query.normalized().size()),
      strict_(query.strict()),
      usable_(!query.normalized().empty()),
      vector_(detail::have_vector_classify()),
      bits_(kClassCount * kStride, 0) {
  // A run of n set bits: each step doubles what is known, up to n. Runs
  // longer than a window never occur, so a longer n needs no more steps.
  auto steps = [](std::size_t n, unsigned char* shifts, unsigned& count) {
    std::size_t reach = 1;
    while (reach < n && count < 8) {
      const std::size_t shift = std::min(reach, n - reach);
      shifts[count++] = static_cast<unsigned char>(shift);
      reach += shift;
    }
  };
  steps(n_, run_shifts_, run_steps_);
}

bool BlockFilter::classify(std::string_view text) {
  text_ = text.data();
  size_ = text.size();
  const std::size_t full = size_ / 64;
  const std::size_t tail = size_ % 64;
  auto run = [&](const char* p, std::size_t blocks, std::uint64_t* out) {
    return vector_ ? detail::classify_blocks_vector(table_, p, blocks, out, kStride)
                   : detail::classify_blocks_bytewise(table_, p, blocks, out, kStride);
  };
  bool high = run(text_, full, bits_.data());
  // The last, short block from a copy padded with bytes of no class.
  std::size_t used = full;
  if (tail != 0) {
    char last[64] = {};
    std::memcpy(last, text_ + full * 64, tail);
    high = run(last, 1, bits_.data() + full) || high;
    ++used;
  }
  for (unsigned c = 0; c < kClassCount; ++c) {
    for (std::size_t w = used; w < used + 2; ++w) bits_[c * kStride + w] = 0;
  }
  words_ = used;
  if (size_ != 0 && text_[size_ - 1] != '\n') {
    for (unsigned c : {kClassLineFeed, kClassMark}) bits_[c * kStride + size_ / 64] |= std::uint64_t{1} << (size_ % 64);
    words_ = size_ / 64 + 1;
  }
  return high;
}

}  // namespace velmora::db
