#pragma once
// Buses and effect templates.
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cell.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/protocol/effect_template.hpp"

namespace velmora {

// A named bus. Its gain is read by every voice routed to it on the audio
// thread, so it is an atomic; it is never negative.
class Bus {
 public:
  explicit Bus(std::string name) : name(std::move(name)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const std::string name;

  float gain() const { return gain_.load(std::memory_order_relaxed); }
  // Negative and NaN gains become 0.
  void set_gain(float g) { gain_.store(g > 0.0f ? g : 0.0f, std::memory_order_relaxed); }
  // Stores the gain exactly as given (a preset's gain, as its file holds it).
  void store_gain(float g) { gain_.store(g, std::memory_order_relaxed); }

  RwCell<std::vector<BusEffectTemplate>> effects;
  RwCell<std::optional<std::string>> parent;

 private:
  std::atomic<float> gain_{1.0f};
};

using BusMap = std::map<std::string, std::shared_ptr<Bus>>;

// The bus of that name, created (gain 1, no effects, no parent) when missing.
std::shared_ptr<Bus> get_or_create_bus(RwCell<BusMap>& buses, const std::string& name);

}  // namespace velmora
