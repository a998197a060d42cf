#include "platform/hd_malloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

struct HookLog {
  std::vector<std::pair<const void*, size_t>> news;
  std::vector<const void*> deletes;
};
HookLog* log_ = nullptr;

void RecordNew(const void* p, size_t size) {
  if (log_) log_->news.emplace_back(p, size);
}
void RecordDelete(const void* p) {
  if (log_) log_->deletes.push_back(p);
}
void OtherNew(const void*, size_t) {}
void OtherDelete(const void*) {}

class HdMallocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = &log;
    ASSERT_TRUE(hd_add_new_hook(RecordNew));
    ASSERT_TRUE(hd_add_delete_hook(RecordDelete));
  }
  void TearDown() override {
    EXPECT_TRUE(hd_remove_new_hook(RecordNew));
    EXPECT_TRUE(hd_remove_delete_hook(RecordDelete));
    log_ = nullptr;
  }
  HookLog log;
};

TEST_F(HdMallocTest, SecondHookOrForeignRemovalIsRefused) {
  EXPECT_FALSE(hd_add_new_hook(OtherNew));
  EXPECT_FALSE(hd_add_delete_hook(OtherDelete));
  EXPECT_FALSE(hd_remove_new_hook(OtherNew));
  EXPECT_FALSE(hd_remove_delete_hook(OtherDelete));
  // The installed hooks still run.
  void* p = hd_malloc(16);
  hd_free(p);
  ASSERT_EQ(log.news.size(), 1u);
  EXPECT_EQ(log.news[0].first, p);
  ASSERT_EQ(log.deletes.size(), 1u);
  EXPECT_EQ(log.deletes[0], p);
}

TEST_F(HdMallocTest, ZeroSizeGivesDistinctBlocksAndHookSeesZero) {
  void* a = hd_malloc(0);
  void* b = hd_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_GE(hd_malloc_usable_size(a), 8u);
  EXPECT_EQ(log.news[0].second, 0u);
  hd_free(a);
  hd_free(b);
}

TEST_F(HdMallocTest, ReallocOfNullCallsDeleteHookWithNullFirst) {
  void* p = hd_realloc(nullptr, 32);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(log.deletes.size(), 1u);
  EXPECT_EQ(log.deletes[0], nullptr);
  ASSERT_EQ(log.news.size(), 1u);
  EXPECT_EQ(log.news[0], std::make_pair(static_cast<const void*>(p), size_t{32}));
  std::memset(p, 0xab, 32);
  void* q = hd_realloc(p, 4096);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(q)[31], 0xab);
  EXPECT_EQ(log.deletes.back(), p);
  hd_free(q);
}

TEST_F(HdMallocTest, CallocZeroesAndRefusesOverflow) {
  auto* p = static_cast<unsigned char*>(hd_calloc(10, 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
  hd_free(p);
  EXPECT_EQ(hd_calloc(SIZE_MAX / 2, 3), nullptr);
  // A failed allocation still reaches the new-hook, with null.
  EXPECT_EQ(log.news.back().first, nullptr);
}

TEST_F(HdMallocTest, StrdupOfEmptyTextAllocatesOneByte) {
  char* s = hd_strdup("");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::strlen(s), 0u);
  EXPECT_EQ(log.news.back().second, 1u);
  hd_free(s);
  char* t = hd_strdup("larch");
  EXPECT_STREQ(t, "larch");
  hd_free(t);
}

TEST_F(HdMallocTest, AlignedAndSizedForms) {
  void* p = hd_aligned_alloc(4096, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  hd_aligned_free(p);
  void* q = hd_malloc(200);
  hd_sized_free(q, 200);
  hd_free(nullptr);
  EXPECT_EQ(log.deletes.back(), nullptr);
  EXPECT_EQ(hd_malloc_usable_size(nullptr), 0u);
}

TEST(HdMallocConfTest, ConfigurationText) {
  EXPECT_STREQ(hd_malloc_conf(), "background_thread:true,narenas:1,prof:true,prof_active:false");
  EXPECT_TRUE(hd_malloc_is_using_arenas());
}

}  // namespace
