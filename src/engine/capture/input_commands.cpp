/*
 * Answers the input session commands with reply texts and keeps the map of running sessions. A
 * start reserves its name, checks the request against the device, opens the WAV file, sets up the
 * shared capture state with an optional monitor, launches the recording thread and only then
 * registers the session. A stop takes the session out of the map first, then raises its stop flag
 * and joins the thread. The session holds the same counters, stop flag and outcome as the
 * recording, so listing and stopping see what the capture side last stored. A null entry in the
 * map is a reservation, which listing and stopping pass over.
 */
#include "engine/capture/input_commands.hpp"

#include <cmath>
#include <system_error>
#include <vector>

#include "base/float_text.hpp"
#include "base/replace_file.hpp"
#include "base/text.hpp"
#include "engine/capture/input_recording.hpp"

namespace velmora {

// std::thread throws std::system_error when the system cannot create a thread; it becomes an error
// result here, so a start can answer with a message.
Result<std::thread> start_recording_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return err(e.what());
  }
}

float input_seconds_written(std::uint64_t samples, std::uint16_t channels, std::uint32_t sample_rate) {
  // Zero channels count as one, since an integer division by zero is undefined. 96000 samples in 2
  // channels are 48000 frames, which at 48000 Hz gives 1.0 second.
  const std::uint64_t frames = samples / (channels == 0 ? 1 : channels);
  return static_cast<float>(frames) / static_cast<float>(sample_rate == 0 ? 1 : sample_rate);
}

namespace {

using SessionMap = std::map<std::string, std::shared_ptr<InputSession>>;

// A name taken for a start in progress; released again unless the start
// registers its session.
class NameReservation {
 public:
  NameReservation(CaptureState& capture, std::string name) : capture_(capture), name_(std::move(name)) {}
  ~NameReservation() {
    if (!held_) return;
    // Runs on each early return of a start. Only a null entry is erased, so a registered session
    // can never be removed from here.
    capture_.input_sessions.write([&](SessionMap& m) {
      auto it = m.find(name_);
      if (it != m.end() && !it->second) m.erase(it);
    });
  }
  // False when the name is reserved or registered already.
  bool take() {
    // emplace inserts only when the name is absent, so the check and the reservation are one step
    // and two starts with the same name cannot both succeed.
    held_ = capture_.input_sessions.write([&](SessionMap& m) { return m.emplace(name_, nullptr).second; });
    return held_;
  }
  void fulfil(std::shared_ptr<InputSession> session) {
    // Replaces the null placeholder with the real session; clearing held_ afterwards turns the
    // destructor into a no-op.
    capture_.input_sessions.write([&](SessionMap& m) { m[name_] = std::move(session); });
    held_ = false;
  }

 private:
  CaptureState& capture_;
  std::string name_;
  bool held_ = false;
};

}  // namespace

