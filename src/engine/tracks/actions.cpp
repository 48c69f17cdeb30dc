/*
 * Makes a VWAV track's metadata reachable under the action name vwav_meta, passing the command's
 * name, or empty text without one, to cmd_vwav_meta.
 */
#include "engine/tracks/actions.hpp"

#include "engine/tracks/vwav_meta.hpp"

namespace velmora {

namespace {

using Ctx = TracksActionContext;

std::string row_vwav_meta(Ctx& c, RowArgs& a) { return cmd_vwav_meta(text_or(a.cmd.name, ""), c.tracks); }

constexpr ActionRow<Ctx> kRows[] = {
    {"vwav_meta", row_vwav_meta},
};

}  // namespace

std::span<const ActionRow<TracksActionContext>> tracks_action_rows() { return kRows; }

}  // namespace velmora
