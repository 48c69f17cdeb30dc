/*
 * Forwards the clip lookups and loads of the capture commands to the engine's loading functions,
 * using the held load context.
 */
#include "engine/capture/engine_clips.hpp"

#include "engine/loading/load_audio.hpp"
#include "engine/loading/resolve.hpp"

namespace velmora {

Result<std::vector<std::string>> EngineClips::resolve_all(const std::string& pattern) {
  return resolve_file_all_checked(*load_, pattern);
}

Result<std::optional<std::string>> EngineClips::resolve_one(const std::string& pattern) {
  return resolve_file_checked(*load_, pattern);
}

asio::awaitable<Result<ClipHandle>> EngineClips::load(std::string source) {
  // A copy is handed over because the call consumes it, while `load_` must remain for later loads.
  LoadContextHandle load = load_;
  const LoadOptions options = default_load_options(*load_);
  auto r = co_await load_audio(std::move(load), std::move(source), options, *request_, false);
  co_return r;
}

}  // namespace velmora
