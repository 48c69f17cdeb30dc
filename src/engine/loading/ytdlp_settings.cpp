/*
 * Builds the yt-dlp settings in two layers: struct defaults replaced by environment values, then a
 * copy of those replaced by the request's values. A setting that a layer does not give keeps its
 * value from the layer below.
 */
#include "engine/loading/ytdlp_settings.hpp"

#include <limits>

#include "base/env.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

// Digits with one optional '+', at most 2^32-1; 0 is a value.
std::optional<std::uint32_t> parse_u32_allow_zero(const std::string& v) {
  auto n = parse_plus_digits(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

YtdlpSettings ytdlp_settings_from_env() {
  YtdlpSettings s;
  if (auto v = env_text("VELMORA_YTDLP_BIN")) s.bin = *v;
  if (auto v = env_text("VELMORA_YTDLP_FORMAT")) s.format = *v;
  if (auto v = env_u64("VELMORA_YTDLP_TIMEOUT_MS")) s.timeout_ms = *v;
  // Text that is not a number in range means no retries rather than an error.
  if (auto v = env_text("VELMORA_YTDLP_RETRIES")) s.retries = parse_u32_allow_zero(*v).value_or(0);
  if (auto v = env_text("VELMORA_YTDLP_MAX_SECONDS")) {
    auto n = parse_u32_allow_zero(*v);
    // Zero or unreadable text leaves the limit unset, so the whole audio is fetched.
    if (n && *n != 0) s.max_seconds = *n;
  }
  if (auto v = env_text("VELMORA_YTDLP_EXTRA_ARGS")) s.extra_args = split_unicode_ws(*v);
  return s;
}

YtdlpSettings effective_ytdlp_settings(const YtdlpSettings& base, const RequestContext& ctx) {
  YtdlpSettings s = base;
  const YtdlpOverrides& o = ctx.ytdlp;
  if (o.timeout_ms) s.timeout_ms = *o.timeout_ms;
  if (o.bin) s.bin = *o.bin;
  if (o.format) s.format = *o.format;
  if (o.retries) s.retries = *o.retries;
  if (o.max_seconds) s.max_seconds = *o.max_seconds;
  // Replaces the configured list as a whole; the two are not joined.
  if (o.extra_args) s.extra_args = *o.extra_args;
  return s;
}

}  // namespace velmora
