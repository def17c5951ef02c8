/*
 * Accounts for body memory under one mutex: a share asks take for the bytes it lacks, and give
 * returns all it holds. Loopback bytes count in the total alone, network bytes also in the network
 * sum and their computer's entry, so both calls must name the same computer and local flag.
 */
#include "web/budget.hpp"

#include <algorithm>

#include <unistd.h>

namespace bureau::web {

namespace {
constexpr std::uint64_t mib = 1024 * 1024;
// A chunked body's share grows by this much at a time, counted in PHP's memory.
constexpr std::uint64_t step = 1 * mib;
}  // namespace

bodyBudget::figures bodyBudget::forMemory(std::uint64_t memory) {
  figures f;
  // With 4 GiB of memory the total is 512 MiB, one computer may hold 128 MiB and the network 384
  // MiB.
  f.total = std::clamp<std::uint64_t>(memory / 8, 64 * mib, 2048 * mib);
  f.perComputer = f.total / 4;
  f.network = f.total - f.total / 4;
  return f;
}

bodyBudget::figures bodyBudget::forThisComputer() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  // An unknown size counts as 0, which forMemory raises to its 64 MiB floor.
  const std::uint64_t memory =
      pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
  return forMemory(memory);
}

bool bodyBudget::share::cover(std::uint64_t sent, bool whole) {
  if (b_ == nullptr) return true;
  // PHP's buffer doubles as it grows: it may hold twice what it was sent.
  std::uint64_t need = 2 * sent;
  if (need <= held_) return true;
  // 700 KiB sent needs 1400 KiB: a chunked body takes 2 MiB, so later calls return early until
  // more than 1 MiB is sent.
  if (!whole) need = (need + step - 1) / step * step;
  const std::uint64_t more = need - held_;
  if (!b_->take(computer_, local_, more)) return false;
  held_ += more;
  return true;
}

void bodyBudget::share::giveBack() {
  if (b_ != nullptr && held_ > 0) b_->give(computer_, local_, held_);
  // Zeroed so that the destructor, after an explicit call, gives nothing a second time.
  held_ = 0;
}

bool bodyBudget::take(const std::string& computer, bool local, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Each limit is tested before any counter moves, so a refusal leaves nothing to undo.
  if (used_ + bytes > f_.total) return false;
  if (!local) {
    if (network_ + bytes > f_.network) return false;
    auto at = perComputer_.find(computer);
    const std::uint64_t mine = at == perComputer_.end() ? 0 : at->second;
    if (mine + bytes > f_.perComputer) return false;
    if (at == perComputer_.end()) perComputer_.emplace(computer, bytes);
    else at->second += bytes;
    network_ += bytes;
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void bodyBudget::give(const std::string& computer, bool local, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
  if (local) return;
  network_ -= std::min(network_, bytes);
  auto at = perComputer_.find(computer);
  if (at == perComputer_.end()) return;
  at->second -= std::min(at->second, bytes);
  if (at->second == 0) perComputer_.erase(at);
}

std::uint64_t bodyBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::uint64_t bodyBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace bureau::web
