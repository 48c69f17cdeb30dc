#pragma once
// A coroutine run to its end in a test. Header-only, as the test programs
// that use it link the library whose coroutines they run.
#include <exception>
#include <optional>
#include <utility>

#include <asio.hpp>

namespace velmora::test {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// An awaitable run to its end on a private io_context; its result (or its
// exception, rethrown). The result needs no default constructor.
template <class T>
T run_sync(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, store_result(std::move(aw), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

}  // namespace velmora::test
