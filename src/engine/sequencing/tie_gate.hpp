#pragma once
// The tie gate: one evaluation of a child track's tie per tick of its
// control task. It stops the child when a parent is missing, has finished
// or reached its deadline, or (with a level threshold) has been below it
// for the hold time; a tie that re-ties on recovery suspends the child
// instead and brings it back once the parents re-arm it.
//
// Locking: the gate works on a copy of the tie. It reads the parents under
// the track map's read lock while holding no tie lock, and writes its copy
// back only while the slot still holds the tie it copied (same generation),
// so a "tie" or "untie" in between wins. It never holds one tie lock while
// taking another: dependents of a cascade are collected under the map lock,
// then locked one at a time; a track is never its own cascade target.
#include "engine/tracks/engine_hooks.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

void run_tie_gate(const Track& child, TrackContext& engine, Instant now);

// Fills the gate's hook.
void install_tie_gate(EngineHooks& hooks);

}  // namespace velmora
