/*
 * Blocks cycle between a per-thread stack and the allocator: the constructor pops the newest spare
 * or allocates, the destructor pushes the block back or, when the stack is full, frees it.
 */
#include "web/blockpool.hpp"

#include <array>
#include <new>

namespace bureau::web {

namespace {

struct spares {
  std::array<char*, relayBlock::sparesKept> blocks{};
  std::size_t count = 0;
  ~spares() {
    for (std::size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
  }
};

thread_local spares threadSpares;

}  // namespace

relayBlock::relayBlock() {
  auto& s = threadSpares;
  p_ = s.count > 0 ? s.blocks[--s.count] : static_cast<char*>(::operator new(size));
}

relayBlock::~relayBlock() {
  // Moved from: another object holds the block.
  if (p_ == nullptr) return;
  auto& s = threadSpares;
  if (s.count < s.blocks.size()) s.blocks[s.count++] = p_;
  else ::operator delete(p_);
}

}  // namespace bureau::web
