#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lsm/user_stats.h"

namespace larch {

// User statistics kept as text: Merge appends the update's text. Refuses
// the bytes "bad" and throws std::logic_error for "throw".
class TextUserStats : public UserStats {
 public:
  explicit TextUserStats(std::string text = "") : text(std::move(text)) {}
  void Merge(const UserStats& update) override {
    text += dynamic_cast<const TextUserStats&>(update).text;
  }
  std::unique_ptr<UserStats> Clone() override { return std::make_unique<TextUserStats>(text); }
  std::string Serialize() override { return text; }
  Status Deserialize(Slice bytes) override {
    if (bytes == Slice("bad")) return Status(Status::Invalid, ": refused");
    if (bytes == Slice("throw")) throw std::logic_error("malformed");
    text = bytes.ToString();
    return Status();
  }

  std::string text;
};

}  // namespace larch