std::string cmd_input_start(const InputStartRequest& req, CaptureState& capture, OutputCells& output) {
  if (req.name.empty()) return "Error: input_start requires a name";
  if (req.file.empty()) return "Error: input_start requires a file path";
  // Must stay a local of the whole function: each error return below gives the name back through
  // its destructor.
  NameReservation reservation(capture, req.name);
  if (!reservation.take()) return "Error: input '" + req.name + "' already running";

  std::string device = "default";
  if (req.input_device) {
    const std::string wanted = unicode_lower(*req.input_device);
    auto listed = capture.backend->list_input_devices();
    bool found = false;
    // A failed listing is not reported on its own; it leaves found false and ends in the "not
    // found" reply. Otherwise the first device whose lower-cased name contains the wanted text
    // wins.
    if (listed) {
      for (const std::string& d : *listed) {
        if (unicode_lower(d).find(wanted) != std::string::npos) {
          device = d;
          found = true;
          break;
        }
      }
    }
    if (!found) return "Error: input device matching '" + *req.input_device + "' not found";
  }
  auto config = capture.backend->default_input_config(device);
  if (!config) return "Error: failed to query input device '" + device + "': " + config.error();
  if (req.input_buffer_size && *req.input_buffer_size == 0) return "Error: buffer_size must be > 0";
  if (config->channels == 0) return "Error: input device '" + device + "' reported zero channels";
  // Clamped before the narrowing, because a plain cast would wrap 65536 channels to 0.
  const std::uint16_t channels = static_cast<std::uint16_t>(std::min<unsigned>(config->channels, 65535));
  const std::uint32_t rate = config->sample_rate;
  float gain = 0.0f;
  // Not-a-number and negative gains become 0, which below means that no ring and no monitor are
  // made.
  if (req.monitor_gain) gain = std::isnan(*req.monitor_gain) || *req.monitor_gain < 0.0f ? 0.0f : *req.monitor_gain;
  InputFormat format = InputFormat::I16;
  if (req.input_format) {
    const std::string lowered = unicode_lower(*req.input_format);
    auto f = input_format_from_text(lowered);
    if (!f) return "Error: unknown input_format '" + lowered + "'";
    format = *f;
  }

  // The file is opened now, so a target the write rules refuse (a pipe
  // nobody reads yet, a directory, a socket, a link of another user) or
  // cannot create is answered here rather than at input_stop.
  const WavSpec spec = input_wav_spec(format, channels, rate);
  // The argument and device checks all come before this, so a request they refuse never gets as
  // far as opening its target.
  auto created = WavWriter::create(req.file, spec);
  if (!created)
    return write_failure_reply("Error: input '" + req.name + "' failed to create '" + req.file + "': ",
                               created.error());
  auto writer = std::make_shared<WavWriter>(std::move(created.value()));

  auto shared = std::make_shared<CaptureShared>(recording_queue_samples(rate, channels));
  shared->channels = channels;
  shared->device_format = config->format;
  shared->limit = recording_limit(req.seconds, rate, channels);
  // Dividing before multiplying rounds down to whole frames: with 4-byte stereo frames, room for
  // 10 bytes gives 2 frames, so 4 samples.
  shared->wav_limit = wav_max_data_bytes(spec) / wav_frame_bytes(spec) * channels;
  std::shared_ptr<audio::Sink> monitor;
  if (gain > 0.0f) {
    // These are plain fields, not atomics, so they must be set before the recording thread starts;
    // the callback takes a null ring as "no monitor".
    shared->ring = std::make_shared<InputRing>(input_ring_capacity(rate, channels), channels);
    shared->monitor_gain = gain;
    monitor = start_input_monitor(shared->ring, output, rate,
                                  monitor_prime_frames(rate, req.input_buffer_size, *shared->ring));
  }

  auto session = std::make_shared<InputSession>();
  session->path = req.file;
  session->sample_rate = rate;
  session->channels = channels;
  session->samples_written = shared->samples_written;
  session->peak = shared->peak;
  session->stop = shared->stop;
  session->monitor = monitor;
  session->outcome = std::make_shared<RecordingOutcome>();

  RecordingJob job{req.name, req.file, device,          req.input_buffer_size, rate,  channels,
                   format,   shared,   session->outcome, capture.backend,       writer};
  auto thread = capture.start_thread([job = std::move(job)]() mutable { input_recording_thread(std::move(job)); });
  if (!thread) {
    // The monitor is already playing and its source never finishes by itself, so it has to be
    // stopped by hand on this path.
    if (monitor) monitor->stop();
    return "Error: failed to start recording for input '" + req.name + "': " + thread.error();
  }
  // The thread is stored before the session is registered. The other way round, a stop arriving in
  // between would find nothing to join.
  session->thread = std::move(thread.value());
  reservation.fulfil(session);

  std::string reply = "OK: input '" + req.name + "' recording from '" + device + "' -> '" + req.file + "' (" +
                      std::to_string(channels) + " ch @ " + std::to_string(rate) + " Hz, fmt " +
                      input_format_name(format);
  // The same test as in recording_limit: a zero or negative length sets no limit, so none is
  // announced.
  if (req.seconds && *req.seconds > 0.0f) reply += ", max " + fixed_decimal_text(*req.seconds, 2) + "s";
  if (gain > 0.0f) reply += ", monitor " + fixed_decimal_text(gain, 2) + "x";
  if (req.input_buffer_size) reply += ", buffer " + std::to_string(*req.input_buffer_size);
  return reply + ")";
}

std::string cmd_input_stop(const std::string& name, CaptureState& capture) {
  if (name.empty()) return "Error: input_stop requires a name";
  // Finding and removing are one step, so of two concurrent stops only one gets the session. The
  // join happens after this call, not inside it, since it can take a while.
  std::shared_ptr<InputSession> session = capture.input_sessions.write([&](SessionMap& m) {
    std::shared_ptr<InputSession> out;
    auto it = m.find(name);
    if (it != m.end() && it->second) {  // a reserved name is not running yet
      out = std::move(it->second);
      m.erase(it);
    }
    return out;
  });
  if (!session) return "Error: input '" + name + "' not running";
  if (session->monitor) {
    session->monitor->stop();
    session->monitor.reset();
  }
  // The flag must be up before the join, because the recording's loop ends on nothing else. A
  // recording that reached its limit has raised it already, but stays in the map until it is
  // stopped here.
  session->stop->store(true);
  if (session->thread.joinable()) session->thread.join();
  // Read after the join, when neither the count nor the outcome can change any more.
  const std::string seconds = fixed_decimal_text(
      input_seconds_written(session->samples_written->load(), session->channels, session->sample_rate), 2);
  if (auto e = session->outcome->error())
    return "Error: input '" + name + "' stopped, '" + session->path + "' incomplete: " + *e;
  return "OK: input '" + name + "' stopped (wrote " + seconds + "s to " + session->path + ")";
}

std::string cmd_input_list(CaptureState& capture) {
  return capture.input_sessions.read([](const SessionMap& m) -> std::string {
    std::vector<std::string> lines;
    for (const auto& [name, s] : m) {
      if (!s) continue;
      const float secs = input_seconds_written(s->samples_written->load(), s->channels, s->sample_rate);
      lines.push_back(name + " -> " + s->path + " (" + std::to_string(s->channels) + " ch @ " +
                      std::to_string(s->sample_rate) + " Hz, " + fixed_decimal_text(secs, 2) + "s written, peak " +
                      fixed_decimal_text(s->peak->load(), 3) + ", " + (s->monitor ? "monitor:on" : "monitor:off") +
                      ")");
    }
    if (lines.empty()) return "No active input sessions";
    return join_texts(lines, "\n");
  });
}

std::string cmd_input_devices(CaptureState& capture) {
  auto listed = capture.backend->list_input_devices();
  if (!listed) return "Error: " + listed.error();
  if (listed->empty()) return "No input devices found";
  return join_texts(*listed, "\n");
}

}  // namespace velmora
