// The memory that request bodies on their way to the PHP workers may take, in all and per
// computer of the network. A PHP built-in server holds a request's whole body before the
// application runs, in a buffer that grows by doubling: each body in flight costs a worker up
// to twice its size, and endless bodies from the network would take the computer's memory until
// the kernel kills a program (the database, the window). Each request with a body takes its share
// of the budget before any byte of the body goes to a worker, and gives it back when its
// exchange with the worker ends.
//
// A body of declared length takes twice its length at once; a chunked one takes twice what it
// has sent so far, in steps of 1 MiB. A request that finds no room is answered 503 (see
// web/proxy.hpp); one whose chunked body runs out of room on its way is cut off. The computer's
// own clients (loopback) may use the whole budget; the network's together all but a quarter of
// it, and one computer of the network (web/server.hpp's `computerOf`) a quarter of it.
//
// Any thread: one lock, held for a few statements per request with a body (never for those
// without).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace bureau::web {

class bodyBudget {
public:
  struct figures {
    std::uint64_t total = 0;        // the budget, in bytes of PHP's memory
    std::uint64_t perComputer = 0;  // what one computer of the network may hold
    std::uint64_t network = 0;      // what the network's computers together may hold
  };
  // The budget for a computer with `memory` bytes of memory: an eighth of it, from 64 MiB to
  // 2 GiB.
  static figures forMemory(std::uint64_t memory);
  // The budget for this computer.
  static figures forThisComputer();

  explicit bodyBudget(figures f = forThisComputer()) : f_(f) {}
  bodyBudget(const bodyBudget&) = delete;
  bodyBudget& operator=(const bodyBudget&) = delete;

  // A request's share, given back when it ends.
  class share {
  public:
    share() = default;
    share(share&& o) noexcept : b_(o.b_), computer_(std::move(o.computer_)), local_(o.local_), held_(o.held_) {
      o.b_ = nullptr;
      o.held_ = 0;
    }
    share& operator=(share&&) = delete;
    share(const share&) = delete;
    ~share() { giveBack(); }
    // Takes room for a body of `sent` bytes so far (`whole`: its declared length, all of it);
    // false when there is none (nothing more is taken then).
    bool cover(std::uint64_t sent, bool whole);
    std::uint64_t held() const { return held_; }
    void giveBack();

  private:
    friend class bodyBudget;
    bodyBudget* b_ = nullptr;
    std::string computer_;
    bool local_ = false;
    std::uint64_t held_ = 0;
  };

  // A share for a request of `computer` (`local`: a loopback client), holding nothing yet.
  share open(std::string_view computer, bool local) {
    share s;
    s.b_ = this;
    s.computer_ = computer;
    s.local_ = local;
    return s;
  }

  const figures& limits() const { return f_; }
  // Bytes held now, and the most held at once since the start.
  std::uint64_t inUse() const;
  std::uint64_t peak() const;

private:
  bool take(const std::string& computer, bool local, std::uint64_t bytes);
  void give(const std::string& computer, bool local, std::uint64_t bytes);

  figures f_;
  mutable std::mutex mu_;  // guards what follows
  std::uint64_t used_ = 0, network_ = 0, peak_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> perComputer_;
};

}  // namespace bureau::web
