// Committing memory up front: a large buffer gets its pages in one system call instead of one
// page fault per 4 KB page on first touch. On a virtual machine every such fault traps to the
// hypervisor (about 15 us each); the driver's buffers and pictures would otherwise take
// thousands of them.
#include <sys/mman.h>

#include <cstdint>

#include "detector.h"

namespace {

constexpr uintptr_t kPageBytes = 4096;
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
// Pictures from this size on are committed when allocated.
constexpr size_t kCommitPictureBytes = size_t{64} << 10;

// The standard allocator of the picture library, with each new large buffer committed.
class CommittingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = standard()->allocate(dims, sizes, type, data, step, flags, usage);
    // A matrix over the caller's data (data != null) has nothing new to commit.
    if (u != nullptr && data == nullptr && u->size >= kCommitPictureBytes) {
      commit_memory(u->origdata, u->size, false);
    }
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return standard()->allocate(u, flags, usage);
  }
  // The buffers record the standard allocator as theirs, so it frees them; this is for
  // completeness.
  void deallocate(cv::UMatData* u) const override { standard()->deallocate(u); }

 private:
  static cv::MatAllocator* standard() { return cv::Mat::getStdAllocator(); }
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
