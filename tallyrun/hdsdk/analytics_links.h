#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "hdsdk/mgmt_frame.h"

// Links of the analytics service: where data outside it lives. Each record
// checks its own fields and encodes itself as a form. The secret fields
// travel only in that form; no log line or span attribute holds them.
namespace hdsdk {

using AnalyticsLinkType = std::string;
inline const AnalyticsLinkType AnalyticsLinkTypeHaldenRemote = "halden";
inline const AnalyticsLinkType AnalyticsLinkTypeS3External = "s3";
inline const AnalyticsLinkType AnalyticsLinkTypeAzureExternal = "azureblob";

enum class AnalyticsEncryptionLevel : uint8_t { None = 0, Half = 1, Full = 2 };

// What CreateLink and ReplaceLink take; any implementation may be passed
// (its endpoint is then the plain link endpoint).
class AnalyticsLink {
 public:
  virtual ~AnalyticsLink() = default;
  virtual std::string DataverseName() const = 0;
  // The form body.
  virtual base::Result<std::string> FormEncode() const = 0;
  virtual AnalyticsLinkType LinkType() const = 0;
  virtual std::string Name() const = 0;
  // The first missing or inconsistent field as an invalid-arguments error.
  virtual base::Error Validate() const = 0;
};

struct HaldenRemoteAnalyticsEncryptionSettings {
  AnalyticsEncryptionLevel EncryptionLevel = AnalyticsEncryptionLevel::None;
  std::string Certificate;
  std::string ClientCertificate;
  std::string ClientKey;  // secret
};

// Another cluster of the same database.
struct HaldenRemoteAnalyticsLink : AnalyticsLink {
  std::string Dataverse;
  std::string LinkName;
  std::string Hostname;
  HaldenRemoteAnalyticsEncryptionSettings Encryption;
  std::string Username;
  std::string Password;  // secret

  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeHaldenRemote; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;
};

// An S3 object store.
struct S3ExternalAnalyticsLink : AnalyticsLink {
  std::string Dataverse;
  std::string LinkName;
  std::string AccessKeyID;
  std::string SecretAccessKey;  // secret
  std::string SessionToken;     // secret
  std::string Region;
  std::string ServiceEndpoint;

  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeS3External; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;
};

// An Azure blob store.
struct AzureBlobExternalAnalyticsLink : AnalyticsLink {
  std::string Dataverse;
  std::string LinkName;
  std::string ConnectionString;  // secret
  std::string AccountName;
  std::string AccountKey;             // secret
  std::string SharedAccessSignature;  // secret
  std::string BlobEndpoint;
  std::string EndpointSuffix;

  std::string DataverseName() const override { return Dataverse; }
  base::Result<std::string> FormEncode() const override;
  AnalyticsLinkType LinkType() const override { return AnalyticsLinkTypeAzureExternal; }
  std::string Name() const override { return LinkName; }
  base::Error Validate() const override;
};

// Zero timeouts stand for the analytics timeout.
struct CreateAnalyticsLinkOptions : MgmtOptions {};
struct ReplaceAnalyticsLinkOptions : MgmtOptions {};
struct DropAnalyticsLinkOptions : MgmtOptions {};
struct GetAnalyticsLinksOptions : MgmtOptions {
  std::string Dataverse;
  AnalyticsLinkType LinkType;  // empty: every kind
  std::string Name;            // REQUIRES: Dataverse set when this is
};

// The path CreateLink and ReplaceLink use for `link`.
std::string AnalyticsLinkEndpoint(const AnalyticsLink& link);

// The record a listing entry of a known kind stands for (no secrets: the
// service reports none); null for an entry of no known kind.
std::shared_ptr<AnalyticsLink> AnalyticsLinkFromJSON(const nlohmann::json& entry);

}  // namespace hdsdk
