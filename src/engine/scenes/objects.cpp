/*
 * Turns an object's option or a JSON script into commands, runs them one after another through
 * scenes.commands, and folds the replies into one line. Object definitions sit in
 * scenes.object_registry, filled by an explicit load or on first use when a file is given; once
 * registered, they are used without rereading the object file. Commands of an object run with the
 * object and option names as their origin, and stopping selects tracks by that same tag, so the
 * name given to stop must equal the registered one. Scripts run with no origin.
 */
#include "engine/scenes/objects.hpp"

#include <chrono>

#include "base/file_text.hpp"
#include "base/runtime.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/object_file.hpp"
#include "engine/scenes/scene_runner.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/stop_tracks.hpp"

namespace velmora {

namespace {

// A reply shorter than five characters, the empty one included, simply compares unequal, and
// "Warning" replies do not count as errors.
bool is_error_reply(const std::string& r) { return r.compare(0, 5, "Error") == 0; }

// Keeps file reading off the coroutine's own thread when a pool exists; without one the work runs
// inline and blocks the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(TrackContext& e, F work) {
  if (!e.services.blocking_pool) co_return work();
  std::invoke_result_t<F> got = co_await run_blocking(*e.services.blocking_pool, std::move(work));
  co_return got;
}

}  // namespace

