// Inside the luasv package: the storage of a long string value, shared by reference count.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::luasv::detail {

// A reference count followed by the bytes (the length lives in the Value). The count's top bit
// marks a block placed by the parser's Arena rather than by malloc.
struct StrBlock {
  static constexpr uint32_t kInArena = 0x80000000u;
  std::atomic<uint32_t> refs;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(StrBlock) == 4);

}  // namespace ostrel::luasv::detail
