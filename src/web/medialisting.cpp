#include "web/medialisting.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/supports.hpp"

namespace bureau::web {

namespace asio = boost::asio;

struct mediaListing::state {
  explicit state(lister l) : list(std::move(l)) {}
  const lister list;
  std::mutex mu;  // guards `running` and `waiters`, held for a few statements
  bool running = false;
  // Each resumes one caller on its own executor with the listing's outcome.
  std::vector<std::move_only_function<void(std::exception_ptr, const std::string&)>> waiters;
};

mediaListing::mediaListing() : mediaListing([](const std::string& given) { return supportsBody(given); }) {}

mediaListing::mediaListing(lister list) : st_(std::make_shared<state>(std::move(list))) {}

std::size_t mediaListing::waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

asio::awaitable<std::string> mediaListing::body(std::string given) const {
  auto join = [](auto handler, std::shared_ptr<state> st, std::string given) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    auto resume = [h = std::move(handler), g = std::move(guard)](std::exception_ptr e, const std::string& out) mutable {
      auto exec = g.get_executor();
      asio::post(exec, [h = std::move(h), e, out]() mutable { std::move(h)(e, std::move(out)); });
    };
    {
      std::lock_guard lock(st->mu);
      st->waiters.emplace_back(std::move(resume));
      if (st->running) return;
      st->running = true;
    }
    // The first caller starts the listing; those who join before it ends share its result.
    auto run = [st, given = std::move(given)] {
      std::exception_ptr e;
      std::string out;
      try {
        out = st->list(given);
      } catch (...) {
        e = std::current_exception();
      }
      decltype(st->waiters) waiters;
      {
        std::lock_guard lock(st->mu);
        waiters.swap(st->waiters);
        st->running = false;
      }
      for (auto& w : waiters) w(e, out);
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to be had: on the caller's own
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::string)>(
      std::move(join), asio::use_awaitable, st_, std::move(given));
}

}  // namespace bureau::web
