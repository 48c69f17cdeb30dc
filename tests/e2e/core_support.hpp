#pragma once
// Request and reply texts shared by the core protocol, start-up, settings
// and log tests.
#include <string>

namespace velmora::test {

// A request that names only its action.
inline std::string req(const std::string& action) { return "{\"action\":\"" + action + "\"}"; }
// The reply to an action the engine does not know.
inline std::string unknown(const std::string& name) { return "Error: unknown action '" + name + "'"; }

}  // namespace velmora::test
