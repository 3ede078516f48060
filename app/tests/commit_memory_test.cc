// Committing memory: every page of the range is resident afterwards (mincore), its content is
// unchanged, and a buffer far down the stack or at any offset works; large pictures from the
// committing allocator come out committed on a 2 MB boundary and behave as the standard ones.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <test_support/resident_pages.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "detector.h"

namespace {

using test_support::missing_pages;

// Fresh anonymous memory: nothing resident until touched or committed.
struct Mapping {
  explicit Mapping(size_t n) : bytes(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Mapping() {
    if (data) munmap(data, bytes);
  }
  unsigned char* data;
  size_t bytes;
};

TEST(CommitMemory, MakesEveryPageOfTheRangeResidentAndKeepsTheContent) {
  const struct {
    size_t offset;  // from the start of a fresh mapping
    size_t bytes;
    bool huge_pages;
  } cases[] = {
      {0, 1, false},
      {1, 4095, false},
      {4095, 2, false},
      {100, 65536 + 3, false},
      {0, 5 << 20, true},
      {4096 + 7, (5 << 20) + 11, true},
      {3, (2 << 20) - 6, true},
      {0, 9 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", " << c.bytes << " bytes"
                                      << (c.huge_pages ? ", huge pages" : ""));
    Mapping map(c.offset + c.bytes + (4 << 20));
    ASSERT_NE(map.data, nullptr);
    unsigned char* data = map.data + c.offset;
    // A few pages carry known bytes before the call: the first, one inside, the last.
    std::map<size_t, unsigned char> marks;
    for (size_t at : {size_t{0}, c.bytes / 2, c.bytes - 1}) {
      marks[at] = static_cast<unsigned char>(0x40 + at % 191);
      data[at] = marks[at];
    }
    commit_memory(data, c.bytes, c.huge_pages);
    EXPECT_EQ(missing_pages(data, c.bytes), 0u);
    for (const auto& [at, value] : marks) EXPECT_EQ(data[at], value) << "byte " << at;
    // Untouched committed bytes read as zero, as fresh memory does.
    if (c.bytes > 8192) {
      EXPECT_EQ(data[4096 + 1], 0);
    }
  }
}

// A 5 MB automatic array, like the driver's input buffer, below any page the stack has used.
__attribute__((noinline)) void commit_deep_stack_buffer() {
  constexpr size_t kBytes = 5 << 20;
  unsigned char buffer[kBytes];
  commit_memory(buffer, kBytes, false);
  EXPECT_EQ(missing_pages(buffer, kBytes), 0u);
  buffer[0] = 1;
  buffer[kBytes - 1] = 2;
  EXPECT_EQ(buffer[0] + buffer[kBytes - 1], 3);
}

TEST(CommitMemory, ABufferOnTheStackIsCommittedWhole) { commit_deep_stack_buffer(); }

TEST(CommitMemory, NothingToDoForAnEmptyRange) {
  commit_memory(nullptr, 0, true);
  unsigned char byte = 7;
  commit_memory(&byte, 0, true);
  EXPECT_EQ(byte, 7);
}

TEST(CommittingPictureAllocator, LargePicturesComeCommittedAndBehaveAsTheStandardOnes) {
  cv::MatAllocator* committing = committing_picture_allocator();
  ASSERT_NE(committing, nullptr);
  EXPECT_EQ(committing, committing_picture_allocator());
  const struct { int rows, cols; } sizes[] = {{960, 1440}, {640, 640}, {4, 5}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.rows << " x " << s.cols);
    cv::Mat source(s.rows, s.cols, CV_8UC3);
    cv::randu(source, 0, 256);
    cv::Mat committed, standard;
    committed.allocator = committing;
    cv::resize(source, committed, cv::Size(s.cols / 2 + 1, s.rows / 2 + 1), 0, 0, 1);
    cv::resize(source, standard, cv::Size(s.cols / 2 + 1, s.rows / 2 + 1), 0, 0, 1);
    EXPECT_EQ(cv::norm(committed, standard, cv::NORM_INF), 0.0);
    cv::Mat big;
    big.allocator = committing;
    big.create(s.rows, s.cols, CV_8UC3);
    const size_t bytes = big.total() * big.elemSize();
    ASSERT_TRUE(big.isContinuous());
    if (bytes >= (1 << 20)) {
      EXPECT_EQ(missing_pages(big.data, bytes), 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data) % (2 << 20), 0u);
    }
    big.setTo(cv::Scalar(1, 2, 3));
    EXPECT_EQ(big.at<cv::Vec3b>(s.rows - 1, s.cols - 1), cv::Vec3b(1, 2, 3));
    // A view outlives the picture it was taken from; the memory goes with the last of them.
    cv::Mat corner =
        big(cv::Rect(s.cols / 2, s.rows / 2, s.cols - s.cols / 2, s.rows - s.rows / 2));
    big.release();
    EXPECT_EQ(corner.at<cv::Vec3b>(corner.rows - 1, corner.cols - 1), cv::Vec3b(1, 2, 3));
  }
  // A matrix over the caller's data is left alone.
  std::vector<unsigned char> own(64 * 64 * 3, 9);
  cv::Mat header(64, 64, CV_8UC3, own.data());
  EXPECT_EQ(header.data, own.data());
}

}  // namespace
