/*
 * Drives the Spotify player by running playerctl once or several times per request and turning its
 * output into a reply. cmd_spotify normalises the subcommand and volume on the coroutine side,
 * then sends spotify_control to the blocking pool, where each run goes through run_playerctl.
 * Failures of playerctl travel as Result errors up to spotify_control, which flattens them into
 * ordinary reply text; just an exception reaches cmd_spotify as an error.
 */
#include "engine/speech/playerctl.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/loading/child_process.hpp"

namespace velmora {

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

std::string trimmed_text(const std::string& bytes) { return std::string(trim_unicode_ws(utf8_lossy(bytes))); }

// Accepts a number only when it fills the whole text: "0.5" gives 0.5, while "0.5x" and an empty
// text give nothing. The leading plus is removed by hand because std::from_chars does not take
// one.
std::optional<double> read_number(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::string no_decimals(double v) { return fixed_decimal_text(v, 0); }

Result<std::string> run(const ExternalPrograms& programs, std::vector<std::string> args) {
  return run_playerctl(programs, args);
}

// Puts the player selection in front, so that playerctl acts on Spotify and not on another player
// that happens to be running.
std::vector<std::string> with_player(std::initializer_list<std::string> rest) {
  std::vector<std::string> a{"-p", "spotify"};
  a.insert(a.end(), rest);
  return a;
}

std::string status_reply(const ExternalPrograms& programs) {
  auto state = run(programs, with_player({"status"}));
  // Only this first query is essential. If the metadata query fails, track and artist stay empty,
  // and if the volume query fails, the volume reads "unknown".
  if (!state) return state.error();
  auto meta = run(programs, with_player({"metadata", "--format", "{{xesam:title}}|{{xesam:artist}}"}));
  const std::string m = meta ? meta.value() : std::string();
  // Splits at the first bar: "A|B|C" gives track "A" and artist "B|C". Without a bar the whole
  // text is the track, since substr accepts npos as its length.
  const auto bar = m.find('|');
  const std::string track(trim_unicode_ws(m.substr(0, bar)));
  const std::string artist = bar == std::string::npos ? std::string() : std::string(trim_unicode_ws(m.substr(bar + 1)));
  auto vol = run(programs, with_player({"volume"}));
  std::string vol_text = "unknown";
  if (vol) {
    if (auto v = read_number(vol.value()))
      vol_text = no_decimals(std::clamp(*v * 100.0, 0.0, 100.0)) + "%";
    else
      vol_text = vol.value();
  }
  return "Spotify status: state=" + std::string(trim_unicode_ws(state.value())) + " track='" + track + "' artist='" +
         artist + "' volume=" + vol_text;
}

}  // namespace

float spotify_volume_percent(float volume) {
  // Exactly 1 is still a fraction and means 100 percent, whereas 1.5 is taken as 1.5 percent. NaN
  // fails the comparison and needs the test below, because std::clamp would let it through.
  const float p = volume > 1.0f ? volume : volume * 100.0f;
  if (std::isnan(p)) return 0.0f;
  return std::clamp(p, 0.0f, 100.0f);
}

Result<std::string> run_playerctl(const ExternalPrograms& programs, const std::vector<std::string>& args) {
  std::vector<std::string> argv{programs.playerctl};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit covers this one run; a status report makes up to three runs, each with a deadline of
  // its own.
  const auto deadline = std::chrono::steady_clock::now() + programs.playerctl_timeout;
  auto ran = run_child_collect(argv, deadline, nullptr, std::chrono::milliseconds(5));
  if (!ran) return err("Error: playerctl " + joined(args) + " failed: " + ran.error());
  const ChildRun& r = ran.value();
  switch (r.end) {
    case ChildRun::End::NotStarted:
      if (r.start_errno == ENOENT) return err("Error: playerctl not found; install playerctl for Spotify control");
      return err("Error: playerctl " + joined(args) + " failed: " + r.start_error);
    case ChildRun::End::TimedOut:
    case ChildRun::End::Cancelled: {
      // The cast drops part seconds, so a limit of 1500 ms is reported as 1 s. A cancelled run
      // gets the same message.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(programs.playerctl_timeout).count();
      return err("Error: playerctl " + joined(args) + " failed: timed out after " + std::to_string(secs) + " s");
    }
    case ChildRun::End::Exited: break;
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
  // signal thus counts as failure too.
  if (!(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0))
    return err("Error: playerctl " + joined(args) + " failed: " + trimmed_text(r.err));
  return trimmed_text(r.out);
}

std::string spotify_control(const ExternalPrograms& programs, const std::string& sub, std::optional<float> percent) {
  struct Simple {
    const char* word;
    const char* arg;
    const char* reply;
  };
  // Maps the accepted word to the playerctl argument and the success reply. The two differ for
  // toggle, which becomes play-pause, and for prev, which is a second word for previous.
  static const Simple kSimple[] = {
      {"play", "play", "OK: Spotify playing"},
      {"pause", "pause", "OK: Spotify paused"},
      {"toggle", "play-pause", "OK: Spotify toggled play/pause"},
      {"next", "next", "OK: Spotify next track"},
      {"prev", "previous", "OK: Spotify previous track"},
      {"previous", "previous", "OK: Spotify previous track"},
  };
  for (const auto& s : kSimple) {
    if (sub != s.word) continue;
    auto r = run(programs, with_player({s.arg}));
    return r ? s.reply : r.error();
  }
  if (sub == "volume") {
    if (percent) {
      // Turns the percent into the fraction playerctl expects: 45 becomes "0.450".
      const double level = std::clamp(static_cast<double>(*percent) / 100.0, 0.0, 1.0);
      auto r = run(programs, with_player({"volume", fixed_decimal_text(level, 3)}));
      if (!r) return r.error();
      return "OK: Spotify volume set to " + no_decimals(*percent) + "%";
    }
    auto r = run(programs, with_player({"volume"}));
    if (!r) return r.error();
    // Not clamped, unlike the status report: a level of 1.2 shows as 120% here and as 100% there.
    // Output that is no number is shown as it came.
    if (auto v = read_number(r.value())) return "Spotify volume: " + no_decimals(*v * 100.0) + "%";
    return "Spotify volume: " + r.value();
  }
  if (sub == "status") return status_reply(programs);
  return "Error: unsupported spotify command '" + sub + "'";
}

asio::awaitable<std::string> cmd_spotify(ExternalPrograms programs, BlockingPool& pool, std::string subcommand,
                                         std::optional<float> volume) {
  if (subcommand.empty()) co_return "Error: spotify requires a subcommand (play|pause|toggle|next|prev|status|volume)";
  const std::string sub = unicode_lower(subcommand);
  std::optional<float> percent;
  if (volume) percent = spotify_volume_percent(*volume);
  // Captures copies, so the work on the pool thread shares no data with the coroutine frame.
  auto work = [programs, sub, percent]() -> Result<std::string> {
    try {
      return spotify_control(programs, sub, percent);
    } catch (const std::exception& e) {
      return err(e.what());
    }
  };
  Result<std::string> r = co_await run_blocking(pool, std::move(work));
  // Reached only through the catch above or a failure of the pool run, as spotify_control returns
  // playerctl errors as normal text.
  if (!r) co_return "Error: spotify control task failed: " + r.error();
  co_return r.value();
}

}  // namespace velmora
