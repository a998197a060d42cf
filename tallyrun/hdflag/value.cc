#include "hdflag/value.h"

#include <utility>

#include "base/strconv.h"

namespace hdflag {

base::Error boolValue::Set(std::string_view text) {
  base::Result<bool> v = base::ParseBool(text);
  if (!v.ok()) return v.error();
  *variable_ = *v;
  return {};
}

base::Error intValue::Set(std::string_view text) {
  base::Result<int64_t> v = base::ParseInt(text, 0);
  if (!v.ok()) return v.error();
  *variable_ = *v;
  return {};
}

base::Error stringValue::Set(std::string_view text) {
  variable_->assign(text);
  return {};
}

std::unique_ptr<boolValue> newBoolValue(bool* variable, bool default_value) {
  *variable = default_value;
  return std::make_unique<boolValue>(variable);
}

std::unique_ptr<intValue> newIntValue(int64_t* variable, int64_t default_value) {
  *variable = default_value;
  return std::make_unique<intValue>(variable);
}

std::unique_ptr<stringValue> newStringValue(std::string* variable, std::string default_value) {
  *variable = std::move(default_value);
  return std::make_unique<stringValue>(variable);
}

}  // namespace hdflag
