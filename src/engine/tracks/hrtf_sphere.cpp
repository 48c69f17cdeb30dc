/*
 * Reads a sphere of head responses from its binary form, writes it back, and finds which three
 * measured points surround a direction. Reading a path loads the whole file and hands the bytes to
 * the parser, which checks the sizes, fills faces and points, resamples each response if another
 * rate is wanted and then builds the lookup tables. The lookup depends on those tables: they must
 * be rebuilt whenever faces or point positions change. Encoding follows the same byte layout as
 * parsing.
 */
#include "engine/tracks/hrtf_sphere.hpp"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/little_endian.hpp"

namespace velmora {

namespace {

// Four bytes of magic and four 32-bit fields: rate, response length, vertex count, index count.
constexpr std::uint64_t kHeaderBytes = 20;

// Works in doubles. A vector that is too short or not finite becomes zero, which makes the
// determinant of every face using it zero and so rules that face out.
std::array<double, 3> unit(const Vec3& v) {
  const double x = v[0], y = v[1], z = v[2];
  const double len = std::sqrt(x * x + y * y + z * z);
  if (!(len > 1e-12) || !std::isfinite(len)) return {0.0, 0.0, 0.0};
  return {x / len, y / len, z / len};
}

}  // namespace

// Stores for each face the inverse of the matrix whose columns are its unit corners. Multiplying a
// direction by it gives the amounts u, v, w of the corners that add up to that direction. Face
// indices must already be within `points`; they are not checked here.
void HrtfSphere::build_lookup() {
  face_inverse.assign(faces.size(), {});
  face_usable.assign(faces.size(), false);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const auto a = unit(points[faces[f][0]].position);
    const auto b = unit(points[faces[f][1]].position);
    const auto c = unit(points[faces[f][2]].position);
    // Columns a, b, c; inverse by the adjugate.
    const double m[3][3] = {{a[0], b[0], c[0]}, {a[1], b[1], c[1]}, {a[2], b[2], c[2]}};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // A determinant near zero means the corners lie in one plane with the centre, so no inverse
    // exists. The face keeps its slot, marked unusable, so that face numbers still match `faces`.
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) continue;
    const double inv[9] = {(m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det,
                           (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det, (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det,
                           (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det, (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det,
                           (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det,
                           (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det};
    for (int i = 0; i < 9; ++i) face_inverse[f][i] = static_cast<float>(inv[i]);
    face_usable[f] = true;
  }
}

// Tries the hinted face first, since successive directions tend to be close, then the others in
// order. An out-of-range hint is harmless: it is rejected like an unusable face. The direction
// should be about unit length, because the tolerance is absolute.
HrtfFaceWeights HrtfSphere::locate(const Vec3& dir, std::uint32_t hint) const {
  constexpr float kTolerance = -1e-5f;
  auto try_face = [&](std::uint32_t f, HrtfFaceWeights& out) {
    if (f >= faces.size() || !face_usable[f]) return false;
    const auto& m = face_inverse[f];
    // With corners on the x, y and z axes, direction (1, 1, 2) gives u = 1, v = 1, w = 2 and the
    // weights 0.25, 0.25, 0.5. A ray leaving on the opposite side gives negative amounts.
    const float u = m[0] * dir[0] + m[1] * dir[1] + m[2] * dir[2];
    const float v = m[3] * dir[0] + m[4] * dir[1] + m[5] * dir[2];
    const float w = m[6] * dir[0] + m[7] * dir[1] + m[8] * dir[2];
    // The small tolerance keeps a ray on a shared edge from being refused by both faces through
    // rounding; the clamp below then keeps the weights from going negative.
    if (u < kTolerance || v < kTolerance || w < kTolerance) return false;
    const float cu = std::max(u, 0.0f), cv = std::max(v, 0.0f), cw = std::max(w, 0.0f);
    const float sum = cu + cv + cw;
    // Written negated so that a NaN sum is refused too, along with the zero direction.
    if (!(sum > 0.0f)) return false;
    out.vertex = faces[f];
    out.weight = {cu / sum, cv / sum, cw / sum};
    out.face = f;
    return true;
  };
  HrtfFaceWeights out;
  if (try_face(hint, out)) return out;
  for (std::uint32_t f = 0; f < faces.size(); ++f)
    if (f != hint && try_face(f, out)) return out;
  // No face holds the ray: the nearest point alone.
  std::uint32_t best = 0;
  // Starting at minus infinity lets the first finite product win. If the direction is NaN no
  // comparison succeeds and point 0 is used.
  float best_dot = -std::numeric_limits<float>::infinity();
  for (std::uint32_t i = 0; i < points.size(); ++i) {
    const auto u = unit(points[i].position);
    const float d = static_cast<float>(u[0] * dir[0] + u[1] * dir[1] + u[2] * dir[2]);
    if (d > best_dot) {
      best_dot = d;
      best = i;
    }
  }
  out.vertex = {best, best, best};
  out.weight = {1.0f, 0.0f, 0.0f};
  // No face was found, so the caller's hint is handed back unchanged for its next lookup.
  out.face = hint;
  return out;
}

Result<std::vector<float>> resample_hrir(std::span<const float> hrir, std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return err("invalid sample rate 0");
  // For example, 256 samples from 44100 to 48000 Hz come to 278.6 and give 279.
  const std::uint64_t out_len = (static_cast<std::uint64_t>(hrir.size()) * to + from - 1) / from;  // rounded up
  // Zero-filled, so whatever the resampler does not write stays silent; at least one sample long
  // even for an empty input.
  std::vector<float> out(std::max<std::uint64_t>(out_len, 1), 0.0f);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  soxr_error_t e =
      soxr_oneshot(from, to, 1, hrir.data(), hrir.size(), nullptr, out.data(), out.size(), &done, nullptr, &q, nullptr);
  if (e) return err(std::string("resampling failed: ") + e);
  // A convolution sums over the samples, so twice the rate would double the gain. Scaling by from
  // / to keeps the level: 44100 to 48000 gives 0.91875.
  const float scale = static_cast<float>(static_cast<double>(from) / static_cast<double>(to));
  for (float& s : out) s *= scale;
  return out;
}

// Checks the sizes claimed by the header against the real length before allocating anything from
// them. A `rate` of 0 keeps the file's own rate, and bytes after the last vertex are ignored.
Result<std::shared_ptr<const HrtfSphere>> parse_hrtf_sphere(std::span<const std::uint8_t> bytes, std::uint32_t rate) {
  const std::uint64_t size = bytes.size();
  if (size < kHeaderBytes) return err("file too short for the header (" + std::to_string(size) + " bytes)");
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, "HRIR", 4) != 0) return err("bad magic (not an HRIR sphere file)");
  const std::uint32_t file_rate = load_le32(p + 4);
  const std::uint32_t len = load_le32(p + 8);
  const std::uint32_t vcount = load_le32(p + 12);
  const std::uint32_t icount = load_le32(p + 16);
  if (len == 0) return err("HRIR length is 0");
  if (file_rate == 0) return err("sample rate is 0");
  if (vcount == 0) return err("no vertices");
  if (icount < 3) return err("no complete face (" + std::to_string(icount) + " indices)");
  // All in 64 bits: each factor is below 2^32, so no product overflows
  // before it is compared with the length.
  const std::uint64_t index_bytes = 4ull * icount;
  // Three position floats, then the whole left response and the whole right one: 2060 bytes for
  // 256 samples.
  const std::uint64_t record = 12ull + 8ull * len;
  if (index_bytes > size - kHeaderBytes)
    return err("file too short for " + std::to_string(icount) + " indices (" + std::to_string(size) + " bytes)");
  const std::uint64_t after_indices = size - kHeaderBytes - index_bytes;
  // Divided rather than multiplied, because `record` times `vcount` can exceed 64 bits.
  if (after_indices / record < vcount)
    return err("file too short for " + std::to_string(vcount) + " vertices of " + std::to_string(len) + " samples (" +
               std::to_string(size) + " bytes)");

  auto sphere = std::make_shared<HrtfSphere>();
  // One or two leftover indices form no face and are skipped, yet the vertices still start after
  // them: 7 indices make 2 faces but take up 28 bytes.
  const std::uint32_t face_count = icount / 3;
  sphere->faces.resize(face_count);
  const std::uint8_t* ip = p + kHeaderBytes;
  for (std::uint32_t f = 0; f < face_count; ++f)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t idx = load_le32(ip + 4ull * (3ull * f + k));
      // The lookup indexes `points` with these values unchecked, so a bad one must be stopped
      // here.
      if (idx >= vcount)
        return err("face " + std::to_string(f) + " names vertex " + std::to_string(idx) + " of " +
                   std::to_string(vcount));
      sphere->faces[f][k] = idx;
    }

  const bool resample = rate != 0 && rate != file_rate;
  sphere->sample_rate = resample ? rate : file_rate;
  sphere->points.resize(vcount);
  std::vector<float> left(len), right(len);
  const std::uint8_t* vp = p + kHeaderBytes + index_bytes;
  for (std::uint32_t v = 0; v < vcount; ++v, vp += record) {
    HrtfPoint& pt = sphere->points[v];
    pt.position = {load_le_f32(vp), load_le_f32(vp + 4), load_le_f32(vp + 8)};
    for (std::uint32_t i = 0; i < len; ++i) {
      left[i] = load_le_f32(vp + 12 + 4ull * i);
      right[i] = load_le_f32(vp + 12 + 4ull * len + 4ull * i);
    }
    if (resample) {
      auto l = resample_hrir(left, file_rate, rate);
      if (!l) return err(l.error());
      auto r = resample_hrir(right, file_rate, rate);
      if (!r) return err(r.error());
      pt.left = std::move(l.value());
      pt.right = std::move(r.value());
    } else {
      pt.left = left;
      pt.right = right;
    }
  }
  // Taken from the result because resampling changes the length; all responses had `len` samples
  // and so end up equally long.
  sphere->hrir_length = static_cast<std::uint32_t>(sphere->points[0].left.size());
  sphere->build_lookup();
  bool any = false;
  for (bool u : sphere->face_usable) any = any || u;
  if (!any) return err("no usable face (every face is flat against the centre)");
  return std::shared_ptr<const HrtfSphere>(std::move(sphere));
}

Result<std::shared_ptr<const HrtfSphere>> read_hrtf_sphere(const std::string& path, std::uint32_t rate) {
  auto os_error = [](int e) { return err(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return os_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return os_error(e);
    }
    // The file ended before the size reported by fstat; the buffer is cut to what was read and the
    // parser judges whether it is enough.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return parse_hrtf_sphere(bytes, rate);
}

// Writes the sphere as it is held, so a resampled one is stored at its new rate with its scaled
// responses.
std::vector<std::uint8_t> encode_hrtf_sphere(const HrtfSphere& s) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderBytes + 12ull * s.faces.size() + s.points.size() * (12ull + 8ull * s.hrir_length));
  for (char c : {'H', 'R', 'I', 'R'}) out.push_back(static_cast<std::uint8_t>(c));
  append_le32(out, s.sample_rate);
  append_le32(out, s.hrir_length);
  append_le32(out, static_cast<std::uint32_t>(s.points.size()));
  append_le32(out, static_cast<std::uint32_t>(3 * s.faces.size()));
  for (const auto& f : s.faces)
    for (std::uint32_t i : f) append_le32(out, i);
  for (const auto& pt : s.points) {
    for (float c : pt.position) append_le_f32(out, c);
    // Pads a short response with zeros and cuts a long one, because the parser relies on equal
    // record sizes.
    for (std::uint32_t i = 0; i < s.hrir_length; ++i) append_le_f32(out, i < pt.left.size() ? pt.left[i] : 0.0f);
    for (std::uint32_t i = 0; i < s.hrir_length; ++i) append_le_f32(out, i < pt.right.size() ? pt.right[i] : 0.0f);
  }
  return out;
}

}  // namespace velmora
