#pragma once
// The one state of the running engine: a fixed set of cells, each under its
// own lock (or atomic). The Engine is shared by reference counting; copying
// the shared pointer is the only way to hand it on, so every holder sees the
// same cells.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/capture/capture_types.hpp"
#include "base/async_semaphore.hpp"
#include "engine/audio/audio_output.hpp"
#include "base/blocking_pool.hpp"
#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/loading/bank.hpp"
#include "engine/loading/decode_cache.hpp"
#include "engine/scenes/scene_types.hpp"
#include "engine/dsp/recover.hpp"
#include "engine/dsp/sidechain.hpp"
#include "engine/speech/speech_types.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

class Runtime;

// Engine-wide defaults for running yt-dlp, read from the environment once.
struct YtdlpSettings {
  std::string bin = "yt-dlp";
  std::string format = "bestaudio[ext=m4a]/bestaudio";
  std::uint64_t timeout_ms = 20000;
  std::uint32_t retries = 0;
  std::optional<std::uint32_t> max_seconds;
  std::vector<std::string> extra_args;
};

YtdlpSettings ytdlp_settings_from_env();

struct PeakReading {
  std::string track;
  float peak = 0.0f;
  float transport_pos = 0.0f;
};

inline constexpr const char* kDefaultHrtfPath = "assets/hrtf/IRC_1002_C.bin";

struct Engine {
  Engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout, std::uint64_t cache_bytes);

  RwCell<TrackMap> track_map;
  OutputCells output;  // output_handle, output_stream, output_device
  RwCell<std::map<std::string, std::shared_ptr<InputSession>>> input_sessions;
  RwCell<float> global_sound_volume{1.0f};
  RwCell<float> global_speech_volume{1.0f};
  RwCell<float> transport_tempo{120.0f};
  std::atomic<bool> transport_running{false};
  RwCell<std::optional<std::chrono::steady_clock::time_point>> transport_started_at;
  RwCell<float> transport_stored_pos{0.0f};
  RwCell<RecoverMode> default_tie_recover{RecoverMode::None};
  RwCell<std::uint64_t> track_id_counter{0};
  // The log cells are shared so connection tasks and threads can keep them.
  SharedCell<bool> debug_enabled = make_cell<bool>(false);
  SharedCell<std::optional<std::string>> debug_path = make_cell<std::optional<std::string>>();
  SharedCell<bool> error_enabled = make_cell<bool>(false);
  SharedCell<std::optional<std::string>> error_path = make_cell<std::optional<std::string>>();
  RwCell<std::vector<Bank>> loaded_banks;
  RwCell<SoundfontRegistry> soundfont_registry;
  RwCell<BusMap> bus_map;
  RwCell<SidechainMap> sidechain_levels;
  RwCell<std::vector<BusEffectTemplate>> master_effects;
  RwCell<std::deque<PeakReading>> peak_history;  // at most kPeakHistory
  RwCell<GainManifestMap> applied_gain_manifest;
  RwCell<std::map<std::string, ObjectDef>> object_registry;
  RwCell<std::map<std::string, SceneHandle>> scene_registry;
  RwCell<std::map<std::string, std::string>> hrtf_profile_map;
  RwCell<std::string> current_hrtf_profile{"default"};
  // Read by every voice on the audio thread: published whole.
  OcclusionZonesCell occlusion_zones = make_snapshot<OcclusionZoneList>();
  AsyncSemaphore load_slots;
  std::atomic<std::uint64_t> loads_active{0};
  std::atomic<std::uint64_t> loads_pending{0};
  RwCell<DecodeCache> decode_cache;
  RwCell<std::deque<float>> load_times;  // at most kLoadTimes
  RwCell<YtdlpSettings> ytdlp;
  RwCell<std::map<std::string, std::shared_ptr<SpeechInstance>>> speech_instances;
  RwCell<std::map<std::string, std::shared_ptr<NativeSpeechInstance>>> native_speech;
  RwCell<SpeechCache> speech_cache{SpeechCache(16)};
  RwCell<std::weak_ptr<Engine>> self_handle;
  // The listener, read by every voice on the audio thread.
  SeqCell<Vec3> listener_pos = make_seq<Vec3>(Vec3{0, 0, 0});
  SeqCell<Vec3> listener_forward = make_seq<Vec3>(Vec3{0, 0, 1});
  SeqCell<Vec3> listener_up = make_seq<Vec3>(Vec3{0, 1, 0});
  RwCell<bool> vwav_debug{false};
  const std::chrono::nanoseconds load_timeout;

  // Runtime facilities: the executor tasks are spawned on and the pool for
  // blocking work.
  asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking_pool;
  Runtime* runtime = nullptr;  // spreads tasks over the event loops

  static constexpr std::size_t kPeakHistory = 256;
  static constexpr std::size_t kLoadTimes = 64;
};

using EngineHandle = std::shared_ptr<Engine>;

// Opens the default output and builds the state; fails only when no output
// can be opened ("failed to open default output device: {}").
Result<EngineHandle> build_engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout,
                                  std::uint64_t cache_bytes, asio::any_io_executor executor,
                                  std::shared_ptr<BlockingPool> pool);

// A strong reference through the engine's own weak handle, or null.
EngineHandle upgrade_engine_handle(const Engine& engine);

// Current transport position in seconds.
float transport_position(const Engine& engine);

}  // namespace velmora
