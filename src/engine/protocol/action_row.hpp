#pragma once
// One row of a feature's action table: an action name, the handler call that
// answers it and the rules the registry applies around that call. A table is
// typed over its feature's context (the states and services its handlers
// take); the registry in app/ builds that context from the engine.
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "engine/protocol/command.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

// What a row draws its handler's arguments from, besides its context.
struct RowArgs {
  Command& cmd;
  // The command's load options for a row flagged kHonoursLoadOptions; the
  // engine's defaults (its time-out, no priority, no streaming) otherwise.
  const LoadOptions& load;
  const std::optional<CommandOrigin>& origin;
  RequestContext& request;
};

// The rules the registry applies around a row's call.
using RowFlags = unsigned;
// The call is blocking work (file system, rendering): the registry runs it on
// the blocking pool, with the command moved into the call and its own copy
// of the context.
inline constexpr RowFlags kRunsOnBlockingPool = 1u << 0;
// The call writes a file (or a pipe or device that may stall): the registry
// runs it on the write pool, as kRunsOnBlockingPool does on the blocking pool.
inline constexpr RowFlags kRunsOnWritePool = 1u << 3;
// The command's `load_timeout_ms`, `priority` and `stream` fields count.
inline constexpr RowFlags kHonoursLoadOptions = 1u << 1;
// A request's own yt-dlp program or arguments are refused before the call
// unless the operator allows them.
inline constexpr RowFlags kChecksYtdlpOverrides = 1u << 2;
// The command's `volume` sets a volume or gain: one that is not a finite
// number is refused before the call ("Error: volume must be a finite
// number"), so nothing changes.
inline constexpr RowFlags kSetsVolume = 1u << 4;
// Every row checks the yt-dlp overrides unless it says otherwise.
inline constexpr RowFlags kDefaultRowFlags = kChecksYtdlpOverrides;

template <class Ctx>
struct ActionRow {
  // Answers at once (or on the blocking pool, with kRunsOnBlockingPool, or
  // the write pool, with kRunsOnWritePool).
  using Now = std::string (*)(Ctx&, RowArgs&);
  // Awaits other work (timers, loads, track starts) on the event loop.
  using Awaits = asio::awaitable<std::string> (*)(Ctx&, RowArgs&);

  constexpr ActionRow(std::string_view n, Now f, RowFlags fl = kDefaultRowFlags) : name(n), now(f), flags(fl) {}
  constexpr ActionRow(std::string_view n, Awaits f, RowFlags fl = kDefaultRowFlags) : name(n), awaits(f), flags(fl) {}

  std::string_view name;
  Now now = nullptr;
  Awaits awaits = nullptr;
  RowFlags flags;
};

// The usual argument convention of the rows: an absent text is `def`.
inline std::string text_or(const std::optional<std::string>& v, std::string_view def) {
  return v ? *v : std::string(def);
}

}  // namespace velmora
