#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hdflag/value.h"

namespace hdflag {

// Checks a flag's value after each assignment; its error text is shown to
// the user unchanged.
using ValidatorFn = std::function<base::Error(const Value&)>;

// What an option handler picked for a flag that takes a value.
struct OptionResult {
  std::string value;
  bool took_candidate = false;  // the candidate argument was consumed
  base::Error error;
  // Set when the value comes from the user later (a prompt): the parser
  // calls it once, after the whole command line is accepted, and takes its
  // result in place of this one.
  std::function<OptionResult()> read_later;
};

// (the flag's name as typed, the candidate value) -> the value to set. The
// candidate is the next argument for -x and --name (empty when there is
// none) and the text after "=" for --name=value.
using OptionHandler =
    std::function<OptionResult(const std::string& name, const std::string& candidate)>;

// Takes a candidate that is not empty and does not begin with "-"; anything
// else is "Expected argument for option: <name>". A value beginning with "-"
// can therefore only come from an environment variable.
OptionResult DefaultOptionHandler(const std::string& name, const std::string& candidate);

// Like DefaultOptionHandler, but without a usable candidate it reads the
// value later: `read_later` prompts "Password for <name>: " on standard
// output and reads the password with echo off.
OptionResult PasswordOptionHandler(const std::string& name, const std::string& candidate);

// One command-line flag bound to a typed value. Build flags with the
// constructors below; the parser marks how each was given.
class Flag {
 public:
  Flag(std::unique_ptr<Value> value, std::string short_name, std::string long_name, std::string env,
       std::vector<std::string> deprecated, std::string desc, ValidatorFn validator,
       OptionHandler opt_handler, bool required, bool hidden, bool is_flag);

  // Names are without dashes; empty when absent.
  const std::string& shortName() const { return short_; }
  const std::string& longName() const { return long_; }
  const std::string& env() const { return env_; }
  const std::vector<std::string>& deprecated() const { return deprecated_; }
  const std::string& desc() const { return desc_; }
  Value& value() const { return *value_; }
  const OptionHandler& optHandler() const { return optHandler_; }
  bool required() const { return required_; }
  bool hidden() const { return hidden_; }
  bool isFlag() const { return isFlag_; }
  // A value given on the command line is blanked in the process's argument
  // memory once parsed, so that other local users cannot read it there.
  bool secret() const { return secret_; }
  void setSecret() { secret_ = true; }
  // How a usage error shows a value typed onto the flag's name ("-pVALUE",
  // "--password=VALUE"): "***" for a secret flag, else what the function set
  // here makes of it (a connection string's password masked), else itself.
  std::string shownValue(std::string_view value) const;
  void setShownValue(std::function<std::string(std::string_view)> shown) {
    shown_ = std::move(shown);
  }
  // Whether shownValue may differ from the value.
  bool masksValue() const { return secret_ || shown_ != nullptr; }

  bool foundLong() const { return foundLong_; }
  bool foundShort() const { return foundShort_; }
  bool foundEnv() const { return foundEnv_; }
  bool foundDepr() const { return foundDepr_; }
  // Given in any way.
  bool found() const { return foundLong_ || foundShort_ || foundEnv_ || foundDepr_; }
  // Given on the command line.
  bool foundNonEnv() const { return foundLong_ || foundShort_ || foundDepr_; }
  bool deprecatedFlagSpecified() const { return foundDepr_; }

  // Sets the mark for how the flag was given. The prefix of `name` decides
  // between long ("--") and short ("-"), not which name matched.
  void markFound(std::string_view name, bool from_env, bool deprecated);

  // The deprecated names for messages: "-x" for a one-letter name, "--name"
  // otherwise, joined by ",".
  std::string deprecatedFlagsString() const;

  // Runs the validator, if any.
  base::Error validate() const;

  // "-s,--long", "-s" or "   --long".
  std::string flagsHelpString() const;
  // The flag's entry in the usage listing; empty for a hidden flag.
  std::string usageString() const;

 private:
  std::string short_;
  std::string long_;
  std::string env_;
  std::vector<std::string> deprecated_;
  std::string desc_;
  std::unique_ptr<Value> value_;
  ValidatorFn validator_;
  OptionHandler optHandler_;
  bool foundLong_ = false;
  bool foundShort_ = false;
  bool foundEnv_ = false;
  bool foundDepr_ = false;
  bool required_;
  bool hidden_;
  bool isFlag_;
  bool secret_ = false;
  std::function<std::string(std::string_view)> shown_;
};

// Breaks a description into usage lines: once a line holds 50 bytes or more,
// the next blank starts a new line. Words are never split.
std::vector<std::string> splitDescription(std::string_view desc);

// The general constructor; every field comes from the arguments.
std::shared_ptr<Flag> varFlag(std::unique_ptr<Value> value, std::string short_name,
                              std::string long_name, std::string env,
                              std::vector<std::string> deprecated, std::string desc,
                              ValidatorFn validator, OptionHandler opt_handler, bool required,
                              bool hidden, bool is_flag);

// Text and integer flags without an environment variable; the default is
// written into the variable.
std::shared_ptr<Flag> StringFlag(std::string* variable, std::string default_value,
                                 std::string short_name, std::string long_name, std::string desc,
                                 ValidatorFn validator, bool required);
std::shared_ptr<Flag> IntFlag(int64_t* variable, int64_t default_value, std::string short_name,
                              std::string long_name, std::string desc, ValidatorFn validator,
                              bool required);
// A switch: naming it sets it to true; it takes no value and is optional.
std::shared_ptr<Flag> BoolFlag(bool* variable, bool default_value, std::string short_name,
                               std::string long_name, std::string desc);

// -c/--cluster, $HD_CLUSTER, required; the variable is left as it is.
std::shared_ptr<Flag> HostFlagWithValidator(std::string* variable, ValidatorFn validator);
// -u/--username, $HD_USERNAME, required.
std::shared_ptr<Flag> UsernameFlag(std::string* variable);
// A required text flag that prompts for its value when given without one.
std::shared_ptr<Flag> GenericPasswordFlag(std::string* variable, std::string short_name,
                                          std::string long_name, std::string env, std::string desc);
// -p/--password, $HD_PASSWORD.
std::shared_ptr<Flag> PasswordFlag(std::string* variable);
// -h/--help, the switch that every command gets.
std::shared_ptr<Flag> helpFlag(bool* variable);

}  // namespace hdflag
