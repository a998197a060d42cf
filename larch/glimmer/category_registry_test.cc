#include "glimmer/category_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "glimmer/trace_test_util.h"

namespace glimmer {
namespace {

using Patterns = std::vector<std::string>;
constexpr CategoryStatus kOn = CategoryStatus::Enabled;
constexpr CategoryStatus kOff = CategoryStatus::Disabled;

TEST(CategoryRegistry, EverythingDisabledBeforeAnyLists) {
  CategoryRegistry registry;
  for (const char* category : {"default", "category limit reached", "__metadata", "x", ""}) {
    EXPECT_EQ(registry.getStatus(category).load(), kOff) << category;
  }
}

TEST(CategoryRegistry, StatusUnderPatternLists) {
  struct Case {
    Patterns enabled;
    Patterns disabled;
    const char* category;
    CategoryStatus status;
  };
  const Case cases[] = {
      {{"*"}, {}, "anything", kOn},
      {{"*"}, {}, "category limit reached", kOn},
      {{"*"}, {}, "", kOn},
      {{"*"}, {"b*"}, "a", kOn},
      {{"*"}, {"b*"}, "b1", kOff},
      {{"*"}, {"b*"}, "b1,a", kOn},
      {{"*"}, {"b*"}, "b1,b2", kOff},
      {{"a"}, {}, "a,x", kOn},
      {{"a"}, {}, "x", kOff},
      {{"a"}, {}, "x,a", kOn},
      {{"a"}, {}, "x, a", kOff},  // no blanks are trimmed
      {{}, {}, "a", kOff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CategoryRegistry::computeStatus(c.category, c.enabled, c.disabled), c.status)
        << c.category;
    CategoryRegistry registry;
    registry.applyCategoryLists(c.enabled, c.disabled);
    EXPECT_EQ(registry.getStatus(c.category).load(), c.status) << c.category;
  }
}

TEST(CategoryRegistry, ReferencesFollowListChangesAndReset) {
  CategoryRegistry registry;
  const std::atomic<CategoryStatus>& early = registry.getStatus("early");
  EXPECT_EQ(&registry.getStatus("early"), &early);
  EXPECT_NE(&registry.getStatus("Early"), &early);
  registry.applyCategoryLists({"e*"}, {});
  EXPECT_EQ(early.load(), kOn);
  EXPECT_EQ(registry.getStatus("Early").load(), kOff);
  registry.resetToDisabled();
  EXPECT_EQ(early.load(), kOff);
  // The reset lists are one empty pattern each: new categories stay off.
  EXPECT_EQ(registry.getStatus("x").load(), kOff);
  EXPECT_EQ(registry.getStatus("").load(), kOff);
}

TEST(CategoryRegistry, FullTableSharesTheLimitGroup) {
  CategoryRegistry registry;
  registry.applyCategoryLists({"c*"}, {});
  const std::atomic<CategoryStatus>* limit = &registry.getStatus("category limit reached");
  for (int i = 0; i < 247; ++i) {
    EXPECT_NE(&registry.getStatus(("c" + std::to_string(i)).c_str()), limit) << i;
  }
  EXPECT_EQ(&registry.getStatus("c247"), limit);
  EXPECT_EQ(&registry.getStatus("later"), limit);
  EXPECT_EQ(&registry.getStatus("c0"), &registry.getStatus("c0"));
  RecordingStatsSink sink;
  registry.getStats(sink);
  EXPECT_EQ(sink.entries, (decltype(sink.entries){{"registry_group_count", "250"}}));
}

TEST(CategoryRegistry, ConcurrentLookupsAgreeOnOneGroupPerText) {
  CategoryRegistry registry;
  constexpr int kThreads = 8;
  std::vector<std::vector<const void*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        seen[t].push_back(&registry.getStatus(("k" + std::to_string(i)).c_str()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  RecordingStatsSink sink;
  registry.getStats(sink);
  EXPECT_EQ(sink.values()["registry_group_count"], "103");
}

}  // namespace
}  // namespace glimmer
