#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "glimmer/tracing_interfaces.h"

namespace glimmer {

enum class CategoryStatus : uint8_t { Disabled = 0, Enabled = 1 };

// Which categories are recorded: a fixed table of category groups (distinct
// category texts), each with a status byte that is recomputed in place when
// the pattern lists change, so a reference once handed out stays current.
// Known categories are found without a lock; additions, list changes and
// statistics take `mutex_` (after the trace log's mutex where both are held).
class CategoryRegistry {
 public:
  static constexpr size_t kMaxGroups = 250;
  // Presets: "default", "category limit reached" (shared by every category
  // once the table is full), "__metadata".
  static constexpr size_t kLimitReachedGroup = 1;

  CategoryRegistry();
  CategoryRegistry(const CategoryRegistry&) = delete;
  CategoryRegistry& operator=(const CategoryRegistry&) = delete;

  // The status byte of `category`'s group, added on first use; valid for the
  // registry's lifetime.
  std::atomic<CategoryStatus>& getStatus(const char* category);
  // New lists; every group's status is recomputed.
  void applyCategoryLists(const std::vector<std::string>& enabled,
                          const std::vector<std::string>& disabled);
  // Both lists become one empty pattern and every group Disabled.
  void resetToDisabled();

  // Enabled when some ','-separated item of `category` matches an enabled
  // pattern and no disabled one.
  static CategoryStatus computeStatus(std::string_view category,
                                      const std::vector<std::string>& enabled,
                                      const std::vector<std::string>& disabled);
  // REQUIRES: mutex_ held, index below the group count.
  CategoryStatus computeGroupStatus(size_t index) const;

  void getStats(StatsSink& sink);

 private:
  std::atomic<CategoryStatus>* find(const char* category, size_t count);

  std::mutex mutex_;
  // Names and statuses below groupCount_ are valid; a name never changes
  // once the count has grown past it.
  std::array<std::string, kMaxGroups> groups_;
  std::array<std::atomic<CategoryStatus>, kMaxGroups> statuses_;
  std::atomic<uint64_t> groupCount_;
  std::vector<std::string> enabled_;   // guarded by mutex_
  std::vector<std::string> disabled_;  // guarded by mutex_
};

}  // namespace glimmer
