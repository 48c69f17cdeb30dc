#pragma once
// The actions on the decode cache: pin (load and protect), unpin, clear,
// and warm-up from a pattern.
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/app/engine.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

asio::awaitable<std::string> cmd_cache_pin(EngineHandle engine, std::string file, const RequestContext& ctx);
std::string cmd_cache_unpin(Engine& engine, const std::string& file);
std::string cmd_cache_clear(Engine& engine);
asio::awaitable<std::string> cmd_warm_cache(EngineHandle engine, std::string pattern, std::optional<std::uint64_t> limit,
                                            const RequestContext& ctx);

// 3 when absent; 0 becomes 1, above 32 becomes 32.
std::uint64_t warm_cache_limit(std::optional<std::uint64_t> limit);

}  // namespace velmora
