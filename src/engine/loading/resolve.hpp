#pragma once
// File resolution: a command's file text (a path, an extensionless name, a
// glob pattern, a bank sound reference, a dir/bank/sound pattern or an
// HTTP(S) address) becomes the ordered list of source texts the load path
// accepts. Resolution looks at the filesystem and the loaded-bank list only;
// it never loads audio and never fails (finding nothing is an empty list).
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"  // path_extension
#include "engine/loading/bank_list.hpp"

namespace velmora {

struct LoadContext;

// In the order an extensionless name tries them.
inline constexpr std::array<std::string_view, 11> kAudioExtensions = {"opus", "wav", "mp3",  "ogg", "flac", "m4a",
                                                                      "aac",  "wma", "aiff", "aif", "vwav"};

bool has_audio_extension(std::string_view path);

// A regular file after following links.
bool is_regular_file(const std::string& path);

// The first candidate (the name, then the name beside the executable) that
// is a regular file.
std::optional<std::string> first_existing_path(const std::string& name);
std::optional<std::string> first_existing_path_in(const std::optional<std::string>& exe_dir, const std::string& name);
// For a name without extension: each candidate as is, then with each audio
// extension added.
std::optional<std::string> find_with_audio_extension(const std::string& name);
std::optional<std::string> find_with_audio_extension_in(const std::optional<std::string>& exe_dir,
                                                        const std::string& name);

// Regular files matching a glob pattern: letters match regardless of ASCII
// case, wildcards never match '/' nor a leading '.', components expand left
// to right, each directory's entries in byte order. A relative pattern is
// also tried beside the executable. No path twice.
std::vector<std::string> glob_unique(const std::string& pattern);
// Expanding one pattern reads at most kPatternVisitLimit directory entries;
// a walk that needs more finds nothing and raises `too_broad` when given.
inline constexpr std::size_t kPatternVisitLimit = 100000;
std::vector<std::string> glob_unique_in(const std::optional<std::string>& exe_dir, const std::string& pattern,
                                        bool* too_broad = nullptr);
// "Error: pattern '{}' matches too much (more than 100000 entries visited)".
std::string pattern_too_broad_error(const std::string& pattern);

// "^...$" around the lower-cased pattern with '*' as ".*" and '?' as ".".
std::string sound_pattern_regex(std::string_view pattern);

// Debug line writer; may be empty (nothing is logged).
using ResolveLogFn = std::function<void(std::string_view)>;

struct ResolveEnv {
  const BankList* banks = nullptr;
  std::optional<std::string> exe_dir;
  ResolveLogFn log;
  // Raised when a pattern's walk passed kPatternVisitLimit (may be null).
  bool* too_broad = nullptr;
};

std::vector<std::string> resolve_file_all_with(const ResolveEnv& env, const std::string& pattern);
std::optional<std::string> resolve_file_with(const ResolveEnv& env, const std::string& pattern);

// Against the engine's banks, the executable's directory and its debug log.
std::vector<std::string> resolve_file_all(const LoadContext& engine, const std::string& pattern);
// One match picked uniformly at random, or none.
std::optional<std::string> resolve_file(const LoadContext& engine, const std::string& pattern);
// The same, with a pattern whose walk passed the limit as its error reply.
Result<std::vector<std::string>> resolve_file_all_checked(const LoadContext& engine, const std::string& pattern);
Result<std::optional<std::string>> resolve_file_checked(const LoadContext& engine, const std::string& pattern);

}  // namespace velmora
