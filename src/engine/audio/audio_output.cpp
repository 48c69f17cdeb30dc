#include "engine/audio/audio_output.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>
#include <utility>

#include "engine/audio/output_settings.hpp"

namespace velmora {

namespace {

Result<OpenedOutput> start_on(std::unique_ptr<audio::PlaybackDevice> device, const std::string& opened_name,
                              std::shared_ptr<audio::Mixer> mixer, bool activate,
                              std::optional<std::string> reported_name) {
  if (!mixer) mixer = std::make_shared<audio::Mixer>(device->config().sample_rate);
  OpenedOutput out;
  out.stream = audio::OutputStream::start(std::move(device), std::move(mixer), opened_name);
  if (activate) out.stream->activate();
  out.handle = out.stream->handle();
  out.device_name = std::move(reported_name);
  return out;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_request_period{kDefaultOutputPeriodFrames};
std::atomic<unsigned> g_request_periods{kDefaultOutputPeriods};
}  // namespace

audio::StreamRequest output_request(std::uint64_t period_frames, std::uint64_t periods) {
  audio::StreamRequest r{2, 48000, kDefaultOutputPeriodFrames, kDefaultOutputPeriods};
  r.period_frames = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(period_frames, kMinOutputPeriodFrames, kMaxOutputPeriodFrames));
  r.periods = static_cast<unsigned>(std::clamp<std::uint64_t>(periods, kMinOutputPeriods, kMaxOutputPeriods));
  return r;
}

audio::StreamRequest output_request_setting() {
  return output_request(g_request_period.load(std::memory_order_relaxed),
                        g_request_periods.load(std::memory_order_relaxed));
}

void set_output_request(const audio::StreamRequest& request) {
  g_request_period.store(request.period_frames, std::memory_order_relaxed);
  g_request_periods.store(request.periods, std::memory_order_relaxed);
}

Result<OpenedOutput> open_default_output() {
  auto opened = open_default_output(*audio::alsa_backend(), nullptr, true);
  if (opened && !wait_until_flowing(*opened->stream, kStartupFlowLimit)) {
    std::cerr << "Warning: the audio output did not start playing within " << kStartupFlowLimit.count()
              << " ms; going on" << std::endl;
  }
  return opened;
}

bool wait_until_flowing(const audio::OutputStream& stream, std::chrono::milliseconds limit) {
  const audio::DeviceConfig& c = stream.config();
  const std::uint64_t target = static_cast<std::uint64_t>(c.buffer_frames) + c.period_frames;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (stream.frames_written() < target) {
    if (stream.closed() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Result<OpenedOutput> open_default_output(audio::DeviceBackend& backend, std::shared_ptr<audio::Mixer> mixer,
                                         bool activate) {
  const std::optional<std::string> reported = backend.default_output_name();
  std::string default_error;
  const std::optional<std::string> name = backend.default_output_name();
  if (!name) {
    default_error = "no default output device";
  } else {
    const audio::StreamRequest request = output_request_setting();
    auto device = backend.open_output(*name, request);
    if (device) return start_on(std::move(device.value()), *name, std::move(mixer), activate, reported);
    default_error = device.error();
    // The other listed devices, in order; their errors are not reported.
    auto listed = backend.list_output_devices();
    if (listed) {
      for (const std::string& other : listed.value()) {
        if (other == *name) continue;
        auto d = backend.open_output(other, request);
        if (d) return start_on(std::move(d.value()), other, std::move(mixer), activate, reported);
      }
    }
  }
  return err("failed to open default output device: " + default_error);
}

OutputCells::OutputCells()
    : stream(std::make_shared<StreamCell>()),
      handle(std::make_shared<HandleCell>()),
      device(std::make_shared<DeviceCell>()),
      backend(audio::alsa_backend()) {
  // A mixer from the start, so that every repair (even two at once) puts its
  // device under the same one.
  handle->handle = audio::OutputHandle(std::make_shared<audio::Mixer>(output_request_setting().sample_rate), nullptr);
}

OutputCells::OutputCells(OpenedOutput opened, std::shared_ptr<audio::DeviceBackend> be)
    : stream(std::make_shared<StreamCell>()),
      handle(std::make_shared<HandleCell>()),
      device(std::make_shared<DeviceCell>()),
      backend(std::move(be)) {
  stream->stream = std::move(opened.stream);
  handle->handle = std::move(opened.handle);
  device->name = std::move(opened.device_name);
}

audio::OutputHandle OutputCells::current_handle() const {
  std::shared_lock lock(handle->mu);
  return handle->handle;
}

std::optional<std::string> OutputCells::device_name() const {
  std::shared_lock lock(device->mu);
  return device->name;
}

Result<std::shared_ptr<audio::Sink>> create_sink(OutputCells& cells) {
  std::shared_ptr<audio::Mixer> mixer;
  {
    std::shared_lock lock(cells.handle->mu);
    auto sink = cells.handle->handle.create_sink();
    if (sink) return sink;
    mixer = cells.handle->handle.mixer();
  }
  // The first error is dropped: reopen under the same mixer, so what was
  // playing goes on on the new device. No lock is held while opening.
  auto opened = open_default_output(*cells.backend, mixer, false);
  if (!opened) return err(opened.error());
  OpenedOutput fresh = std::move(opened.value());
  {
    // The three cells are replaced together, under the stream mutex (lock
    // order: stream, then handle, then device name). Two commands repairing
    // at once thus never leave the handle of one opening beside the stream of
    // another: the last replacement stays whole, and the handle in the cell
    // always belongs to the stream in the cell. Activating here keeps that
    // stream the one that plays the mixer.
    // The old stream is closed last: a command that read the old handle
    // under its read lock has made its sink (on the shared mixer) before the
    // handle can change, and none can read the old handle afterwards.
    std::lock_guard lock(cells.stream->mu);
    fresh.stream->activate();
    std::unique_ptr<audio::OutputStream> old = std::exchange(cells.stream->stream, std::move(fresh.stream));
    {
      std::unique_lock handle_lock(cells.handle->mu);
      cells.handle->handle = fresh.handle;
    }
    {
      std::unique_lock device_lock(cells.device->mu);
      cells.device->name = fresh.device_name;
    }
    if (old) old->close();  // silences nothing: the sinks live in the mixer
  }
  std::shared_lock lock(cells.handle->mu);
  auto sink = cells.handle->handle.create_sink();
  if (!sink) return err("Error creating sink after refreshing output: " + sink.error());
  return sink;
}

}  // namespace velmora
