#include "web/loops.hpp"

#include "sys/crash.hpp"

namespace bureau::web {

std::chrono::microseconds spinFor(unsigned processors, unsigned count) {
  return processors >= 2 * count ? std::chrono::microseconds(50) : std::chrono::microseconds(0);
}

loops::loops(unsigned count, std::chrono::microseconds spin) {
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each loop: the hint lets the scheduler skip waking other threads.
    ctx_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*ctx_.back()));
  }
  for (auto& c : ctx_)
    threads_.emplace_back([ctx = c.get(), spin] {
      // A stack overflow on this thread still leaves a crash report.
      sys::crashThreadInit();
      if (spin.count() == 0) {
        ctx->run();
        return;
      }
      using clock = std::chrono::steady_clock;
      spinScore score;
      while (!ctx->stopped()) {
        if (ctx->poll() > 0) continue;
        if (score.shouldSpin()) {
          const auto until = clock::now() + spin;
          std::size_t ran = 0;
          while ((ran = ctx->poll()) == 0 && !ctx->stopped() && clock::now() < until) {
          }
          if (ran > 0) {
            score.found();
            continue;
          }
          score.ranOut();
        }
        // Nothing came: sleep until something does.
        ctx->run_one();
      }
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
