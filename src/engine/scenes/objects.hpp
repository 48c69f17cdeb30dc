#pragma once
// Objects: named sets of options, each a command file whose commands run
// with the object's context, so the tracks they start can be stopped
// together; and scripts, JSON files of commands with weighted choices.
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/scenes/scene_types.hpp"

namespace velmora {

// The request's `name` when not empty, else the stem of `file`.
std::string object_name_of(const std::string& name, const std::string& file);
// The option's command file: absolute as is, else beside the object file.
std::string option_path(const std::string& object_file, const std::string& option);

// Reads, checks and registers the object file (blocking).
Result<ObjectDef> load_object_file(ScenesState& scenes, const std::string& object_name, const std::string& file);

std::string cmd_load_object(const std::string& name, const std::string& file, ScenesState& scenes);
asio::awaitable<std::string> cmd_object(std::string name, std::string file, std::optional<std::string> option,
                                        ScenesState& scenes, TrackContextHandle engine, RequestContext outer);

asio::awaitable<std::string> cmd_stop_object(std::string name, std::optional<std::string> option, float fadeout,
                                             bool soft, TrackContextHandle engine);

// The script's path: `file` as given, else the first existing candidate for
// `name`, else `name` itself.
std::optional<std::string> resolve_script_path(const std::optional<std::string>& name,
                                               const std::optional<std::string>& file);
asio::awaitable<std::string> cmd_script(std::optional<std::string> name, std::optional<std::string> file,
                                        ScenesState& scenes, TrackContextHandle engine, RequestContext outer);

// The replies that begin with "Error", joined with "; " (empty when none).
std::string joined_errors(const std::vector<std::string>& replies);

}  // namespace velmora
