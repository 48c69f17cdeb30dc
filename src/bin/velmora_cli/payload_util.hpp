#pragma once
// Small helpers shared by the request builders.
#include <string>
#include <string_view>

#include "bin/velmora_cli/payload.hpp"

// Evaluates a Result-returning expression; on failure the enclosing builder
// returns its message.
#define VELMORA_TRY(var, expr)                                  \
  auto var##_result = (expr);                                   \
  if (!var##_result) return velmora::err(var##_result.error()); \
  auto var = std::move(*var##_result)

namespace velmora::cli::payload_detail {

inline Payload new_payload(std::string_view action) {
  Payload p = Payload::object();
  p["action"] = std::string(action);
  return p;
}

inline void put_float(Payload& p, const char* key, const std::optional<float>& v) {
  if (v) p[key] = float_json(*v);
}

inline void put_text(Payload& p, const char* key, const std::optional<std::string>& v) {
  if (v) p[key] = *v;
}

inline void put_true(Payload& p, const char* key, bool on) {
  if (on) p[key] = true;
}

inline bool blank(const std::optional<std::string>& t) { return !t || trim_white(*t).empty(); }

// A number that must be given: blank gives `missing`.
inline velmora::Result<float> required_float(const std::optional<std::string>& text, const std::string& missing) {
  if (blank(text)) return velmora::err(missing);
  auto v = parse_float_or_range(text);
  if (!v) return velmora::err(v.error());
  return **v;
}

// "stop_on_invalid": stop wins over allow; neither sends no key.
inline void put_stop_setting(Payload& p, bool stop_on_invalid, bool allow_invalid) {
  if (stop_on_invalid)
    p["stop_on_invalid"] = kStopOnInvalidStop;
  else if (allow_invalid)
    p["stop_on_invalid"] = kStopOnInvalidAllow;
}

// "formant" is a flag in the request: on for any non-zero value.
inline void put_formant(Payload& p, const std::optional<float>& v) {
  if (v) p["formant"] = *v != 0.0f;
}

inline std::string randomized(const std::string& name, bool randomize) {
  return randomize ? name + "_" + random_name_suffix() : name;
}

}  // namespace velmora::cli::payload_detail
