#include "hdflag/flag.h"

#include <cstdio>
#include <utility>

#include "hdflag/pwd/pwd.h"

namespace hdflag {

OptionResult DefaultOptionHandler(const std::string& name, const std::string& candidate) {
  if (!candidate.empty() && candidate[0] != '-') return {candidate, true, {}};
  return {"", false, base::Errorf("Expected argument for option: {}", name)};
}

OptionResult PasswordOptionHandler(const std::string& name, const std::string& candidate) {
  if (!candidate.empty() && candidate[0] != '-') return {candidate, true, {}};
  OptionResult later;
  later.read_later = [name] {
    // The prompt goes to standard output whatever the CLI's writer is.
    std::fputs(("Password for " + name + ": ").c_str(), stdout);
    std::fflush(stdout);
    pwd::Passwd got = pwd::GetPasswd();
    return OptionResult{std::move(got.bytes), false, std::move(got.error), nullptr};
  };
  return later;
}

Flag::Flag(std::unique_ptr<Value> value, std::string short_name, std::string long_name,
           std::string env, std::vector<std::string> deprecated, std::string desc,
           ValidatorFn validator, OptionHandler opt_handler, bool required, bool hidden,
           bool is_flag)
    : short_(std::move(short_name)),
      long_(std::move(long_name)),
      env_(std::move(env)),
      deprecated_(std::move(deprecated)),
      desc_(std::move(desc)),
      value_(std::move(value)),
      validator_(std::move(validator)),
      optHandler_(std::move(opt_handler)),
      required_(required),
      hidden_(hidden),
      isFlag_(is_flag) {}

std::string Flag::shownValue(std::string_view value) const {
  if (secret_) return "***";
  return shown_ ? shown_(value) : std::string(value);
}

void Flag::markFound(std::string_view name, bool from_env, bool deprecated) {
  if (from_env) {
    foundEnv_ = true;
  } else if (deprecated) {
    foundDepr_ = true;
  } else if (name.starts_with("--")) {
    foundLong_ = true;
  } else {
    foundShort_ = true;
  }
}

std::string Flag::deprecatedFlagsString() const {
  std::string out;
  for (const std::string& name : deprecated_) {
    if (!out.empty()) out += ",";
    out += (name.size() == 1 ? "-" : "--") + name;
  }
  return out;
}

base::Error Flag::validate() const { return validator_ ? validator_(*value_) : base::Error(); }

std::shared_ptr<Flag> varFlag(std::unique_ptr<Value> value, std::string short_name,
                              std::string long_name, std::string env,
                              std::vector<std::string> deprecated, std::string desc,
                              ValidatorFn validator, OptionHandler opt_handler, bool required,
                              bool hidden, bool is_flag) {
  return std::make_shared<Flag>(std::move(value), std::move(short_name), std::move(long_name),
                                std::move(env), std::move(deprecated), std::move(desc),
                                std::move(validator), std::move(opt_handler), required, hidden,
                                is_flag);
}

std::shared_ptr<Flag> StringFlag(std::string* variable, std::string default_value,
                                 std::string short_name, std::string long_name, std::string desc,
                                 ValidatorFn validator, bool required) {
  return varFlag(newStringValue(variable, std::move(default_value)), std::move(short_name),
                 std::move(long_name), "", {}, std::move(desc), std::move(validator),
                 DefaultOptionHandler, required, false, false);
}

std::shared_ptr<Flag> IntFlag(int64_t* variable, int64_t default_value, std::string short_name,
                              std::string long_name, std::string desc, ValidatorFn validator,
                              bool required) {
  return varFlag(newIntValue(variable, default_value), std::move(short_name), std::move(long_name),
                 "", {}, std::move(desc), std::move(validator), DefaultOptionHandler, required,
                 false, false);
}

std::shared_ptr<Flag> BoolFlag(bool* variable, bool default_value, std::string short_name,
                               std::string long_name, std::string desc) {
  return varFlag(newBoolValue(variable, default_value), std::move(short_name), std::move(long_name),
                 "", {}, std::move(desc), nullptr, DefaultOptionHandler, false, false, true);
}

std::shared_ptr<Flag> HostFlagWithValidator(std::string* variable, ValidatorFn validator) {
  return varFlag(std::make_unique<stringValue>(variable), "c", "cluster", "HD_CLUSTER", {},
                 "The hostname of the Halden cluster", std::move(validator), DefaultOptionHandler,
                 true, false, false);
}

std::shared_ptr<Flag> UsernameFlag(std::string* variable) {
  return varFlag(newStringValue(variable, ""), "u", "username", "HD_USERNAME", {},
                 "The username of the Halden cluster", nullptr, DefaultOptionHandler, true, false,
                 false);
}

std::shared_ptr<Flag> GenericPasswordFlag(std::string* variable, std::string short_name,
                                          std::string long_name, std::string env,
                                          std::string desc) {
  std::shared_ptr<Flag> flag = varFlag(newStringValue(variable, ""), std::move(short_name),
                                       std::move(long_name), std::move(env), {}, std::move(desc),
                                       nullptr, PasswordOptionHandler, true, false, false);
  flag->setSecret();
  return flag;
}

std::shared_ptr<Flag> PasswordFlag(std::string* variable) {
  return GenericPasswordFlag(variable, "p", "password", "HD_PASSWORD",
                             "The password of the Halden cluster");
}

std::shared_ptr<Flag> helpFlag(bool* variable) {
  return varFlag(std::make_unique<boolValue>(variable), "h", "help", "", {},
                 "Prints the help message", nullptr, DefaultOptionHandler, false, false, true);
}

}  // namespace hdflag
