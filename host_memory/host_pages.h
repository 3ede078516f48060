// Host memory committed up front, on huge pages where they can be had: shared by the runtime's
// arrays and the driver's buffers and pictures. Every fresh 4 KB page costs a page fault at its
// first touch (on a virtual machine whose hypervisor has not backed that memory yet, the
// hypervisor's fault as well, which committing does not save), while a 2 MB page costs far less
// per byte. The figures: bench/README.md, "Around the first pass: page faults on a
// paravirtualised machine" (host_memory/bench/first_touch_bench).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace host_pages {

constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

// The bytes to reserve for a huge-page buffer of `bytes`: up to the next 2 MB boundary when its
// last part is 256 KB or more (so that part is on a huge page too, at the cost of at most 1.75
// MB unused), else `bytes`, whose last part then stays on small pages. 64 or more small pages
// cost more than one huge page, so the rounding costs memory, not time.
inline size_t huge_reservation(size_t bytes) {
  const size_t tail = bytes % kHugePageBytes;
  if (tail < kHugePageBytes / 8 || bytes > SIZE_MAX - kHugePageBytes) return bytes;
  return bytes - tail + kHugePageBytes;
}

// Asks for huge pages for the whole 2 MB blocks inside [data, data + bytes) (none of another
// owner's memory). Advice only: where huge pages are off or unavailable the range keeps small
// pages.
inline void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t huge_begin = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t huge_end = (begin + bytes) & ~(kHugePageBytes - 1);
  if (huge_begin < huge_end) {
    madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

// Backs the pages of [data, data + bytes) with memory now: one MADV_POPULATE_WRITE call instead
// of a page fault per page; kernels without it (before 5.14) get one byte per page read and
// written back unchanged. The range's content stays as it was.
inline void commit_pages(void* data, size_t bytes) {
  if (data == nullptr || bytes == 0) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + bytes;
  const uintptr_t page_begin = begin & ~(kPageBytes - 1);
#ifdef MADV_POPULATE_WRITE
  if (madvise(reinterpret_cast<void*>(page_begin), end - page_begin, MADV_POPULATE_WRITE) == 0) {
    return;
  }
#endif
  volatile unsigned char* first = static_cast<unsigned char*>(data);
  *first = *first;
  for (uintptr_t page = page_begin + kPageBytes; page < end; page += kPageBytes) {
    volatile unsigned char* byte = reinterpret_cast<unsigned char*>(page);
    *byte = *byte;
  }
}

}  // namespace host_pages
