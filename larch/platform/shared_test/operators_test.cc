// Runs against liblarch_shared.so linked directly: the library's
// replacement operators then serve the whole process.

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/hd_malloc.h"
#include "util/execution_env.h"
#include "util/status.h"

namespace {

std::atomic<int> news{0};
std::atomic<int> deletes{0};
std::atomic<size_t> last_size{0};

void CountNew(const void*, size_t size) {
  news++;
  last_size = size;
}
void CountDelete(const void*) { deletes++; }

class OperatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hd_add_new_hook(CountNew));
    ASSERT_TRUE(hd_add_delete_hook(CountDelete));
    news = 0;
    deletes = 0;
  }
  void TearDown() override {
    hd_remove_new_hook(CountNew);
    hd_remove_delete_hook(CountDelete);
  }
};

TEST_F(OperatorsTest, HostNewAndDeleteGoThroughTheLibrary) {
  auto* p = new int(5);
  EXPECT_GE(news.load(), 1);
  EXPECT_EQ(last_size.load(), sizeof(int));
  EXPECT_GE(hd_malloc_usable_size(p), sizeof(int));
  delete p;
  EXPECT_GE(deletes.load(), 1);
}

TEST_F(OperatorsTest, ZeroSizeAndArrays) {
  void* a = ::operator new(0);
  void* b = ::operator new(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(last_size.load(), 0u);
  ::operator delete(a);
  ::operator delete (b, size_t{0});
  auto* arr = new char[1000];
  std::memset(arr, 1, 1000);
  delete[] arr;
  EXPECT_EQ(hd_malloc_usable_size(nullptr), 0u);
}

struct alignas(256) Wide {
  char bytes[256];
};

TEST_F(OperatorsTest, AlignedFormsAndSizedAlignedDelete) {
  auto* w = new Wide();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 256, 0u);
  delete w;  // operator delete(void*, size_t, align_val_t)
  void* q = ::operator new(100, std::align_val_t(4096));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 4096, 0u);
  ::operator delete(q, 100, std::align_val_t(4096));
  void* n = ::operator new(64, std::align_val_t(64), std::nothrow);
  ::operator delete(n, std::align_val_t(64));
}

TEST_F(OperatorsTest, ExhaustionThrowsOrReturnsNull) {
  // Kept in a volatile: the compiler may drop a call whose result is unused.
  void* volatile kept = nullptr;
  EXPECT_THROW(kept = ::operator new (size_t{1} << 62), std::bad_alloc);
  EXPECT_EQ(kept, nullptr);
  EXPECT_EQ(::operator new (size_t{1} << 62, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](size_t{1} << 62, std::align_val_t(64), std::nothrow), nullptr);
}

// Memory crosses the boundary both ways: the library allocates inside its
// exported code and the host frees, and the reverse.
TEST_F(OperatorsTest, AllocationsCrossTheLibraryBoundary) {
  larch::ExecutionEnvRegistry::InitDefault();
  std::vector<std::unique_ptr<larch::Status>> made;
  for (int i = 0; i < 100; ++i) {
    std::string message(100 + i, 'm');  // host allocation
    made.push_back(std::make_unique<larch::Status>(larch::Status::IOError, message));
  }
  std::vector<larch::Status> copies;
  for (const auto& s : made) copies.push_back(*s);  // library copies
  made.clear();                                     // library frees host-made objects
  for (const auto& s : copies) EXPECT_EQ(s.code(), larch::Status::IOError);
  std::thread([&] { copies.clear(); }).join();  // freed on another thread
  char* dup = hd_strdup("across");
  std::string host(dup);
  hd_free(dup);
  EXPECT_EQ(host, "across");
}

}  // namespace

namespace {

// jemalloc in this process started with the library's option text.
TEST(JemallocConfTest, OptionsTakeEffect) {
  unsigned narenas = 0;
  size_t len = sizeof(narenas);
  ASSERT_EQ(mallctl("opt.narenas", &narenas, &len, nullptr, 0), 0);
  EXPECT_EQ(narenas, 1u);
  bool background = false;
  len = sizeof(background);
  ASSERT_EQ(mallctl("opt.background_thread", &background, &len, nullptr, 0), 0);
  EXPECT_TRUE(background);
}

}  // namespace
