// Stand-in for the project's JSON text reader while it is being written:
// strict nlohmann parsing that also refuses a key repeated in one object.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/result.hpp"

namespace velmora {

Result<nlohmann::json> parse_json(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  try {
    auto v = nlohmann::json::parse(text.begin(), text.end(), cb);
    if (duplicate) return err("duplicate key");
    return v;
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

}  // namespace velmora
