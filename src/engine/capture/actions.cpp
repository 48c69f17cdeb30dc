#include "engine/capture/actions.hpp"

#include <cstddef>

#include "engine/capture/tap.hpp"

namespace velmora {

namespace {

using Ctx = CaptureActionContext;

// The render is long work: on the blocking pool.
std::string row_tap(Ctx& c, RowArgs& a) {
  std::optional<std::size_t> frames;
  if (a.cmd.tap_frames) frames = static_cast<std::size_t>(*a.cmd.tap_frames);
  return cmd_tap(a.cmd.tap_file, frames, c.tracks);
}

constexpr ActionRow<Ctx> kRows[] = {
    {"tap", row_tap, kDefaultRowFlags | kRunsOnBlockingPool},
};

}  // namespace

std::span<const ActionRow<CaptureActionContext>> capture_action_rows() { return kRows; }

}  // namespace velmora
