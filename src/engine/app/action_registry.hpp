#pragma once
// The action registry: an action name selects one row of one feature's
// table, and the row runs with that feature's context, built from the Engine
// for each request. The rules a row's flags ask for (protocol/action_row.hpp:
// the blocking pool, the command's load options, the yt-dlp override check)
// are applied here, once, for every row.
//
// Adding a feature's table (say speech/):
//  1. speech/actions.hpp declares the context its rows take (references to
//     the states and services its handlers need; a handle such as
//     TrackContextHandle where a row starts work that outlives the request)
//     and the table:
//       struct SpeechActionContext { SpeechState& speech; LogSink& log; };
//       std::span<const ActionRow<SpeechActionContext>> speech_action_rows();
//  2. speech/actions.cpp holds the rows, one per action name (an alias is a
//     second row with the same handler); a handler is
//     `std::string (Ctx&, RowArgs&)` or `asio::awaitable<std::string> (Ctx&, RowArgs&)`:
//       {"speak", row_speak}, {"speech", row_speak},
//       {"speech_voices", row_voices, kDefaultRowFlags | kRunsOnBlockingPool},
//     Names must be on the list in protocol/action_names.hpp.
//  3. action_registry.cpp: a context builder beside the others and one line
//     in build_engine_actions():
//       SpeechActionContext speech_context(const EngineHandle& e) { return {e->speech, e->log}; }
//       r.add_table(speech_action_rows(), speech_context),
// A name off the list, or registered twice, stops the engine at start-up,
// and the registry test names it.
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/result.hpp"
#include "engine/app/engine.hpp"
#include "engine/protocol/action_names.hpp"
#include "engine/protocol/action_row.hpp"

namespace velmora {

// One registered name, its table's type erased.
struct RegisteredAction {
  std::string_view name;
  RowFlags flags = 0;
  void (*handler)() = nullptr;       // the row's handler function: aliases share it
  const void* row = nullptr;         // the ActionRow<Ctx>
  void (*make_context)() = nullptr;  // its Ctx (*)(const EngineHandle&)
  asio::awaitable<std::string> (*run)(const RegisteredAction&, EngineHandle, RowArgs&) = nullptr;
  // The same for a row that answers at once on the calling thread (neither
  // awaiting nor on a pool), called without a coroutine; null for the rest.
  std::string (*run_now)(const RegisteredAction&, const EngineHandle&, RowArgs&) = nullptr;
};

class ActionRegistry {
 public:
  template <class Ctx>
  using ContextBuilder = Ctx (*)(const EngineHandle&);

  // Registers every row of a table, each with the context `make` builds.
  // Fails, naming the row, for a name off the list or already registered,
  // or a row with no handler or an awaiting handler flagged for the pool.
  template <class Ctx>
  Result<void> add_table(std::span<const ActionRow<Ctx>> rows, ContextBuilder<Ctx> make);

  // The action of an exact, case-sensitive name; null for a name off the
  // list and for a listed name no feature has registered yet.
  const RegisteredAction* find(std::string_view name) const;
  // The registered names, in the list's order.
  std::vector<std::string_view> names() const;

 private:
  Result<void> add(const RegisteredAction& action);
  std::array<RegisteredAction, kActionNameCount> slots_{};
};

// A registry of every feature's table, or the first fault in a table.
Result<ActionRegistry> build_engine_actions();
// The engine's registry, built once, on first use (the server calls it at
// start-up); a fault in a table stops the engine with its text.
const ActionRegistry& engine_actions();

namespace detail {

// What a row on the blocking pool works on: its own copies, and the engine
// kept alive for the context's references.
template <class Ctx>
struct BlockingRowCall {
  EngineHandle engine;
  Ctx ctx;
  Command cmd;
  LoadOptions load;
  std::optional<CommandOrigin> origin;
  RequestContext request;
};

template <class Ctx>
std::string run_row_now(const RegisteredAction& action, const EngineHandle& engine, RowArgs& args) {
  const ActionRow<Ctx>& row = *static_cast<const ActionRow<Ctx>*>(action.row);
  const auto make = reinterpret_cast<ActionRegistry::ContextBuilder<Ctx>>(action.make_context);
  Ctx ctx = make(engine);
  return row.now(ctx, args);
}

template <class Ctx>
asio::awaitable<std::string> run_row(const RegisteredAction& action, EngineHandle engine, RowArgs& args) {
  const ActionRow<Ctx>& row = *static_cast<const ActionRow<Ctx>*>(action.row);
  const auto make = reinterpret_cast<ActionRegistry::ContextBuilder<Ctx>>(action.make_context);
  if (row.awaits) {
    Ctx ctx = make(engine);
    std::string reply = co_await row.awaits(ctx, args);
    co_return reply;
  }
  if (!(row.flags & (kRunsOnBlockingPool | kRunsOnWritePool))) co_return run_row_now<Ctx>(action, engine, args);
  std::shared_ptr<BlockingRowCall<Ctx>> call(
      new BlockingRowCall<Ctx>{engine, make(engine), std::move(args.cmd), args.load, args.origin, args.request});
  auto now = row.now;
  auto work = [call, now] {
    RowArgs own{call->cmd, call->load, call->origin, call->request};
    return now(call->ctx, own);
  };
  BlockingPool& pool =
      (row.flags & kRunsOnWritePool) ? *engine->services.writes() : *engine->services.blocking_pool;
  std::string reply = co_await run_blocking(pool, std::move(work));
  co_return reply;
}

}  // namespace detail

template <class Ctx>
Result<void> ActionRegistry::add_table(std::span<const ActionRow<Ctx>> rows, ContextBuilder<Ctx> make) {
  for (const ActionRow<Ctx>& row : rows) {
    if (row.awaits && (row.flags & (kRunsOnBlockingPool | kRunsOnWritePool)))
      return err("action '" + std::string(row.name) + "' awaits: it cannot run on the blocking pool");
    RegisteredAction a;
    a.name = row.name;
    a.flags = row.flags;
    a.handler = row.now ? reinterpret_cast<void (*)()>(row.now) : reinterpret_cast<void (*)()>(row.awaits);
    a.row = &row;
    a.make_context = reinterpret_cast<void (*)()>(make);
    a.run = &detail::run_row<Ctx>;
    if (!row.awaits && !(row.flags & (kRunsOnBlockingPool | kRunsOnWritePool))) a.run_now = &detail::run_row_now<Ctx>;
    if (auto added = add(a); !added) return added;
  }
  return {};
}

}  // namespace velmora
