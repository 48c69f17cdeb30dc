#include "engine/app/dispatcher.hpp"

#include <cmath>

#include "engine/loading/load_audio.hpp"
#include "engine/loading/ytdlp.hpp"
#include "engine/protocol/load_options.hpp"

namespace velmora {

asio::awaitable<std::string> dispatch_command(Command& cmd, const std::optional<CommandOrigin>& origin,
                                              const EngineHandle& engine, RequestContext& ctx) {
  const RegisteredAction* action = engine_actions().find(cmd.action);
  if (!action) co_return "Error: unknown action '" + cmd.action + "'";
  // A request may choose its own yt-dlp program or arguments only as far as
  // the operator allows.
  if ((action->flags & kChecksYtdlpOverrides) && (ctx.ytdlp.bin || ctx.ytdlp.extra_args)) {
    auto allowed = check_ytdlp_overrides(engine->loading.ytdlp.get(), ctx.ytdlp);
    if (!allowed) co_return "Error: " + allowed.error();
  }
  if ((action->flags & kSetsVolume) && cmd.volume && !std::isfinite(*cmd.volume))
    co_return std::string("Error: volume must be a finite number");
  const LoadOptions load = (action->flags & kHonoursLoadOptions)
                               ? command_load_options(engine->loading.load_timeout, cmd)
                               : default_load_options(*engine);
  RowArgs args{cmd, load, origin, ctx};
  std::string reply = co_await action->run(*action, engine, args);
  co_return reply;
}

}  // namespace velmora
