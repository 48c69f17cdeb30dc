#pragma once
// The engine's side of ClipSource: its file resolution, its loads (default
// time-out, no priority, no pinning) and its blocking pool.
#include "engine/app/engine.hpp"
#include "engine/capture/clip_source.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

class EngineClips final : public ClipSource {
 public:
  EngineClips(EngineHandle engine, const RequestContext& ctx) : engine_(std::move(engine)), ctx_(&ctx) {}
  std::vector<std::string> resolve_all(const std::string& pattern) override;
  std::optional<std::string> resolve_one(const std::string& pattern) override;
  asio::awaitable<Result<ClipHandle>> load(std::string source) override;
  BlockingPool& pool() override { return *engine_->blocking_pool; }

 private:
  EngineHandle engine_;
  const RequestContext* ctx_;
};

}  // namespace velmora