// Replies "OK: a", "Error: b", "Error: c" give "Error: b; Error: c". Callers take an empty result
// to mean that no command failed.
std::string joined_errors(const std::vector<std::string>& replies) {
  std::string out;
  for (const auto& r : replies) {
    if (!is_error_reply(r)) continue;
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// Only the last extension goes: "sets/rain.v2.json" gives "rain.v2". The result is the registry
// key, so two files with the same stem in different directories share one entry.
std::string object_name_of(const std::string& name, const std::string& file) {
  if (!name.empty()) return name;
  // The last component, trailing "/" and "." components ignored.
  std::string_view p = file;
  // Removing "/." can expose another slash, hence the loop: "sets/rain//." becomes "sets/rain/"
  // and then "sets/rain".
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p == ".") return file;
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  const std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Paths such as "/" or "a/.." have no usable last component, so the whole text serves as the
  // name.
  if (last.empty() || last == "..") return file;
  const std::size_t dot = last.rfind('.');
  // A dot in first place marks a hidden file, not an extension: ".rain" stays ".rain".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::string option_path(const std::string& object_file, const std::string& option) {
  if (!option.empty() && option.front() == '/') return option;
  const std::size_t slash = object_file.rfind('/');
  if (slash == std::string::npos) return option;
  // The slash is kept in the directory part: "sets/door.json" with option "open.json" gives
  // "sets/open.json".
  const std::string dir = object_file.substr(0, slash + 1);
  return dir + option;
}

// The registry is written only after the file was read, parsed and found to hold an option, so a
// failed reload leaves the earlier definition in place. The lock is not held during file access.
Result<ObjectDef> load_object_file(ScenesState& scenes, const std::string& object_name, const std::string& file) {
  auto text = read_whole_text(file);
  if (!text) return err("Error reading object definition '" + file + "': " + text.error());
  auto parsed = parse_object_file(*text);
  if (!parsed) return err("Error parsing object definition '" + file + "': " + parsed.error());
  if (parsed->options.empty()) return err("Error: object '" + object_name + "' has no options defined");
  ObjectDef def;
  def.file = file;
  def.options.insert(parsed->options.begin(), parsed->options.end());
  scenes.object_registry.write([&](std::map<std::string, ObjectDef>& reg) { reg[object_name] = def; });
  return def;
}

std::string cmd_load_object(const std::string& name, const std::string& file, ScenesState& scenes) {
  if (file.empty()) return "Error: object file is required";
  const std::string object = object_name_of(name, file);
  auto def = load_object_file(scenes, object, file);
  if (!def) return def.error();
  return "OK: object '" + object + "' loaded from '" + file + "' with " + std::to_string(def->options.size()) +
         " option(s)";
}

// Finds or loads the definition, picks the option, reads its command file and runs the commands in
// order. A file given for an object that is already registered is not read; cmd_load_object is the
// way to replace a definition.
asio::awaitable<std::string> cmd_object(std::string name, std::string file, std::optional<std::string> option,
                                        ScenesState& scenes, TrackContextHandle engine, RequestContext outer) {
  if (name.empty() && file.empty()) co_return "Error: object requires a name or file";
  const std::string object = object_name_of(name, file);
  // The definition is copied out, so the registry's lock is not held across the awaits below and a
  // later reload cannot change the options in use.
  std::optional<ObjectDef> def =
      scenes.object_registry.read([&](const std::map<std::string, ObjectDef>& reg) -> std::optional<ObjectDef> {
        auto it = reg.find(object);
        if (it == reg.end()) return std::nullopt;
        return it->second;
      });
  if (!def) {
    if (file.empty()) co_return "Error: object '" + object + "' not loaded (provide a file to load it)";
    // The work holds a bare pointer to the state, which must therefore outlive the pool job; the
    // strings are captured by value.
    ScenesState* s = &scenes;
    auto work = [s, object, file] { return load_object_file(*s, object, file); };
    Result<ObjectDef> loaded = co_await on_pool(*engine, std::move(work));
    if (!loaded) co_return loaded.error();
    def = std::move(*loaded);
  }
  std::string option_name = option ? *option : std::string("default");
  auto it = def->options.find(option_name);
  if (it == def->options.end()) {
    // An object with a single option needs no "default": if it has just "open" and no option was
    // asked for, "open" runs. With two or more options the reply lists the choices instead.
    if (option_name == "default" && def->options.size() == 1) {
      it = def->options.begin();
      // The real name replaces "default", so the origin and the reply carry the option that ran
      // and stop_object can match it.
      option_name = it->first;
    } else {
      std::string available;
      for (const auto& [k, v] : def->options) available += (available.empty() ? "" : ", ") + k;
      co_return "Error: object '" + object + "' has no option '" + option_name + "' (available: " + available + ")";
    }
  }
  const std::string path = option_path(def->file, it->second);
  Result<std::vector<Command>> list = co_await read_stored_file(engine, scenes.commands, path);
  if (!list) co_return list.error();
  if (list->empty()) co_return "Warning: object '" + object + "' option '" + option_name + "' contained no commands";
  const CommandOrigin origin{object, option_name};
  std::vector<std::string> replies;
  // A failing command does not end the run; its reply is collected and the commands after it still
  // execute.
  for (auto& c : *list) {
    std::string reply = co_await scenes.commands.run(engine, std::move(c), origin, outer);
    replies.push_back(std::move(reply));
  }
  const std::string errors = joined_errors(replies);
  if (!errors.empty())
    co_return "Warning: object '" + object + "' option '" + option_name + "' executed with errors: " + errors;
  co_return "OK: object '" + object + "' option '" + option_name + "' executed (" + std::to_string(replies.size()) +
      " commands)";
}

// Both ways pick tracks by their origin tag. The soft way takes them out of the map at once after
// setting their flags; the hard way begins the stop and leaves removal to a detached task, so the
// reply comes before the fade is over.
asio::awaitable<std::string> cmd_stop_object(std::string name, std::optional<std::string> option, float fadeout,
                                             bool soft, TrackContextHandle engine) {
  if (name.empty()) co_return "Error: stop_object requires an object name";
  // An empty option means the same as none: tracks of every option of the object match.
  if (option && option->empty()) option.reset();
  auto matches = [&](const Track& t) {
    const auto& tag = t.play.origin;
    return tag && tag->object == name && (!option || tag->option == *option);
  };
  const std::string not_found =
      "Error: no tracks found for object '" + name + "'" + (option ? " option '" + *option + "'" : std::string());
  if (soft) {
    std::vector<Track> removed;
    engine->tracks.track_map.write([&](TrackMap& m) {
      for (auto it = m.begin(); it != m.end();) {
        if (!matches(it->second)) {
          ++it;
          continue;
        }
        // The track is moved out before its entry is erased, so its flags can still be set and its
        // destruction put off until the lock is released.
        Track t = std::move(it->second);
        it = m.erase(it);
        t.auto_repeat->set(false);
        t.rapid_active->store(false);
        t.soft_stop->set(true);
        removed.push_back(std::move(t));
      }
    });
    if (removed.empty()) co_return not_found;
    const std::size_t n = removed.size();
    removed.clear();  // buffers are freed here, outside the map's lock
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    asio::error_code ec;
    // The wait's error goes into ec and is ignored, so a failed wait does not replace the reply
    // with an exception.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return "OK: soft stopped " + std::to_string(n) + " track(s) for object '" + name + "'";
  }
  std::vector<std::pair<std::string, std::uint64_t>> list;
  engine->tracks.track_map.write([&](TrackMap& m) {
    for (auto& [key, t] : m) {
      if (!matches(t)) continue;
      // The instance id goes with the key because a new track may take the same key during the
      // fade, and that one must stay.
      list.emplace_back(key, t.instance_id);
      begin_hard_stop(t, fadeout);
      t.rapid_active->store(false);
    }
  });
  if (list.empty()) co_return not_found;
  const std::size_t n = list.size();
  // The runtime's executor is preferred, then the services' one; this coroutine's own is the last
  // resort when both are absent.
  asio::any_io_executor ex =
      engine->services.runtime ? engine->services.runtime->next_executor() : engine->services.executor;
  if (!ex) ex = co_await asio::this_coro::executor;
  // Waits removal_delay(fadeout), then removes the tracks still of the same instance.
  asio::co_spawn(ex, soft_stop_task(std::move(list), fadeout, engine), asio::detached);
  co_return "OK: stopped " + std::to_string(n) + " track(s) for object '" + name + "'";
}

std::optional<std::string> resolve_script_path(const std::optional<std::string>& name,
                                               const std::optional<std::string>& file) {
  if (file) return *file;
  if (!name) return std::nullopt;
  // For the name "intro" the order is "scripts/intro.json", "script/intro.json", "intro.json".
  for (const char* dir : {"scripts/", "script/", ""}) {
    std::string candidate = std::string(dir) + *name + ".json";
    if (path_exists(candidate)) return candidate;
  }
  return *name;
}

asio::awaitable<std::string> cmd_script(std::optional<std::string> name, std::optional<std::string> file,
                                        ScenesState& scenes, TrackContextHandle engine, RequestContext outer) {
  if (!name && !file) co_return "Error: script requires a name or file";
  auto work = [name, file]() -> Result<std::pair<std::string, nlohmann::json>> {
    const std::string path = *resolve_script_path(name, file);
    // A path with an embedded null character skips the existence test, so the reply comes from the
    // read itself and not from "not found".
    if (path.find('\0') == std::string::npos && !path_exists(path))
      return err("Error: script file '" + path + "' not found");
    auto text = read_whole_text(path);
    if (!text) return err("Error reading script '" + path + "': " + text.error());
    auto value = parse_json(*text);
    if (!value) return err("Error parsing script '" + path + "': " + value.error());
    return std::pair<std::string, nlohmann::json>{path, std::move(*value)};
  };
  Result<std::pair<std::string, nlohmann::json>> loaded = co_await on_pool(*engine, std::move(work));
  if (!loaded) co_return loaded.error();
  const std::string path = loaded->first;
  std::vector<nlohmann::json> items;
  // A top-level value that is not an array is treated as a script of one item.
  if (loaded->second.is_array())
    for (auto& v : loaded->second.get_ref<nlohmann::json::array_t&>()) items.push_back(std::move(v));
  else
    items.push_back(std::move(loaded->second));
  if (!scenes.commands.expand) co_return "Error: stored commands are not available";
  std::size_t count = 0;
  std::vector<std::string> replies;
  for (auto& item : items) {
    // Each item is expanded just before it runs. An item that fails to expand ends the script
    // there, after the commands of earlier items have already taken effect.
    Result<std::vector<Command>> cmds = scenes.commands.expand(std::move(item));
    if (!cmds) co_return "Error in script '" + path + "': " + cmds.error();
    for (auto& c : *cmds) {
      // Counts commands, not items, since one item may expand to several.
      ++count;
      std::string reply = co_await scenes.commands.run(engine, std::move(c), std::nullopt, outer);
      replies.push_back(std::move(reply));
    }
  }
  const std::string errors = joined_errors(replies);
  if (!errors.empty())
    co_return "Warning: script '" + path + "' ran " + std::to_string(count) + " command(s) with errors: " + errors;
  co_return "OK: script '" + path + "' executed " + std::to_string(count) + " command(s)";
}

}  // namespace velmora
