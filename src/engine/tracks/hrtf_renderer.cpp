#include "engine/tracks/hrtf_renderer.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/dsp/fft_plans.hpp"

namespace velmora {

namespace {

const FftPlans* fft_plans(std::size_t n) { return real_fft_plans(n); }

std::size_t next_pow2(std::size_t v) {
  std::size_t n = 1;
  while (n < v) n <<= 1;
  return n;
}

float* alloc_real(std::size_t n) {
  float* p = fftwf_alloc_real(n);
  std::memset(p, 0, n * sizeof(float));
  return p;
}

// The two spectral loops below take most of a block after the transforms:
// on processors with AVX2 and FMA a clone of each runs eight lanes at a
// time (the loader picks it once, at start, through an ifunc resolver).
// ThreadSanitizer's runtime is not up yet when resolvers run, and its
// programs crash there, so its builds keep the plain loops.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_NO_IFUNC 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VELMORA_NO_IFUNC 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VELMORA_NO_IFUNC)
#define VELMORA_SPECTRAL_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELMORA_SPECTRAL_CLONES
#endif

// z = sum over pieces of w[k] * x[k], over `bins` interleaved complex values.
VELMORA_SPECTRAL_CLONES void blend(float* __restrict z, float* const* x, const float* w, std::size_t pieces,
                                   std::size_t bins) {
  for (std::size_t i = 0; i < 2 * bins; ++i) z[i] = w[0] * x[0][i];
  for (std::size_t k = 1; k < pieces; ++k) {
    if (w[k] == 0.0f) continue;
    const float wk = w[k];
    const float* __restrict xk = x[k];
    for (std::size_t i = 0; i < 2 * bins; ++i) z[i] += wk * xk[i];
  }
}

// l += z * hl, r += z * hr over `bins` interleaved complex values.
VELMORA_SPECTRAL_CLONES void mac2(float* __restrict l, float* __restrict r, const float* __restrict z,
                                  const float* __restrict hl, const float* __restrict hr, std::size_t bins) {
  for (std::size_t k = 0; k < bins; ++k) {
    const float zr = z[2 * k], zi = z[2 * k + 1];
    l[2 * k] += zr * hl[2 * k] - zi * hl[2 * k + 1];
    l[2 * k + 1] += zr * hl[2 * k + 1] + zi * hl[2 * k];
    r[2 * k] += zr * hr[2 * k] - zi * hr[2 * k + 1];
    r[2 * k + 1] += zr * hr[2 * k + 1] + zi * hr[2 * k];
  }
}

}  // namespace

Vec3 normalised_hrtf_direction(const Vec3& v) {
  if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return {0.0f, 0.0f, 1.0f};
  const float sq = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(sq >= 1e-8f) || !std::isfinite(sq)) return {0.0f, 0.0f, 1.0f};
  const float inv = 1.0f / std::sqrt(sq);
  return {v[0] * inv, v[1] * inv, v[2] * inv};
}

Result<std::shared_ptr<const HrtfFilterBank>> HrtfFilterBank::build(std::shared_ptr<const HrtfSphere> sphere) {
  if (!sphere || sphere->points.empty() || sphere->hrir_length == 0) return err("empty sphere");
  std::shared_ptr<HrtfFilterBank> bank(new HrtfFilterBank());
  bank->n_ = next_pow2(kHrtfRenderFrames + sphere->hrir_length - 1);
  bank->plans_ = fft_plans(bank->n_);
  if (!bank->plans_) return err("cannot plan a transform of " + std::to_string(bank->n_) + " points");
  const std::size_t n = bank->n_, bins = bank->bins();
  bank->spectra_.resize(sphere->points.size() * 2 * 2 * bins);
  float* t = alloc_real(n);
  fftwf_complex* c = fftwf_alloc_complex(bins);
  const float scale = 1.0f / static_cast<float>(n);
  for (std::size_t v = 0; v < sphere->points.size(); ++v) {
    for (int ear = 0; ear < 2; ++ear) {
      const std::vector<float>& h = ear == 0 ? sphere->points[v].left : sphere->points[v].right;
      std::fill(t, t + n, 0.0f);
      for (std::size_t i = 0; i < std::min<std::size_t>(h.size(), sphere->hrir_length); ++i) t[i] = h[i] * scale;
      fftwf_execute_dft_r2c(bank->plans_->forward, t, c);
      float* dst = &bank->spectra_[(2 * v + ear) * 2 * bins];
      std::memcpy(dst, c, 2 * bins * sizeof(float));
    }
  }
  fftwf_free(t);
  fftwf_free(c);
  bank->sphere_ = std::move(sphere);
  return std::shared_ptr<const HrtfFilterBank>(std::move(bank));
}

HrtfRenderer::HrtfRenderer(std::shared_ptr<const HrtfFilterBank> bank) : bank_(std::move(bank)) {
  n_ = bank_->fft_size();
  bins_ = bank_->bins();
  time_ = alloc_real(n_);
  for (auto& s : spec_) s = alloc_real(2 * bins_);
  acc_l_ = alloc_real(2 * bins_);
  blend_ = alloc_real(2 * bins_);
  acc_r_ = alloc_real(2 * bins_);
  out_l_ = alloc_real(n_);
  out_r_ = alloc_real(n_);
  tail_l_.assign(n_ - kHrtfRenderFrames, 0.0f);
  tail_r_.assign(n_ - kHrtfRenderFrames, 0.0f);
}

