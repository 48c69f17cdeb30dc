#pragma once
// The engine's side of ClipSource: its file resolution, its loads (default
// time-out, no priority, no pinning), its blocking pool and its write pool.
#include "engine/capture/clip_source.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

class EngineClips final : public ClipSource {
 public:
  EngineClips(LoadContextHandle load, const RequestContext& request) : load_(std::move(load)), request_(&request) {}
  Result<std::vector<std::string>> resolve_all(const std::string& pattern) override;
  Result<std::optional<std::string>> resolve_one(const std::string& pattern) override;
  asio::awaitable<Result<ClipHandle>> load(std::string source) override;
  BlockingPool& pool() override { return *load_->services.blocking_pool; }
  BlockingPool& write_pool() override { return *load_->services.writes(); }
  const MemoryBudget* memory_budget() override { return &load_->loading.memory_budget; }

 private:
  LoadContextHandle load_;
  const RequestContext* request_;
};

}  // namespace velmora
