#pragma once
// The level followers and the gain law the compressors and the gate share.

namespace velmora::fx {

// Dynamics. Their level followers advance 1/48000 s per frame whatever the
// build rate; the coefficients exp(-(1/48000) / t) are computed at build.
float follower_coefficient(float seconds);
// 1 unless e > T > 0; then min((e / T)^(1 / r) x T / e, 1).
float compression_gain(float envelope, float threshold, float ratio);

}  // namespace velmora::fx
