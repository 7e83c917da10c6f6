// Inside the luasv package: block allocation for parsed trees. A file's tables, entry lists and
// long strings are placed one after another in 2 MiB blocks (huge pages where the system offers
// them), which saves the allocator's per-object overhead and most page faults on large files.
// Each block counts the objects still alive in it and is unmapped when the last one goes, so a
// kept subtree keeps only its own blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/luasv/luasv.h"

namespace ostrel::luasv::detail {

inline constexpr size_t kBlockSize = size_t{2} << 20;

struct BlockHeader {
  std::atomic<uint32_t> live;  // objects (and extra references to strings) alive in the block;
                               // see Arena for the block being filled
  size_t mapped;               // bytes mapped (more than kBlockSize for one large object)
};
inline constexpr size_t kHeaderSize = 64;

// Inputs at least this large are read into blocks; smaller ones use the heap, where a few
// objects don't pay for a whole block. Tests and the fuzzer lower it to use blocks always.
inline constexpr size_t kArenaMinInput = size_t{1} << 20;
size_t ArenaMinInput();
void SetArenaMinInput(size_t n);

// The memory a Parse may hold for its values: kBudgetPerByte times the input's size plus
// kBudgetBase. Files of the addon's shape need about 2.2 times their size; a file made of tiny
// tables (3 bytes of text for about 100 bytes of values) reaches the limit and fails with
// ErrMemoryLimit instead of taking the memory of the machine.
class InputDonor;
inline constexpr size_t kBudgetPerByte = 4;
inline constexpr size_t kBudgetBase = size_t{64} << 20;
size_t ReadBudget(size_t inputBytes);
// Parse with the given budget in bytes; with a donor, reusing the input's memory as it is read.
base::Result<Globals> ParseWithBudget(std::string_view data, size_t budget, ReadDone done = nullptr,
                                      void* context = nullptr, InputDonor* donor = nullptr);

// Maps and touches blocks ahead of an Arena on a thread of its own, so the system's zeroing of
// fresh memory overlaps with reading a large file. At most a few blocks wait at a time.
class Prefetcher {
 public:
  // Prepares up to `blocks` blocks.
  explicit Prefetcher(size_t blocks);
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  // Stops the thread and unmaps the blocks nobody took.
  ~Prefetcher();
  // A ready block of kBlockSize bytes, or null when none is ready yet.
  char* Take();

 private:
  void run(size_t blocks);
  base::Mutex mu_;  // a leaf lock
  base::CondVar cv_;
  std::deque<char*> ready_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Blocks of an input's own memory that the reader has read past: the caller of
// ParseOwnedInput handed the memory over, so these become the Arena's blocks, already faulted
// in, instead of fresh ones. Whatever is not taken is unmapped when the donor goes.
class InputDonor {
 public:
  // The caller's mapping of `room` bytes from `data` (page-aligned, a whole number of pages).
  InputDonor(char* data, size_t room);
  InputDonor(const InputDonor&) = delete;
  InputDonor& operator=(const InputDonor&) = delete;
  ~InputDonor();
  // The input below data + n will not be looked at again.
  void ReadUpTo(size_t n);
  // A block of kBlockSize bytes wholly below what was read, or null.
  char* Take();

 private:
  char* data_;
  char* end_;
  char* first_;  // the first block boundary in the mapping
  char* next_;   // the next block to give
  char* limit_;  // blocks end at or below this
};

// Fills blocks for one Parse call. Not shared between threads.
class Arena {
 public:
  Arena() = default;
  // Takes blocks from the donor while it has them, then from the prefetcher while it has them
  // ready (either may be null).
  Arena(Prefetcher* source, InputDonor* donor) : source_(source), donor_(donor) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Memory for one object of n bytes, 8-aligned, counted in its block. Throws std::bad_alloc
  // when the system has no memory left.
  void* Alloc(size_t n);

  // Bytes of blocks this Arena has placed objects in (given back or not): what the reader
  // holds the file's values to.
  size_t Mapped() const { return mapped_; }

 private:
  void seal();  // ends filling the open block
  Prefetcher* source_ = nullptr;
  InputDonor* donor_ = nullptr;
  size_t mapped_ = 0;
  uint32_t placed_ = 0;  // objects placed in the open block
  char* cur_ = nullptr;
  char* end_ = nullptr;
  BlockHeader* open_ = nullptr;
};

// Takes one more reference to an object that Arena::Alloc returned, counted in its block (for a
// string, whose values count in the block rather than in the string).
void Retain(const void* p);

// Gives back one object (or one reference) that Arena::Alloc returned (by the address it returned).
// With counted false, unmaps the block whose count already reached zero.
void Release(const void* p, bool counted = true);

// Gives back many objects, one count update per run of objects in the same block (a table's
// entries, strings and subtables were placed together). Blocks stay mapped at least until Flush.
class ReleaseBatch {
 public:
  ReleaseBatch() = default;
  ReleaseBatch(const ReleaseBatch&) = delete;
  ReleaseBatch& operator=(const ReleaseBatch&) = delete;
  ~ReleaseBatch() { Flush(); }
  // One object that Arena::Alloc returned.
  void Add(const void* p) {
    auto* h = reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kBlockSize - 1));
    if (h != block_) {
      Flush();
      block_ = h;
    }
    ++count_;
  }
  void Flush();

 private:
  BlockHeader* block_ = nullptr;
  uint32_t count_ = 0;
};

// Blocks mapped and not yet unmapped (for tests).
size_t LiveBlocks();

// A growable byte buffer for the parser's scratch space: on the heap while small, then in the
// same kind of mapping as the blocks. Its capacity grows by doubling (from 4 KiB, in whole
// blocks from half a block on) whatever memory backs it, so what the reader counts against its
// budget does not depend on Reserve.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  ~ScratchBuffer();
  char* data() const { return data_; }
  size_t capacity() const { return cap_; }
  // The bytes of memory backing the buffer (at least capacity(); free for other use past what
  // the buffer holds, until it grows).
  size_t room() const { return room_; }
  // Grows to at least n bytes, keeping the first `used` bytes.
  void Grow(size_t n, size_t used);
  // Backs the buffer with block memory of at least n bytes now, keeping its contents, so that
  // growing within it never copies nor faults memory in 4 KiB at a time.
  void Reserve(size_t n);
  // Gives the memory from the first block boundary at or after byte `from` on back to the
  // system (block memory only); it reads as zeros when used again.
  void Discard(size_t from);

 private:
  // Onto a fresh mapping of `room` bytes (a multiple of kBlockSize), keeping `used` bytes.
  void moveTo(size_t room, size_t used);
  char* data_ = nullptr;
  size_t cap_ = 0;   // the capacity, as grown
  size_t room_ = 0;  // the bytes backing it (at least cap_)
  bool mapped_ = false;
};

}  // namespace ostrel::luasv::detail
