#pragma once
// Speech channels and the utterance cache.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cell.hpp"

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

struct SpeechState {
  RwCell<std::map<std::string, std::shared_ptr<SpeechInstance>>> speech_instances;
  RwCell<std::map<std::string, std::shared_ptr<NativeSpeechInstance>>> native_speech;
  RwCell<SpeechCache> speech_cache{SpeechCache(16)};
};

}  // namespace velmora
