#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hdflag {

// A flag's typed value: a view of the caller's variable, so that a parse
// leaves its results where the caller looks for them.
class Value {
 public:
  virtual ~Value() = default;
  // Parses `text` into the variable; on an error the variable is unchanged.
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
class boolValue final : public Value {
 public:
  explicit boolValue(bool* variable) : variable_(variable) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *variable_ ? "true" : "false"; }
  bool Get() const { return *variable_; }
  bool IsBoolFlag() const { return true; }

 private:
  bool* variable_;
};

// Signed 64-bit integers with an optional sign, base prefix (0x, 0o or a
// lone 0, 0b) and underscores between digits; String() is decimal.
class intValue final : public Value {
 public:
  explicit intValue(int64_t* variable) : variable_(variable) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*variable_); }
  int64_t Get() const { return *variable_; }

 private:
  int64_t* variable_;
};

// Text, stored unchanged.
class stringValue final : public Value {
 public:
  explicit stringValue(std::string* variable) : variable_(variable) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *variable_; }
  const std::string& Get() const { return *variable_; }

 private:
  std::string* variable_;
};

// Each writes `default_value` into the variable and returns a view of it.
std::unique_ptr<boolValue> newBoolValue(bool* variable, bool default_value);
std::unique_ptr<intValue> newIntValue(int64_t* variable, int64_t default_value);
std::unique_ptr<stringValue> newStringValue(std::string* variable, std::string default_value);

}  // namespace hdflag
