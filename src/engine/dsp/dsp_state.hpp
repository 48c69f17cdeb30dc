#pragma once
// What the voices read beside their own track: the buses, the sidechain
// levels, the master effect templates, the occlusion zones, the listener and
// the default tie recovery.
#include <vector>

#include "base/cell.hpp"
#include "base/cells.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/dsp/recover.hpp"
#include "engine/dsp/sidechain.hpp"

namespace velmora {

struct DspState {
  RwCell<BusMap> bus_map;
  RwCell<SidechainMap> sidechain_levels;
  RwCell<std::vector<BusEffectTemplate>> master_effects;
  // Read by every voice on the audio thread: published whole.
  OcclusionZonesCell occlusion_zones = make_snapshot<OcclusionZoneList>();
  // The listener, read by every voice on the audio thread.
  SeqCell<Vec3> listener_pos = make_seq<Vec3>(Vec3{0, 0, 0});
  SeqCell<Vec3> listener_forward = make_seq<Vec3>(Vec3{0, 0, 1});
  SeqCell<Vec3> listener_up = make_seq<Vec3>(Vec3{0, 1, 0});
  RwCell<RecoverMode> default_tie_recover{RecoverMode::None};
};

}  // namespace velmora
