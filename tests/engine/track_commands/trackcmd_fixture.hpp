#pragma once
// An engine without an output device, tracks placed straight into its map,
// and requests run through the real dispatcher on a private io_context.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/app/dispatcher.hpp"
#include "engine/app/engine.hpp"
#include "engine/protocol/command_reader.hpp"
#include "support/run_sync.hpp"

namespace velmora::testing {

using test::run_sync;

class TrackCommandTest : public ::testing::Test {
 protected:
  EngineHandle engine = std::make_shared<Engine>(2, std::chrono::seconds(5), 1 << 20);

  // A track of `seconds` of stereo silence at 48 kHz under `name`.
  Track& add_track(const std::string& name, float seconds = 1.0f) {
    Track t;
    t.samples = std::make_shared<const std::vector<float>>(static_cast<std::size_t>(seconds * 48000) * 2, 0.0f);
    t.channels = 2;
    t.sample_rate = 48000;
    t.play.file = "/sounds/" + name + ".wav";
    t.name->set(name);
    return engine->tracks.track_map.write([&](TrackMap& m) -> Track& { return m[name] = t; });
  }
  Track track(const std::string& name) {
    return engine->tracks.track_map.read([&](const TrackMap& m) { return m.at(name); });
  }

  // Runs one request (JSON text) through the dispatcher.
  std::string request(const std::string& json) {
    auto cmd = command_from_value(nlohmann::json::parse(json));
    if (!cmd) return "<bad request: " + cmd.error() + ">";
    RequestContext ctx;
    ctx.depth = 1;
    return run_sync(dispatch_command(cmd.value(), std::nullopt, engine, ctx));
  }
};

}  // namespace velmora::testing
