// The spare blocks of memory that carry bodies through the reverse proxy, 64 KiB each, kept for
// reuse. A request needs one or two; taking them from the allocator every time costs more than the
// rest of the proxying (blocks this large miss its fast paths, and the heap grows and shrinks with
// the load). A `relayBlock` that is given up goes to the spares of the thread that gives it up, a
// few per thread, and the next block taken on that thread reuses it.
//
// A block belongs to whoever holds it; the spares are per thread, so any thread may take and
// give up blocks.
#pragma once

#include <cstddef>

namespace bureau::web {

class relayBlock {
public:
  static constexpr std::size_t size = 64 * 1024;
  // Spare blocks kept per thread, at most.
  static constexpr std::size_t sparesKept = 16;

  relayBlock();
  ~relayBlock();
  relayBlock(relayBlock&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  relayBlock& operator=(relayBlock&&) = delete;
  relayBlock(const relayBlock&) = delete;
  relayBlock& operator=(const relayBlock&) = delete;

  char* data() const { return p_; }

private:
  char* p_;
};

}  // namespace bureau::web
