/*
 * Binds the capture action names to the commands behind them: a request's row turns its optional
 * fields into the arguments of one command and hands back that command's reply text. The tap and
 * recording rows are plain functions, some flagged in the table to run on a pool, whereas the
 * render, analysis and manifest rows are coroutines. The context and the row arguments are held by
 * reference, so both have to outlive a coroutine that is still suspended.
 */
#include "engine/capture/actions.hpp"

#include <cstddef>

#include "engine/capture/analysis.hpp"
#include "engine/capture/engine_clips.hpp"
#include "engine/capture/gain_manifest.hpp"
#include "engine/capture/input_commands.hpp"
#include "engine/capture/render.hpp"
#include "engine/capture/tap.hpp"
#include "engine/capture/tap_playback.hpp"

namespace velmora {

namespace {

using Ctx = CaptureActionContext;

// The tap renders and writes its file: on the write pool.
std::string row_tap(Ctx& c, RowArgs& a) {
  // An absent frame count is passed on as absent, leaving the length to cmd_tap; row_tap_playback
  // fills in its own default instead.
  std::optional<std::size_t> frames;
  if (a.cmd.tap_frames) frames = static_cast<std::size_t>(*a.cmd.tap_frames);
  return cmd_tap(a.cmd.tap_file, frames, c.tracks);
}

std::string row_tap_playback(Ctx& c, RowArgs& a) {
  const std::size_t frames = a.cmd.tap_frames ? static_cast<std::size_t>(*a.cmd.tap_frames) : 96000;
  return cmd_tap_playback(c.tracks.playback_tap, a.cmd.tap_file, frames);
}

// Recordings: the limit is `duration`, else `play_duration`.
std::string row_input_start(Ctx& c, RowArgs& a) {
  // Missing texts become empty strings, while the other options stay absent when the request
  // leaves them out. With a `duration` of 5 and a `play_duration` of 9 the limit is 5; with
  // neither there is no limit in the request.
  InputStartRequest r;
  r.name = text_or(a.cmd.name, "");
  r.file = text_or(a.cmd.file, "");
  r.input_device = a.cmd.input_device;
  r.input_format = a.cmd.input_format;
  r.seconds = a.cmd.duration ? a.cmd.duration : a.cmd.play_duration;
  r.monitor_gain = a.cmd.monitor_gain;
  r.input_buffer_size = a.cmd.input_buffer_size;
  return cmd_input_start(r, c.capture, c.tracks.output);
}
// Waits for the recording thread to finish its file: on the blocking pool.
std::string row_input_stop(Ctx& c, RowArgs& a) { return cmd_input_stop(text_or(a.cmd.name, ""), c.capture); }
std::string row_input_list(Ctx& c, RowArgs&) { return cmd_input_list(c.capture); }
std::string row_input_devices(Ctx& c, RowArgs&) { return cmd_input_devices(c.capture); }

// The render and the analyses load on the event loop and hand their mixing,
// measuring and writing to the blocking pool or, for a file written, to the
// write pool themselves.
asio::awaitable<std::string> row_render(Ctx& c, RowArgs& a) {
  // The adapter lives in the coroutine's frame because the command uses it by reference across its
  // suspensions. It also keeps a pointer to `a.request`, which must therefore stay valid until the
  // reply is ready.
  EngineClips clips(c.load, a.request);
  RenderRequest request = render_request(a.cmd);
  std::string reply = co_await cmd_render(std::move(request), clips);
  co_return reply;
}
asio::awaitable<std::string> row_analyze(Ctx& c, RowArgs& a) {
  EngineClips clips(c.load, a.request);
  std::string pattern = text_or(a.cmd.file, "");
  std::string reply = co_await cmd_analyze(std::move(pattern), a.cmd.limit, clips);
  co_return reply;
}
asio::awaitable<std::string> row_analyze_loudness(Ctx& c, RowArgs& a) {
  EngineClips clips(c.load, a.request);
  std::string pattern = text_or(a.cmd.file, "");
  std::string reply = co_await cmd_analyze_loudness(std::move(pattern), a.cmd.limit, clips);
  co_return reply;
}
asio::awaitable<std::string> row_gain_manifest(Ctx& c, RowArgs& a) {
  EngineClips clips(c.load, a.request);
  std::string pattern = text_or(a.cmd.file, "");
  std::string to_file = text_or(a.cmd.to_file, "");
  std::string reply = co_await cmd_gain_manifest(std::move(pattern), std::move(to_file), a.cmd.lufs_target, clips);
  co_return reply;
}
asio::awaitable<std::string> row_apply_gain_manifest(Ctx& c, RowArgs& a) {
  std::string path = text_or(a.cmd.file, "");
  // No clip is loaded here, so the command gets the pool directly instead of an EngineClips.
  std::string reply = co_await cmd_apply_gain_manifest(std::move(path), c.tracks.tracks.applied_gain_manifest,
                                                       *c.tracks.services.blocking_pool);
  co_return reply;
}

// Names stand in ascending order. Some share a row function, so `analyze_lufs` runs the same code
// as `analyze_loudness`, and `render_mix` the same as `render`.
constexpr ActionRow<Ctx> kRows[] = {
    {"analyze", row_analyze},
    {"analyze_loudness", row_analyze_loudness},
    {"analyze_lufs", row_analyze_loudness},
    {"apply_gain_manifest", row_apply_gain_manifest},
    {"gain_manifest", row_gain_manifest},
    {"input_devices", row_input_devices, kDefaultRowFlags | kRunsOnBlockingPool},
    {"input_list", row_input_list},
    {"input_record", row_input_start, kDefaultRowFlags | kRunsOnBlockingPool},
    {"input_start", row_input_start, kDefaultRowFlags | kRunsOnBlockingPool},
    {"input_stop", row_input_stop, kDefaultRowFlags | kRunsOnBlockingPool},
    {"render", row_render},
    {"render_mix", row_render},
    {"tap", row_tap, kDefaultRowFlags | kRunsOnWritePool},
    {"tap_playback", row_tap_playback, kDefaultRowFlags | kRunsOnBlockingPool},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ActionRow<CaptureActionContext>> capture_action_rows() { return kRows; }

}  // namespace velmora
