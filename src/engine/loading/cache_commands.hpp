#pragma once
// The actions on the decode cache: pin (load and protect), unpin, clear,
// and warm-up from a pattern.
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/loading/loading_state.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

asio::awaitable<std::string> cmd_cache_pin(LoadContextHandle engine, std::string file, const RequestContext& ctx);
std::string cmd_cache_unpin(LoadContext& engine, const std::string& file);
std::string cmd_cache_clear(LoadContext& engine);
asio::awaitable<std::string> cmd_warm_cache(LoadContextHandle engine, std::string pattern,
                                            std::optional<std::uint64_t> limit, const RequestContext& ctx);

// 3 when absent; 0 becomes 1, above 32 becomes 32.
std::uint64_t warm_cache_limit(std::optional<std::uint64_t> limit);

}  // namespace velmora
