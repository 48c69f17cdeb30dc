/*
 * Finds the registered row for an action name and runs it. Both entries share the same steps:
 * rule_failure may answer with an error, row_load_options settles the load options, and the row
 * gets its input in one RowArgs. dispatch_command looks the row up and awaits run, while
 * dispatch_command_now is handed the row and calls run_now.
 */
#include "engine/app/dispatcher.hpp"

#include <cmath>

#include "engine/loading/load_audio.hpp"
#include "engine/loading/ytdlp.hpp"
#include "engine/protocol/load_options.hpp"

namespace velmora {

namespace {

// The registry's rules, checked once before the row runs: an error reply
// ends the command there.
std::optional<std::string> rule_failure(const RegisteredAction& action, const Command& cmd,
                                        const EngineHandle& engine, const RequestContext& ctx) {
  // A request may choose its own yt-dlp program or arguments only as far as
  // the operator allows.
  if ((action.flags & kChecksYtdlpOverrides) && (ctx.ytdlp.bin || ctx.ytdlp.extra_args)) {
    // Reached only when bin or extra_args is set; a request that overrides just its format or
    // timeout skips this check.
    auto allowed = check_ytdlp_overrides(engine->loading.ytdlp.get(), ctx.ytdlp);
    if (!allowed) return "Error: " + allowed.error();
  }
  // An absent volume passes; NaN and infinity are refused here.
  if ((action.flags & kSetsVolume) && cmd.volume && !std::isfinite(*cmd.volume))
    return std::string("Error: volume must be a finite number");
  return std::nullopt;
}

LoadOptions row_load_options(const RegisteredAction& action, const Command& cmd, const EngineHandle& engine) {
  // Without the flag, load fields in the command do not change these options.
  return (action.flags & kHonoursLoadOptions) ? command_load_options(engine->loading.load_timeout, cmd)
                                              : default_load_options(*engine);
}

}  // namespace

asio::awaitable<std::string> dispatch_command(Command& cmd, const std::optional<CommandOrigin>& origin,
                                              const EngineHandle& engine, RequestContext& ctx) {
  const RegisteredAction* action = engine_actions().find(cmd.action);
  if (!action) co_return "Error: unknown action '" + cmd.action + "'";
  if (auto failed = rule_failure(*action, cmd, engine, ctx)) co_return std::move(*failed);
  // Settled before the row runs, since the row may take the command's fields.
  const LoadOptions load = row_load_options(*action, cmd, engine);
  RowArgs args{cmd, load, origin, ctx};
  std::string reply = co_await action->run(*action, engine, args);
  co_return reply;
}

// action.run_now must be set; handle_command_now checks that before calling.
std::string dispatch_command_now(const RegisteredAction& action, Command& cmd,
                                 const std::optional<CommandOrigin>& origin, const EngineHandle& engine,
                                 RequestContext& ctx) {
  if (auto failed = rule_failure(action, cmd, engine, ctx)) return std::move(*failed);
  const LoadOptions load = row_load_options(action, cmd, engine);
  RowArgs args{cmd, load, origin, ctx};
  return action.run_now(action, engine, args);
}

}  // namespace velmora
