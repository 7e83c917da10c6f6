// Inside the luasv package: the storage of a long string value, shared by reference count.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::luasv::detail {

// A reference count followed by the bytes (the length lives in the Value). A string the
// parser placed in an Arena block keeps the same layout, but its count is unused: each value
// referring to it counts in the block instead (see Value's layout), so dropping one never
// touches the string's own memory.
struct StrBlock {
  std::atomic<uint32_t> refs;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(StrBlock) == 4);

// Drops one reference from a count that stands at `one` for a single owner; true when it was the
// last. A sole owner needs no atomic update: nobody else can take a reference meanwhile.
inline bool DropRef(std::atomic<uint32_t>& refs, uint32_t one = 1) {
  return refs.load(std::memory_order_acquire) == one ||
         refs.fetch_sub(1, std::memory_order_acq_rel) == one;
}

}  // namespace ostrel::luasv::detail
