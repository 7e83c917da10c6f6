// The code's identity: the build ID note the linker puts in the loaded object.
#include <elf.h>
#include <link.h>

#include <cstring>

#include "internal/base/encoding.h"
#include "internal/platform/services.h"

namespace ostrel::platform {

namespace {

struct search {
  uintptr_t addr;  // an address inside the object sought
  std::string id;
};

// The build ID in one PT_NOTE segment, if it holds one.
std::string noteID(const char* p, size_t size) {
  size_t off = 0;
  while (off + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) h;
    std::memcpy(&h, p + off, sizeof h);
    size_t name = off + sizeof h;
    size_t desc = name + ((h.n_namesz + 3) & ~size_t{3});
    size_t next = desc + ((h.n_descsz + 3) & ~size_t{3});
    if (next > size) return {};
    if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && std::memcmp(p + name, "GNU", 4) == 0 &&
        h.n_descsz > 0)
      return base::HexEncode(std::string_view(p + desc, h.n_descsz));
    off = next;
  }
  return {};
}

int visit(struct dl_phdr_info* info, size_t, void* data) {
  auto* s = static_cast<search*>(data);
  bool inside = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !inside; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    inside = ph.p_type == PT_LOAD && s->addr >= start && s->addr < start + ph.p_memsz;
  }
  if (!inside) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && s->id.empty(); ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_NOTE)
      s->id = noteID(reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
  }
  return 1;
}

}  // namespace

const std::string& CodeID() {
  static const std::string id = [] {
    search s{reinterpret_cast<uintptr_t>(&visit), {}};
    dl_iterate_phdr(visit, &s);
    return s.id;
  }();
  return id;
}

}  // namespace ostrel::platform
