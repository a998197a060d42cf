#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace base {

// Sets the process's local time zone (a TZ text such as "UTC0") for a test's
// scope and puts the old one back afterwards.
class ZoneForTesting {
 public:
  explicit ZoneForTesting(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_old_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneForTesting() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneForTesting(const ZoneForTesting&) = delete;
  ZoneForTesting& operator=(const ZoneForTesting&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

}  // namespace base
