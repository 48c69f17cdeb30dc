/*
 * Runs one worker coroutine per speech channel and keeps the registry through which callers reach
 * it. ensure_speech_instance registers a channel and spawns its worker; from then on callers act
 * through the channel's sender and its two shared cells. The worker alternates between ticks,
 * which notice the end of an utterance and start the next job, and messages, which queue,
 * interrupt or stop. It awaits each step in full, so a message that arrives while a job is being
 * started is handled afterwards. When the loop ends the worker closes its queue and removes its
 * own registry entry.
 */
#include "engine/speech/speech_channel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "engine/speech/speech_synth.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

namespace {

// Copies the shared cells and the sender out under the read lock, so the caller can use them after
// the lock is gone.
std::optional<SpeechChannel> lookup_channel(SpeechState& state, const std::string& name) {
  return state.speech_instances.read([&](const SpeechRegistry& m) -> std::optional<SpeechChannel> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return SpeechChannel{it->second.voice, it->second.rate, it->second.sender};
  });
}

// When a message wins the race the timer wait is cancelled; as_tuple delivers that as a value
// instead of an exception, which would otherwise end up in the worker's catch.
asio::awaitable<void> wait_timer(asio::steady_timer& timer) {
  auto r = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)r;
}

asio::awaitable<void> wait_queue(SpeechReceiver& receiver) { co_await receiver.wait(); }

// The worker's own state; only the worker task touches it.
struct Worker {
  std::string name;
  SpeechContextHandle ctx;
  SharedCell<std::string> voice;
  SharedCell<float> rate;
  std::deque<SpeechJob> queue;
  std::deque<SpeechJob> priority_queue;
  bool speaking = false;
  // Describes the utterance now playing, so it goes back to false wherever that utterance ends and
  // the worker lives on.
  bool uninterruptible = false;

  void stop_current() {
    // The flag is cleared before the track is removed, and an idle worker leaves the track map
    // alone.
    const bool was = speaking;
    speaking = false;
    if (was) remove_and_stop_track(ctx->tracks, name);
  }
  void drop_waiting() {
    queue.clear();
    priority_queue.clear();
  }
  std::optional<SpeechJob> next_job() {
    // Jobs that had to wait for an uninterruptible utterance go before ordinary ones; within each
    // queue the oldest goes first.
    std::deque<SpeechJob>& from = !priority_queue.empty() ? priority_queue : queue;
    if (from.empty()) return std::nullopt;
    SpeechJob job = std::move(from.front());
    from.pop_front();
    return job;
  }
};

// Sets both flags from the outcome. A failed job is reported and leaves the worker idle, so the
// next tick moves on to the following job instead of ending the channel.
asio::awaitable<void> start_job(Worker& w, SpeechJob job) {
  auto speaking = speak_job(w.ctx, w.name, std::move(job), w.voice, w.rate);
  Result<bool> r = co_await std::move(speaking);
  if (r) {
    w.uninterruptible = r.value();
    w.speaking = true;
  } else {
    report_speech_line(*w.ctx, "speech '" + w.name + "': " + r.error());
    w.speaking = false;
    w.uninterruptible = false;
  }
}

asio::awaitable<void> on_tick(Worker& w) {
  if (w.speaking) {
    if (!speech_track_ended(w.ctx->tracks, w.name)) co_return;
    w.speaking = false;
    w.uninterruptible = false;
  }
  std::optional<SpeechJob> job = w.next_job();
  if (!job) co_return;
  co_await start_job(w, std::move(*job));
}

// False when the worker ends.
asio::awaitable<bool> on_message(Worker& w, SpeechMessage msg) {
  if (auto* speak = std::get_if<speech_msg::Speak>(&msg)) {
    if (speak->job.interrupt) {
      // The interrupting job waits and the ordinary queue is kept. In the other case below, the
      // current utterance and everything waiting are discarded before the new job starts.
      if (w.uninterruptible) {
        w.priority_queue.push_back(std::move(speak->job));
        co_return true;
      }
      w.stop_current();
      w.drop_waiting();
      co_await start_job(w, std::move(speak->job));
      co_return true;
    }
    w.queue.push_back(std::move(speak->job));
    if (w.speaking) co_return true;
    // Takes the head of the queues rather than the job just added, because older jobs can still be
    // waiting when nothing plays.
    std::optional<SpeechJob> job = w.next_job();
    if (job) co_await start_job(w, std::move(*job));
    co_return true;
  }
  if (auto* v = std::get_if<speech_msg::SetVoice>(&msg)) {
    w.voice->set(v->voice);
    co_return true;
  }
  if (auto* r = std::get_if<speech_msg::SetRate>(&msg)) {
    // NaN is tested apart since std::max(NaN, 60.0f) returns NaN. A rate of 40 becomes 60, and 200
    // stays.
    w.rate->set(std::isnan(r->rate) ? 60.0f : std::max(r->rate, 60.0f));
    co_return true;
  }
  // Both messages have the same effect here: waiting jobs are dropped and the current utterance is
  // silenced, while the worker stays ready.
  if (std::holds_alternative<speech_msg::Stop>(msg) || std::holds_alternative<speech_msg::Clear>(msg)) {
    w.drop_waiting();
    w.stop_current();
    w.uninterruptible = false;
    co_return true;
  }
  // Kill.
  w.drop_waiting();
  w.stop_current();
  co_return false;
}

}  // namespace

