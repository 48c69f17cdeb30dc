#pragma once
// The fail log: one line per request that the engine answered with an error
// or whose exchange failed, appended to a text file for people and tools.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::cli {

// "{seconds} | {reply} | {request}": the request in its compact, key-sorted
// form, or "{}" when it cannot be written as JSON. No line feed.
std::string fail_log_line(std::uint64_t unix_seconds, std::string_view reply, const nlohmann::json& request);

// Whole seconds since 1970 by the system clock; 0 before that.
std::uint64_t fail_log_clock();

// Append one line (opened anew, created 0666 less the umask, written with one
// write-all). Every failure is ignored.
void append_fail_log(const std::string& path, const nlohmann::json& request, std::string_view reply);

}  // namespace velmora::cli
