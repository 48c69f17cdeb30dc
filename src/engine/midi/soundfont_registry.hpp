#pragma once
// The registry of SoundFont files: canonical paths in registration order,
// so that a MIDI request can name a SoundFont by its file name alone. Only
// names are kept; the renderer opens the file anew for every render.
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/midi/midi_state.hpp"

namespace velmora {

using SoundfontRegistryCell = RwCell<SoundfontRegistry>;

// The last path component when it is a plain name, else nothing ("/",
// a path ending in "..").
std::optional<std::string_view> soundfont_file_name(std::string_view entry);
// What listings show: the file name, else the whole entry.
std::string soundfont_display_name(std::string_view entry);

// Resolves `path` (relative to the working directory, symbolic links
// followed) and appends it unless already present. The result is the
// canonical path, or "Error resolving soundfont '{}': {}" /
// "Soundfont path contained invalid UTF-8".
Result<std::string> register_soundfont(SoundfontRegistryCell& registry, const std::string& path);

// `lowered` is the argument after Unicode lower-casing: the entry's file
// name, lower-cased, equals it, or else the whole entry lower-cased does.
bool soundfont_entry_matches(std::string_view lowered, std::string_view entry);

// The first entry, in registration order, whose file name equals `name`
// when both are lower-cased.
std::optional<std::string> find_soundfont_by_name(const SoundfontRegistryCell& registry, std::string_view name);

std::string cmd_load_soundfont(SoundfontRegistryCell& registry, const std::string& path);
std::string cmd_list_soundfonts(const SoundfontRegistryCell& registry);
std::string cmd_unload_soundfont(SoundfontRegistryCell& registry, const std::string& name_or_path);

}  // namespace velmora