HrtfRenderer::~HrtfRenderer() {
  fftwf_free(time_);
  for (auto* s : spec_) fftwf_free(s);
  fftwf_free(acc_l_);
  fftwf_free(blend_);
  fftwf_free(acc_r_);
  fftwf_free(out_l_);
  fftwf_free(out_r_);
}

void HrtfRenderer::reset() {
  std::fill(tail_l_.begin(), tail_l_.end(), 0.0f);
  std::fill(tail_r_.begin(), tail_r_.end(), 0.0f);
}

void HrtfRenderer::render(const float* mono, float* stereo, const Vec3& from_dir, float from_gain, const Vec3& to_dir,
                          float to_gain) {
  constexpr std::size_t B = kHrtfBlockLength, S = kHrtfInterpolationSteps, F = kHrtfRenderFrames;
  const HrtfSphere& sphere = bank_->sphere();
  const Vec3 d0 = normalised_hrtf_direction(from_dir);
  const Vec3 d1 = normalised_hrtf_direction(to_dir);

  // The blend of each piece: the sphere is looked up at the source's side,
  // opposite the direction of travel.
  HrtfFaceWeights fw[S];
  for (std::size_t k = 0; k < S; ++k) {
    const float t = static_cast<float>(k + 1) / static_cast<float>(S);
    Vec3 d{d0[0] + (d1[0] - d0[0]) * t, d0[1] + (d1[1] - d0[1]) * t, d0[2] + (d1[2] - d0[2]) * t};
    const float sq = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    d = sq >= 1e-8f ? normalised_hrtf_direction(d) : d1;
    fw[k] = sphere.locate({-d[0], -d[1], -d[2]}, hint_);
    hint_ = fw[k].face;
  }
  bool same = true;
  for (std::size_t k = 1; k < S && same; ++k) same = fw[k].vertex == fw[0].vertex && fw[k].weight == fw[0].weight;

  // Spectra of the gained input: the whole block at once when every piece
  // has the same blend, else one per piece at its place in the block.
  const float gstep = (to_gain - from_gain) / static_cast<float>(F);
  const std::size_t pieces = same ? 1 : S;
  const std::size_t len = same ? F : B;
  for (std::size_t k = 0; k < pieces; ++k) {
    std::fill(time_, time_ + n_, 0.0f);
    for (std::size_t i = k * len; i < (k + 1) * len; ++i)
      time_[i] = mono[i] * (from_gain + gstep * static_cast<float>(i + 1));
    fftwf_execute_dft_r2c(bank_->plans().forward, time_, reinterpret_cast<fftwf_complex*>(spec_[k]));
  }

  // Each vertex once, with its weight in every piece: its responses are
  // applied to the blend of the pieces' spectra.
  struct VertexWeights {
    std::uint32_t v;
    float w[S];
  };
  VertexWeights vw[3 * S];
  std::size_t nv = 0;
  for (std::size_t k = 0; k < pieces; ++k)
    for (int c = 0; c < 3; ++c) {
      const float w = fw[k].weight[c];
      if (w == 0.0f) continue;
      const std::uint32_t v = fw[k].vertex[c];
      std::size_t j = 0;
      while (j < nv && vw[j].v != v) ++j;
      if (j == nv) {
        vw[nv] = VertexWeights{v, {}};
        ++nv;
      }
      vw[j].w[k] += w;
    }
  std::fill(acc_l_, acc_l_ + 2 * bins_, 0.0f);
  std::fill(acc_r_, acc_r_ + 2 * bins_, 0.0f);
  for (std::size_t j = 0; j < nv; ++j) {
    blend(blend_, spec_, vw[j].w, pieces, bins_);
    mac2(acc_l_, acc_r_, blend_, bank_->left_spectrum(vw[j].v), bank_->right_spectrum(vw[j].v), bins_);
  }
  fftwf_execute_dft_c2r(bank_->plans().inverse, reinterpret_cast<fftwf_complex*>(acc_l_), out_l_);
  fftwf_execute_dft_c2r(bank_->plans().inverse, reinterpret_cast<fftwf_complex*>(acc_r_), out_r_);

  const std::size_t tail = tail_l_.size();
  for (std::size_t i = 0; i < F; ++i) {
    stereo[2 * i] = out_l_[i] + (i < tail ? tail_l_[i] : 0.0f);
    stereo[2 * i + 1] = out_r_[i] + (i < tail ? tail_r_[i] : 0.0f);
  }
  // Carry what reaches past the block, plus what is left of older tails.
  for (std::size_t i = 0; i < tail; ++i) {
    tail_l_[i] = out_l_[F + i] + (i + F < tail ? tail_l_[i + F] : 0.0f);
    tail_r_[i] = out_r_[F + i] + (i + F < tail ? tail_r_[i + F] : 0.0f);
  }
}

}  // namespace velmora
