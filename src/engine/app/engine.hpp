#pragma once
// The running engine: the aggregate of the subsystems' states. Each state is
// defined and used in its own folder; the Engine owns one of each and is, by
// its base, the context the track code runs in (whose members refer to the
// states held here). The Engine is shared by reference counting; copying the
// shared pointer is the only way to hand it on, so every holder sees the
// same cells, and a handle converts to the narrower context handles.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "base/runtime_services.hpp"
#include "engine/audio/audio_output.hpp"
#include "engine/capture/capture_types.hpp"
#include "engine/dsp/dsp_state.hpp"
#include "engine/loading/bank_list.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/midi/midi_state.hpp"
#include "engine/scenes/scene_types.hpp"
#include "engine/sequencing/rapid_grid.hpp"
#include "engine/sequencing/transport.hpp"
#include "engine/speech/speech_types.hpp"
#include "engine/tracks/engine_hooks.hpp"
#include "engine/tracks/hrtf_state.hpp"
#include "engine/tracks/track_context.hpp"
#include "engine/tracks/track_state.hpp"

namespace velmora {

// The states the track context refers to, owned by the engine.
struct EngineCoreStates {
  EngineCoreStates(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout, std::uint64_t cache_bytes)
      : loading_state(load_threads, load_timeout, cache_bytes) {}

  // First, so it goes last: every source the output still holds hands its
  // capture to it as the output goes.
  PlaybackTapState playback_tap_state;
  LogSink log_sink;
  RuntimeServices runtime_services;
  LoadingState loading_state;
  BankList bank_list;
  DspState dsp_state;
  OutputCells output_cells;  // output_handle, output_stream, output_device
  TrackState track_state;
  TransportState transport;
  EngineHooks engine_hooks;
};

struct Engine : private EngineCoreStates, TrackContext {
  Engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout, std::uint64_t cache_bytes);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Through the context: log, services, loading, banks, dsp, output, tracks,
  // the playback tap, tempo (the transport's) and hooks.
  using EngineCoreStates::transport;
  ScenesState scenes;
  SpeechState speech;
  MidiState midi;
  CaptureState capture;
  RapidState rapid;
  RwCell<std::weak_ptr<Engine>> self_handle;
};

using EngineHandle = std::shared_ptr<Engine>;

// Opens the default output and builds the state; fails when no output can
// be opened ("failed to open default output device: {}") or, a fault of the
// build, when a required service hook is missing (`engine_hooks_fault`).
Result<EngineHandle> build_engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout,
                                  std::uint64_t cache_bytes, asio::any_io_executor executor,
                                  std::shared_ptr<BlockingPool> pool);

// "engine start-up: required service hooks not installed: {names, ", "}".
std::string engine_hooks_fault(const std::vector<std::string>& missing);

// A strong reference through the engine's own weak handle, or null.
EngineHandle upgrade_engine_handle(const Engine& engine);

}  // namespace velmora
