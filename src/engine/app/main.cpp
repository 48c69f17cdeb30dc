// velmora_engine: the sound engine server.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/exe_dir.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "engine/app/config.hpp"
#include "engine/app/server.hpp"
#include "engine/app/startup_error.hpp"
#include "engine/audio/output_settings.hpp"
#include "engine/audio/realtime.hpp"

namespace {

[[noreturn]] void fail_and_exit(const velmora::StartupError& e, velmora::BlockingPool* pool) {
  std::cerr << "Error: " << e.describe() << std::endl;
  std::cout.flush();
  // No orderly shutdown: give blocking work a moment, then leave.
  if (pool) pool->shutdown(std::chrono::seconds(2));
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  std::signal(SIGPIPE, SIG_IGN);
  // Large buffers (request lines up to 16 MiB, decoded clips) go back to the
  // system when freed. Left to itself the allocator raises this threshold
  // to the size of each large block freed, after which such blocks come
  // from the heap and a long-running engine keeps every one of them.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  init_exe_dir();

  if (argc > 1 && argv[1][0] != '\0') {
    std::string dir = argv[1];
    std::string shown = utf8_lossy(dir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      fail_and_exit(StartupError::text("Requested working directory '" + shown + "' is not a directory"), nullptr);
    if (::chdir(dir.c_str()) != 0) fail_and_exit(StartupError::system(errno), nullptr);
    std::cout << "Changed working directory to " << shown << std::endl;
  }

  EngineConfig config = read_engine_config();
  StartupSettings s = resolve_startup_settings(config, available_processors());

  // A blocking pool of 0 threads could run nothing: it gets one.
  auto pool = std::make_shared<BlockingPool>(s.blocking_pool_max == 0 ? 1 : s.blocking_pool_max);
  Runtime runtime(s.worker_threads);

  std::promise<StartupError> result;
  auto future = result.get_future();
  audio::set_realtime_priority_enabled(s.realtime);
  set_output_request(output_request(s.output_period_frames, s.output_periods));
  ServerSettings settings{config,       s.load_threads,        s.load_timeout_ms,
                          s.cache_bytes, s.memory_budget_bytes, s.max_tracks};
  asio::co_spawn(runtime.loop(0), async_main(std::move(settings), &runtime, pool),
                 [&result](std::exception_ptr ep, StartupError e) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& ex) {
                       e = StartupError::text(ex.what());
                     }
                   }
                   result.set_value(std::move(e));
                 });
  if (auto started = runtime.start(); !started) fail_and_exit(StartupError::text(started.error()), pool.get());
  fail_and_exit(future.get(), pool.get());
}
