#pragma once
// The input session commands: start a recording (input_start and
// input_record), stop one, list them, list the capture devices.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/audio/audio_output.hpp"
#include "engine/capture/capture_types.hpp"

namespace velmora {

struct InputStartRequest {
  std::string name;
  std::string file;
  std::optional<std::string> input_device;
  std::optional<std::string> input_format;
  // The maximum length: `duration`, else `play_duration`.
  std::optional<float> seconds;
  std::optional<float> monitor_gain;
  std::optional<std::uint32_t> input_buffer_size;
};

std::string cmd_input_start(const InputStartRequest& req, CaptureState& capture, OutputCells& output);
// Joins the recording's thread: blocking work.
std::string cmd_input_stop(const std::string& name, CaptureState& capture);
std::string cmd_input_list(CaptureState& capture);
std::string cmd_input_devices(CaptureState& capture);

// Seconds in whole frames: (samples / channels) / rate, in 32-bit float.
float input_seconds_written(std::uint64_t samples, std::uint16_t channels, std::uint32_t sample_rate);

}  // namespace velmora
