/*
 * Finds or creates a named bus within one write on the cell, so concurrent callers asking for the
 * same name share one Bus.
 */
#include "engine/dsp/bus.hpp"

namespace velmora {

std::shared_ptr<Bus> get_or_create_bus(RwCell<BusMap>& buses, const std::string& name) {
  return buses.write([&](BusMap& m) {
    auto& slot = m[name];
    if (!slot) slot = std::make_shared<Bus>(name);
    return slot;
  });
}

}  // namespace velmora
