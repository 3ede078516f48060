// Committing memory up front, on huge pages where they can be had: the driver's buffers and
// pictures would otherwise take thousands of small pages, a page fault each at first touch (the
// why and the figures: host_memory/host_pages.h).
#include <host_pages.h>
#include <stdlib.h>

#include <cstdint>

#include "detector.h"

namespace {

using host_pages::kHugePageBytes;
// Pictures from this size on get memory of their own, on huge pages.
constexpr size_t kHugePictureBytes = size_t{1} << 20;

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
    const size_t reserved = host_pages::huge_reservation(bytes);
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
  if (huge_pages) host_pages::advise_huge_pages(data, bytes);
  host_pages::commit_pages(data, bytes);
}

cv::MatAllocator* committing_picture_allocator() {
  // Never destroyed: the picture library may still allocate while the process exits.
  static CommittingAllocator* allocator = new CommittingAllocator();
  return allocator;
}
