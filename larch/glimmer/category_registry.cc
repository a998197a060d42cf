#include "glimmer/category_registry.h"

#include <algorithm>
#include <cstring>

#include "glimmer/utils.h"

namespace glimmer {

CategoryRegistry::CategoryRegistry() : groupCount_(3) {
  groups_[0] = "default";
  groups_[kLimitReachedGroup] = "category limit reached";
  groups_[2] = "__metadata";
  for (auto& status : statuses_) status.store(CategoryStatus::Disabled, std::memory_order_relaxed);
}

std::atomic<CategoryStatus>* CategoryRegistry::find(const char* category, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(groups_[i].c_str(), category) == 0) return &statuses_[i];
  }
  return nullptr;
}

std::atomic<CategoryStatus>& CategoryRegistry::getStatus(const char* category) {
  if (auto* status = find(category, groupCount_.load(std::memory_order_acquire))) return *status;
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t count = groupCount_.load(std::memory_order_relaxed);
  if (auto* status = find(category, count)) return *status;
  if (count >= kMaxGroups) return statuses_[kLimitReachedGroup];
  groups_[count] = category;
  statuses_[count].exchange(computeGroupStatus(count));
  // Name and status are in place before a lock-free reader can see them.
  groupCount_.fetch_add(1, std::memory_order_release);
  return statuses_[count];
}

void CategoryRegistry::applyCategoryLists(const std::vector<std::string>& enabled,
                                          const std::vector<std::string>& disabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = enabled;
  disabled_ = disabled;
  const uint64_t count = groupCount_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) statuses_[i].store(computeGroupStatus(i));
}

void CategoryRegistry::resetToDisabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_.assign(1, std::string());
  disabled_.assign(1, std::string());
  const uint64_t count = groupCount_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) statuses_[i].store(CategoryStatus::Disabled);
}

CategoryStatus CategoryRegistry::computeStatus(std::string_view category,
                                               const std::vector<std::string>& enabled,
                                               const std::vector<std::string>& disabled) {
  const auto matchesAny = [](const std::vector<std::string>& patterns, const std::string& item) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
      return utils::match_glob(pattern, item);
    });
  };
  for (const std::string& item : utils::split_by_char(category, ',')) {
    if (matchesAny(enabled, item) && !matchesAny(disabled, item)) return CategoryStatus::Enabled;
  }
  return CategoryStatus::Disabled;
}

CategoryStatus CategoryRegistry::computeGroupStatus(size_t index) const {
  return computeStatus(groups_[index], enabled_, disabled_);
}

void CategoryRegistry::getStats(StatsSink& sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  sink.addCount("registry_group_count", groupCount_.load(std::memory_order_relaxed));
}

}  // namespace glimmer
