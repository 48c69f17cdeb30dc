#pragma once
// Speech channels, the utterance cache and the SoundFont registry.
#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

struct SpeechInstance {
  std::string voice;
  float rate = 200.0f;
};

struct NativeSpeechInstance {
  std::string voice;
  float rate = 200.0f;
};

class SpeechCache {
 public:
  explicit SpeechCache(std::size_t limit = 16) : limit_(limit) {}
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

struct SoundfontRegistry {
  std::vector<std::string> paths;  // in registration order
};

}  // namespace velmora
