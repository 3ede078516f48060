// Committing memory up front, on huge pages where they can be had. On this kind of virtual
// machine a fresh 4 KB page costs some 10-15 us on its first touch (a page fault, and the
// hypervisor filling its own page tables), a fresh 2 MB page about what 10 small ones do; the
// driver's buffers and pictures would otherwise take thousands of small ones.
#include <stdlib.h>
#include <sys/mman.h>

#include <cstdint>

#include "detector.h"

namespace {

constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
// Pictures from this size on get memory of their own, on huge pages.
constexpr size_t kHugePictureBytes = size_t{1} << 20;

// The bytes reserved for a picture of `bytes`: up to the next 2 MB boundary when its last part
// is 256 KB or more (so that part is on a huge page too, at most 1.75 MB unused), else `bytes`.
size_t huge_reservation(size_t bytes) {
  const size_t tail = bytes % kHugePageBytes;
  if (tail < kHugePageBytes / 8 || bytes > SIZE_MAX - kHugePageBytes) return bytes;
  return bytes - tail + kHugePageBytes;
}

// The picture library's standard allocator for small pictures and for pictures over the
// caller's data; large new pictures get continuous memory of their own on a 2 MB boundary,
// committed on huge pages.
class CommittingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    const size_t bytes = data == nullptr ? continuous_bytes(dims, sizes, type) : 0;
    if (bytes < kHugePictureBytes) {
      return standard()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    const size_t reserved = huge_reservation(bytes);
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePageBytes, reserved) != 0) {
      CV_Error_(cv::Error::StsNoMem, ("cannot allocate a picture of %zu bytes", bytes));
    }
    commit_memory(memory, reserved, true);
    if (step != nullptr) {
      step[dims - 1] = CV_ELEM_SIZE(type);
      for (int i = dims - 2; i >= 0; --i) step[i] = step[i + 1] * sizes[i + 1];
    }
    cv::UMatData* u = new cv::UMatData(this);
    u->data = u->origdata = static_cast<uchar*>(memory);
    u->size = bytes;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return standard()->allocate(u, flags, usage);
  }
  // Only the pictures made above name this allocator as theirs.
  void deallocate(cv::UMatData* u) const override {
    if (u == nullptr) return;
    CV_Assert(u->urefcount == 0 && u->refcount == 0);
    free(u->origdata);
    delete u;
  }

 private:
  static cv::MatAllocator* standard() { return cv::Mat::getStdAllocator(); }

  // Bytes of a continuous array of these sizes; 0 (left to the standard allocator, which
  // rejects what it must) when a size is negative or the product overflows.
  static size_t continuous_bytes(int dims, const int* sizes, int type) {
    size_t total = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) {
      if (sizes[i] < 0) return 0;
      const size_t n = static_cast<size_t>(sizes[i]);
      if (n != 0 && total > SIZE_MAX / n) return 0;
      total *= n;
    }
    return dims > 0 ? total : 0;
  }
};

}  // namespace

void commit_memory(void* data, size_t bytes, bool huge_pages) {
  if (data == nullptr || bytes == 0) return;
  // The lowest byte first, its value unchanged: a buffer on the stack then lies wholly inside
  // the stack's mapping, which the kernel grows only on a fault.
  volatile unsigned char* first = static_cast<unsigned char*>(data);
  *first = *first;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = begin + bytes;
#ifdef MADV_HUGEPAGE
  if (huge_pages) {
    // Advice only, for the whole 2 MB blocks inside the range (none of another owner's memory).
    const uintptr_t huge_begin = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const uintptr_t huge_end = end & ~(kHugePageBytes - 1);
    if (huge_begin < huge_end) {
      madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
    }
  }
#endif
  const uintptr_t page_begin = begin & ~(kPageBytes - 1);
#ifdef MADV_POPULATE_WRITE
  if (madvise(reinterpret_cast<void*>(page_begin), end - page_begin, MADV_POPULATE_WRITE) == 0) {
    return;
  }
#endif
  // Kernels before 5.14: one byte per page, each written back unchanged.
  for (uintptr_t page = page_begin + kPageBytes; page < end; page += kPageBytes) {
    volatile unsigned char* byte = reinterpret_cast<unsigned char*>(page);
    *byte = *byte;
  }
}

cv::MatAllocator* committing_picture_allocator() {
  // Never destroyed: the picture library may still allocate while the process exits.
  static CommittingAllocator* allocator = new CommittingAllocator();
  return allocator;
}
