#pragma once
// How one request's loads run: its time-out, priority and streaming choice,
// drawn from the command's fields over the engine's default time-out.
#include <chrono>
#include <string_view>

#include "engine/protocol/command.hpp"

namespace velmora {

struct LoadOptions {
  std::chrono::nanoseconds timeout{0};
  bool priority = false;
  bool stream = false;
};

LoadOptions command_load_options(std::chrono::nanoseconds engine_timeout, const Command& cmd);
bool is_priority_text(std::string_view text);

}  // namespace velmora
