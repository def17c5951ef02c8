#include "web/loops.hpp"

#include "sys/crash.hpp"

namespace bureau::web {

loops::loops(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop: the hint lets the scheduler skip waking other threads.
    ctx_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_)
    threads_.emplace_back([ctx = c.get()] {
      // A stack overflow on this thread still leaves a crash report.
      sys::crashThreadInit();
      ctx->run();
    });
}

loops::~loops() { stop(); }

std::vector<boost::asio::io_context*> loops::contexts() const {
  std::vector<boost::asio::io_context*> out;
  for (const auto& c : ctx_) out.push_back(c.get());
  return out;
}

void loops::stop() {
  for (auto& c : ctx_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  work_.clear();
}

}  // namespace bureau::web
