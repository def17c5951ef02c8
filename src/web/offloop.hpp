// Work that can hold a thread for long, taken off the event loop: a call into a file system that
// may hang (a failing USB stick, a network share whose server is gone) would otherwise stop every
// connection of the loop that made it. `offLoop(f)` runs `f` on a thread of its own and resumes
// the calling coroutine on its own executor with f's result (or f's exception); only that task
// waits. The thread is detached: a call that never returns keeps its thread, and nothing else.
//
// For rare, slow work only (a thread is made for each call). The caller's event loop must live
// until f returns (the launcher's loops live as long as the process). When no thread can be
// made, f runs at once on the caller's thread.
#pragma once

#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bureau::web {

// Give it a function or a named callable, never a lambda with captures written within the
// co_await expression: g++ 12 destroys such a temporary twice.
template <typename F>
  requires std::is_default_constructible_v<std::invoke_result_t<F&>>
boost::asio::awaitable<std::invoke_result_t<F&>> offLoop(F f) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<F&>;
  auto start = [](auto handler, F f) {
    using handlerType = decltype(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    struct job {
      handlerType handler;
      decltype(work) guard;
      F f;
      void operator()() {
        std::exception_ptr e;
        T out{};
        try {
          out = f();
        } catch (...) {
          e = std::current_exception();
        }
        auto exec = guard.get_executor();
        asio::post(exec, [h = std::move(handler), e, out = std::move(out)]() mutable { std::move(h)(e, std::move(out)); });
      }
    };
    auto j = std::make_shared<job>(job{std::move(handler), std::move(work), std::move(f)});
    try {
      std::thread([j] { (*j)(); }).detach();
    } catch (const std::system_error&) {
      (*j)();
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(std::move(start),
                                                                                       asio::use_awaitable, std::move(f));
}

}  // namespace bureau::web
