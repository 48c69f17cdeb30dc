/*
 * Loads, lists and clears the engine's occlusion zones. Changes go through edit(), whose callback
 * sees the current list and returns a complete replacement, with null standing for no zones. A
 * load reads and parses its file before it edits, so a file that fails leaves the current list
 * untouched.
 */
#include "engine/buses/occlusion_zones.hpp"

#include <utility>

#include "base/blocking_pool.hpp"
#include "base/float_text.hpp"

namespace velmora {

namespace {

std::string fixed2(float v) { return fixed_decimal_text(v, 2); }

asio::awaitable<Result<std::vector<OcclusionZone>>> read_zones_off_loop(TrackContextHandle engine, std::string path) {
  std::shared_ptr<BlockingPool> pool = engine->services.blocking_pool;
  // Without a pool the file is read on the calling thread.
  if (!pool) co_return read_zone_file(path);
  auto work = [path = std::move(path)] { return read_zone_file(path); };
  Result<std::vector<OcclusionZone>> r = co_await run_blocking(*pool, std::move(work));
  co_return r;
}

}  // namespace

asio::awaitable<std::string> cmd_occlusion_zone(std::optional<std::string> name, std::optional<std::string> file,
                                                TrackContextHandle engine) {
  if (!name && !file) co_return std::string("Error: occlusion_zone requires a name or file");
  const std::string path = zone_file_path(name, file);
  TrackContextHandle reader = engine;
  std::string read_path = path;
  Result<std::vector<OcclusionZone>> zones = co_await read_zones_off_loop(std::move(reader), std::move(read_path));
  if (!zones) co_return zones.error();
  const std::vector<OcclusionZone>& loaded = zones.value();
  // The merge happens inside the edit, against the list as it is now, because it may have changed
  // while the file was being read.
  engine->dsp.occlusion_zones->edit([&](const OcclusionZoneList* current) -> std::unique_ptr<OcclusionZoneList> {
    OcclusionZoneList next = merge_zones(current, loaded);
    if (next.empty()) return nullptr;
    return std::make_unique<OcclusionZoneList>(std::move(next));
  });
  // Counts the entries read from the file, not the zones in the merged list.
  co_return "OK: loaded " + std::to_string(loaded.size()) + " occlusion zone(s) from '" + path + "'";
}

std::string cmd_occlusion_list(TrackContext& engine) {
  auto zones = engine.dsp.occlusion_zones->read();
  if (!zones || zones->empty()) return "No occlusion zones";
  std::string out;
  for (const OcclusionZone& z : *zones) {
    if (!out.empty()) out += '\n';
    // One zone gives a line such as "door: min=(0.00,0.00,0.00) max=(1.00,2.00,0.50) occ=0.50
    // air=0.20".
    out += z.name + ": min=(" + fixed2(z.min[0]) + "," + fixed2(z.min[1]) + "," + fixed2(z.min[2]) + ") max=(" +
           fixed2(z.max[0]) + "," + fixed2(z.max[1]) + "," + fixed2(z.max[2]) + ") occ=" + fixed2(z.occlusion) +
           " air=" + fixed2(z.air);
  }
  return out;
}

std::string cmd_occlusion_clear(TrackContext& engine) {
  std::size_t count = 0;
  engine.dsp.occlusion_zones->edit([&](const OcclusionZoneList* current) -> std::unique_ptr<OcclusionZoneList> {
    // Taken inside the edit, so the count belongs to the very list being removed.
    count = current ? current->size() : 0;
    return nullptr;
  });
  return "OK: cleared " + std::to_string(count) + " occlusion zone(s)";
}

}  // namespace velmora
