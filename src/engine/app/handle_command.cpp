/*
 * Gives each command a fresh RequestContext and passes both to the dispatcher. begin_command fills
 * that context or ends the command with a reply. handle_command takes any action and may suspend;
 * handle_command_now answers only actions whose row has run_now and returns nothing for the rest.
 */
#include "engine/app/handle_command.hpp"

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/app/action_registry.hpp"
#include "engine/app/dispatcher.hpp"
#include "engine/app/logs.hpp"

namespace velmora {

YtdlpOverrides ytdlp_overrides_from_command(const Command& cmd) {
  YtdlpOverrides o;
  // A zero timeout counts as not given, whereas zero retries below is kept as a value.
  if (cmd.ytdlp_timeout_ms && *cmd.ytdlp_timeout_ms != 0) o.timeout_ms = *cmd.ytdlp_timeout_ms;
  if (cmd.ytdlp_bin) {
    auto t = trim_unicode_ws(*cmd.ytdlp_bin);
    if (!t.empty()) o.bin = std::string(t);
  }
  if (cmd.ytdlp_format) {
    auto t = trim_unicode_ws(*cmd.ytdlp_format);
    if (!t.empty()) o.format = std::string(t);
  }
  if (cmd.ytdlp_retries) o.retries = *cmd.ytdlp_retries;
  if (cmd.ytdlp_max_seconds && *cmd.ytdlp_max_seconds != 0) o.max_seconds = *cmd.ytdlp_max_seconds;
  // Unlike a blank program name, a blank string here still sets extra_args, so the dispatcher's
  // override check applies.
  if (cmd.ytdlp_extra_args) o.extra_args = split_unicode_ws(*cmd.ytdlp_extra_args);
  return o;
}

namespace {

// What runs before the dispatcher: the debug line, the nesting limit, the
// request's own yt-dlp overrides in `ctx`. A reply when the command ends there.
std::optional<std::string> begin_command(const Command& cmd, const EngineHandle& engine, const RequestContext& outer,
                                         RequestContext& ctx) {
  if (debug_log_enabled(engine->log)) {
    debug_log(engine->log, "handle_command: action='" + cmd.action + "', name=" + debug_opt_text(cmd.name) +
                               ", file=" + debug_opt_text(cmd.file) + ", volume=" + debug_opt_float(cmd.volume) +
                               ", pan=" + debug_opt_float(cmd.pan) + ", pitch=" + debug_opt_float(cmd.pitch));
  }
  ctx.depth = outer.depth + 1;
  // A command at depth kMaxCommandDepth still runs and one deeper is refused, which ends a chain
  // of commands that run themselves.
  if (ctx.depth > kMaxCommandDepth)
    return "Error: command nesting too deep (limit " + std::to_string(kMaxCommandDepth) + ")";
  ctx.ytdlp = ytdlp_overrides_from_command(cmd);
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::string> handle_command(Command& cmd, const std::optional<CommandOrigin>& origin,
                                            const EngineHandle& engine, const RequestContext& outer) {
  RequestContext ctx;
  if (auto ended = begin_command(cmd, engine, outer, ctx)) co_return std::move(*ended);
  // Awaited here because ctx lives in this frame and is passed by reference.
  co_return co_await dispatch_command(cmd, origin, engine, ctx);
}

std::optional<std::string> handle_command_now(Command& cmd, const std::optional<CommandOrigin>& origin,
                                              const EngineHandle& engine, const RequestContext& outer) {
  const RegisteredAction* action = engine_actions().find(cmd.action);
  // Leaves before begin_command, so a command that falls back to handle_command is logged once; an
  // unknown action gets its error there.
  if (!action || !action->run_now) return std::nullopt;
  RequestContext ctx;
  if (auto ended = begin_command(cmd, engine, outer, ctx)) return ended;
  return dispatch_command_now(*action, cmd, origin, engine, ctx);
}

}  // namespace velmora