void report_speech_line(const SpeechContext& ctx, std::string_view line) {
  if (ctx.report) {
    ctx.report(line);
    return;
  }
  // Text and newline go out in a single write, which keeps lines from different threads from
  // mixing.
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool speech_track_ended(const RwCell<TrackMap>& tracks, const std::string& name) {
  return tracks.read([&](const TrackMap& m) {
    auto it = m.find(name);
    if (it == m.end()) return true;
    const Track& t = it->second;
    // A null sink counts as finished, both here and among the extra sinks.
    if (t.sink && !t.sink->empty()) return false;
    return t.extra_sinks->read([](const std::vector<std::shared_ptr<audio::Sink>>& sinks) {
      for (const auto& s : sinks)
        if (s && !s->empty()) return false;
      return true;
    });
  });
}

Result<SpeechChannel> ensure_speech_instance(SpeechContext& ctx, const std::string& name, std::string voice,
                                             float rate) {
  if (auto found = lookup_channel(ctx.speech, name)) return std::move(*found);
  // Taken before anything is registered, so a failure leaves no entry without a worker. The handle
  // then moves into the worker and holds the engine for as long as it runs.
  SpeechContextHandle strong = ctx.self.lock();
  if (!strong) return err("Error: speech engine not initialized");

  // Queue and worker share this strand, so their handlers do not run at the same time.
  auto strand = asio::make_strand(ctx.executor);
  auto queue = make_queue<SpeechMessage>(strand);
  SpeechInstance fresh;
  fresh.voice = make_cell<std::string>(std::move(voice));
  fresh.rate = make_cell<float>(rate);
  fresh.sender = queue.first;
  fresh.instance_id = ctx.speech.next_instance_id.fetch_add(1);

  std::optional<SpeechInstance> existing;
  // try_emplace makes the check and the insertion one step under the write lock. The spawn follows
  // after the lock is released.
  ctx.speech.speech_instances.write([&](SpeechRegistry& m) {
    auto [it, inserted] = m.try_emplace(name, fresh);
    if (!inserted) existing = it->second;
  });
  // Someone created it meanwhile: theirs is the channel; ours never starts.
  if (existing) return SpeechChannel{existing->voice, existing->rate, existing->sender};

  asio::co_spawn(
      strand,
      speech_worker(name, std::move(queue.second), std::move(strong), fresh.voice, fresh.rate, fresh.instance_id),
      asio::detached);
  return SpeechChannel{fresh.voice, fresh.rate, fresh.sender};
}

asio::awaitable<void> speech_worker(std::string name, SpeechReceiver receiver, SpeechContextHandle ctx,
                                    SharedCell<std::string> voice, SharedCell<float> rate, std::uint64_t instance_id) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  Worker w{name, std::move(ctx), std::move(voice), std::move(rate), {}, {}, false, false};
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  Clock::time_point next_tick = Clock::now();  // the first tick comes at once
  try {
    for (;;) {
      const Clock::time_point now = Clock::now();
      // A due tick goes before waiting messages, so a steady stream of them cannot hold up the
      // end-of-utterance test.
      if (now >= next_tick) {
        next_tick += kSpeechTick;
        // With a tick due at 100 ms and the time now 170 ms, 130 is already past, so the next one
        // is set to 200.
        if (next_tick <= now) next_tick = now + kSpeechTick;  // late: no burst of ticks
        co_await on_tick(w);
        continue;
      }
      std::optional<SpeechMessage> msg = receiver.try_receive();
      if (msg) {
        const bool goes_on = co_await on_message(w, std::move(*msg));
        if (!goes_on) break;
        continue;
      }
      if (receiver.closed()) break;
      ticker.expires_at(next_tick);
      auto message_comes = wait_queue(receiver);
      auto tick_comes = wait_timer(ticker);
      // Whichever wait finishes first cancels the other. The message itself is not taken here;
      // try_receive fetches it on the next turn of the loop.
      auto first = std::move(message_comes) || std::move(tick_comes);
      co_await std::move(first);
    }
  } catch (const std::exception& e) {
    report_speech_line(*w.ctx, "speech '" + name + "': worker failed: " + e.what());
  }
  // The end: senders fail from now on; the entry goes when it is still ours.
  receiver.close();
  w.drop_waiting();
  std::optional<SpeechInstance> removed;
  // Comparing the id keeps an entry that another worker holds under the same name.
  w.ctx->speech.speech_instances.write([&](SpeechRegistry& m) {
    auto it = m.find(name);
    if (it != m.end() && it->second.instance_id == instance_id) {
      removed = std::move(it->second);
      m.erase(it);
    }
  });
  removed.reset();  // its sender goes outside the registry's lock
}

}  // namespace velmora
