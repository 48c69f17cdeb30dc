#pragma once
// Automation envelopes: a track's volume, pan or pitch driven along a list
// of time/value points from a file or a named preset.
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/automation_point.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The points of a request, before any track is looked at: the preset when
// one is named (it wins over the file), else the file. Fails with the whole
// reply: the preset and file errors, an empty list, a point whose time or
// value is not a finite number ("Error: automation point {} is not finite",
// counted from 1).
Result<std::vector<AutomationPoint>> load_automation_points(const std::optional<std::string>& file,
                                                            const std::optional<std::string>& preset);

std::string cmd_automation(const std::string& name, const std::optional<std::string>& param,
                           const std::optional<std::string>& file, const std::optional<std::string>& preset,
                           TrackContext& engine, bool loop);
std::string cmd_automation_off(const std::string& name, const std::optional<std::string>& param, TrackContext& engine);

}  // namespace velmora
