#pragma once

// An authenticated identity, as the cluster manager or the pushed credential
// database vouched for it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "httpreq/httpreq.h"

namespace hdauthimpl {

class Svc;

class Creds {
 public:
  virtual ~Creds() = default;
  // "builtin" for the domains "admin" and "ro_admin", else the domain.
  virtual std::string Domain() const = 0;
  // Unix seconds; 0 for none.
  virtual int64_t Expiry() const = 0;
  virtual std::string Extras() const = 0;
  virtual base::Result<std::vector<std::string>> GetBuckets() const = 0;
  // Asks the cluster manager, audited.
  virtual base::Result<bool> IsAllowed(const std::string& permission) const = 0;
  // The same, not audited.
  virtual base::Result<bool> IsAllowedInternal(const std::string& permission) const = 0;
  virtual std::string Name() const = 0;
  // The name and the domain as stored.
  virtual std::pair<std::string, std::string> User() const = 0;
};

class CredsImpl : public Creds {
 public:
  CredsImpl(std::string name, std::string domain, std::string extras, int64_t expiry,
            std::shared_ptr<Svc> s)
      : name_(std::move(name)),
        domain_(std::move(domain)),
        extras_(std::move(extras)),
        expiry_(expiry),
        s_(std::move(s)) {}

  std::string Domain() const override;
  int64_t Expiry() const override { return expiry_; }
  std::string Extras() const override { return extras_; }
  base::Result<std::vector<std::string>> GetBuckets() const override;
  base::Result<bool> IsAllowed(const std::string& permission) const override;
  base::Result<bool> IsAllowedInternal(const std::string& permission) const override;
  std::string Name() const override { return name_; }
  std::pair<std::string, std::string> User() const override { return {name_, domain_}; }

 private:
  base::Error checkExpiry() const;

  std::string name_, domain_, extras_;
  int64_t expiry_;
  std::shared_ptr<Svc> s_;
};

// Whether "Authorization" carries a bearer token: "Bearer " and more.
bool IsJwtPresent(const httpreq::HttpHeader& header);

// Unix seconds from the "expiry=" part of extras ("a=1;expiry=63..."), which
// counts from year 0; 0 when there is none.
int64_t ComputeExpiryFromExtras(const std::string& extras);

}  // namespace hdauthimpl
