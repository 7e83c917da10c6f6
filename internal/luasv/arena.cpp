#include "internal/base/mutex.h"
#include "internal/luasv/arena_internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrel::luasv::detail {

namespace {

std::atomic<size_t> liveBlocks{0};

// size bytes (a multiple of kBlockSize) at a kBlockSize-aligned address.
char* mapAligned(size_t size) {
  size_t span = size + kBlockSize;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto base = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (base + kBlockSize - 1) & ~(kBlockSize - 1);
  if (aligned > base) ::munmap(m, aligned - base);
  uintptr_t tail = aligned + size;
  if (base + span > tail) ::munmap(reinterpret_cast<void*>(tail), base + span - tail);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<char*>(aligned);
}

BlockHeader* newBlock(size_t size, char* m = nullptr) {
  if (!m) m = mapAligned(size);
  auto* h = new (m) BlockHeader{};
  h->mapped = size;
  liveBlocks.fetch_add(1, std::memory_order_relaxed);
  return h;
}

constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// While an Arena fills a block, the block's count holds kHold instead of one per object; when
// the Arena moves on, it takes back kHold less the objects it placed, so the count is exact from
// then on. Objects released meanwhile only lower the large count, which can't reach zero.
constexpr uint32_t kHold = uint32_t{1} << 31;

void Arena::seal() {
  if (!open_) return;
  uint32_t rest = kHold - placed_;
  if (open_->live.fetch_sub(rest, std::memory_order_acq_rel) == rest)
    Release(open_, /*counted=*/false);
  open_ = nullptr;
}

Arena::~Arena() { seal(); }

void* Arena::Alloc(size_t n) {
  n = roundUp(n == 0 ? 8 : n, 8);
  if (n > kBlockSize / 4) {  // a block of its own
    BlockHeader* h = newBlock(roundUp(n + kHeaderSize, kBlockSize));
    h->live.store(1, std::memory_order_relaxed);
    mapped_ += h->mapped;
    return reinterpret_cast<char*>(h) + kHeaderSize;
  }
  if (static_cast<size_t>(end_ - cur_) < n) {
    seal();
    cur_ = end_ = nullptr;  // nothing more goes into the sealed block, even if mapping fails
    char* m = donor_ ? donor_->Take() : nullptr;
    if (!m && source_) m = source_->Take();
    open_ = newBlock(kBlockSize, m);
    open_->live.store(kHold, std::memory_order_relaxed);
    mapped_ += kBlockSize;
    placed_ = 0;
    cur_ = reinterpret_cast<char*>(open_) + kHeaderSize;
    end_ = reinterpret_cast<char*>(open_) + kBlockSize;
  }
  void* p = cur_;
  cur_ += n;
  ++placed_;
  return p;
}

namespace {

void unmapBlock(BlockHeader* h) {
  size_t mapped = h->mapped;
  h->~BlockHeader();
  ::munmap(h, mapped);
  liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void Release(const void* p, bool counted) {
  auto* h = reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kBlockSize - 1));
  if (!counted || h->live.fetch_sub(1, std::memory_order_acq_rel) == 1) unmapBlock(h);
}

void Retain(const void* p) {
  auto* h = reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kBlockSize - 1));
  h->live.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseBatch::Flush() {
  if (!block_) return;
  if (block_->live.fetch_sub(count_, std::memory_order_acq_rel) == count_) unmapBlock(block_);
  block_ = nullptr;
  count_ = 0;
}

InputDonor::InputDonor(char* data, size_t room)
    : data_(data),
      end_(data + room),
      first_(reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(data) + kBlockSize - 1) &
                                     ~(kBlockSize - 1))),
      next_(first_),
      limit_(first_) {}

InputDonor::~InputDonor() {
  // The blocks taken belong to their Arena now; the rest of the mapping goes.
  if (first_ > end_) first_ = next_ = end_;
  if (first_ > data_) ::munmap(data_, static_cast<size_t>(first_ - data_));
  if (end_ > next_) ::munmap(next_, static_cast<size_t>(end_ - next_));
}

void InputDonor::ReadUpTo(size_t n) {
  auto* upTo = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(data_ + n) & ~(kBlockSize - 1));
  if (upTo > limit_) limit_ = std::min(upTo, end_);
}

char* InputDonor::Take() {
  if (limit_ < next_ + kBlockSize) return nullptr;
  char* b = next_;
  next_ += kBlockSize;
  return b;
}

namespace {
std::atomic<size_t> arenaMinInput{kArenaMinInput};
}  // namespace

size_t ArenaMinInput() { return arenaMinInput.load(std::memory_order_relaxed); }
void SetArenaMinInput(size_t n) { arenaMinInput.store(n, std::memory_order_relaxed); }

size_t LiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

Prefetcher::Prefetcher(size_t blocks) : thread_([this, blocks] { run(blocks); }) {}

Prefetcher::~Prefetcher() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
  for (char* m : ready_) ::munmap(m, kBlockSize);
}

char* Prefetcher::Take() {
  base::MutexLock lock(mu_);
  if (ready_.empty()) return nullptr;
  char* m = ready_.front();
  ready_.pop_front();
  cv_.NotifyAll();
  return m;
}

void Prefetcher::run(size_t blocks) {
  constexpr size_t kAhead = 2;
  constexpr size_t kPage = 4096;
  for (size_t i = 0; i < blocks; ++i) {
    {
      base::UniqueLock lock(mu_);
      while (!stop_ && ready_.size() >= kAhead) cv_.Wait(lock);
      if (stop_) return;
    }
    char* m;
    try {
      m = mapAligned(kBlockSize);
    } catch (const std::bad_alloc&) {
      return;  // the Arena maps its own blocks, and fails there if memory is really gone
    }
    for (size_t off = 0; off < kBlockSize; off += kPage) m[off] = 0;  // fault the pages in here
    base::MutexLock lock(mu_);
    ready_.push_back(m);
  }
}

ScratchBuffer::~ScratchBuffer() {
  if (mapped_)
    ::munmap(data_, room_);
  else
    std::free(data_);
}

void ScratchBuffer::Grow(size_t n, size_t used) {
  if (n <= cap_) return;
  size_t cap = std::max({n, cap_ * 2, size_t{4096}});
  if (cap >= kBlockSize / 2) cap = roundUp(cap, kBlockSize);
  if (cap <= room_) {
    cap_ = cap;
    return;
  }
  if (cap < kBlockSize / 2 && !mapped_) {
    void* m = std::realloc(data_, cap);
    if (!m) throw std::bad_alloc();
    data_ = static_cast<char*>(m);
    cap_ = room_ = cap;
    return;
  }
  moveTo(roundUp(cap, kBlockSize), used);
  cap_ = cap;
}

void ScratchBuffer::Reserve(size_t n) {
  if (n > room_) moveTo(roundUp(n, kBlockSize), cap_);
}

void ScratchBuffer::Discard(size_t from) {
  // Whole blocks only: a huge page cut in part would come back 4 KiB at a time.
  from = roundUp(from, kBlockSize);
  if (mapped_ && from < room_) ::madvise(data_ + from, room_ - from, MADV_DONTNEED);
}

void ScratchBuffer::moveTo(size_t room, size_t used) {
  char* m = mapAligned(room);
  if (used) std::memcpy(m, data_, used);
  if (mapped_)
    ::munmap(data_, room_);
  else
    std::free(data_);
  data_ = m;
  room_ = room;
  mapped_ = true;
}

}  // namespace ostrel::luasv::detail
