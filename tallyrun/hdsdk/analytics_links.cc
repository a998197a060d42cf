#include "hdsdk/analytics_links.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "hdsdk/analytics_index_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

constexpr char kLinkPath[] = "/analytics/link";

bool Compound(const std::string& dataverse) { return dataverse.find('/') != std::string::npos; }

void AddIfSet(base::QueryValues& form, const char* key, const std::string& value) {
  if (!value.empty()) form[key].push_back(value);
}

// Where the dataverse name is a single part the form names the link.
void AddNames(base::QueryValues& form, const std::string& dataverse, const std::string& name) {
  if (Compound(dataverse)) return;
  form["dataverse"].push_back(dataverse);
  form["name"].push_back(name);
}

std::string NamedLinkPath(const std::string& dataverse, const std::string& name) {
  return MgmtPath("/analytics/link/%s/%s", {dataverse, name});
}

const char* EncryptionText(AnalyticsEncryptionLevel level) {
  switch (level) {
    case AnalyticsEncryptionLevel::None:
      return "none";
    case AnalyticsEncryptionLevel::Half:
      return "half";
    case AnalyticsEncryptionLevel::Full:
      return "full";
  }
  return "";
}

// The member `key` when it is a text, else empty.
std::string TextOf(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// The error of a link request answered with a failing status.
base::Error ParseLinkError(const MgmtRequest& req, const MgmtResponse& resp) {
  std::string body;
  if (resp.Body) {
    base::Result<std::string> read = ReadAll(*resp.Body);
    if (!read.ok()) {
      LogExf(LogDebug, 1, "failed to read analytics link response body: {}",
             read.error().Message());
      return MakeGenericMgmtError(read.error(), &req, &resp, "");
    }
    body = std::move(*read);
  }
  if (body.find("24055") != std::string::npos) {
    return MakeGenericMgmtError(ErrAnalyticsLinkExists, &req, &resp, body);
  }
  if (body.find("24034") != std::string::npos) {
    return MakeGenericMgmtError(ErrDataverseNotFound, &req, &resp, body);
  }
  return MakeGenericMgmtError(base::New(body), &req, &resp, body);
}

MgmtCall LinkCall(const char* method, std::string path) {
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::HdasService;
  call.request.Method = method;
  call.request.Path = std::move(path);
  call.parse_error = ParseLinkError;
  call.wrap_send_error = false;
  call.unique_id = false;
  return call;
}

}  // namespace

base::Error HaldenRemoteAnalyticsLink::Validate() const {
  if (Dataverse.empty()) {
    return MakeInvalidArgumentsError("dataverse must be set for halden analytics links");
  }
  if (LinkName.empty()) {
    return MakeInvalidArgumentsError("name must be set for halden analytics links");
  }
  if (Hostname.empty()) {
    return MakeInvalidArgumentsError("hostname must be set for halden analytics links");
  }
  if (Encryption.EncryptionLevel == AnalyticsEncryptionLevel::Full &&
      Encryption.Certificate.empty()) {
    return MakeInvalidArgumentsError(
        "when encryption level is full a certificate must be set for halden analytics links");
  }
  if (Encryption.ClientCertificate.empty() != Encryption.ClientKey.empty()) {
    return MakeInvalidArgumentsError(
        "client certificate and client key must be set together for halden analytics links");
  }
  return base::Error();
}

base::Result<std::string> HaldenRemoteAnalyticsLink::FormEncode() const {
  base::QueryValues form;
  form["hostname"].push_back(Hostname);
  form["type"].push_back(AnalyticsLinkTypeHaldenRemote);
  AddIfSet(form, "username", Username);
  AddIfSet(form, "password", Password);
  AddNames(form, Dataverse, LinkName);
  form["encryption"].push_back(EncryptionText(Encryption.EncryptionLevel));
  AddIfSet(form, "certificate", Encryption.Certificate);
  AddIfSet(form, "clientCertificate", Encryption.ClientCertificate);
  AddIfSet(form, "clientKey", Encryption.ClientKey);
  return base::EncodeQuery(form);
}

base::Error S3ExternalAnalyticsLink::Validate() const {
  const std::pair<const std::string*, const char*> required[] = {
      {&Dataverse, "dataverse must be set for s3 analytics links"},
      {&LinkName, "name must be set for s3 analytics links"},
      {&AccessKeyID, "access key id must be set for s3 analytics links"},
      {&SecretAccessKey, "secret access key must be set for s3 analytics links"},
      {&Region, "region must be set for s3 analytics links"},
  };
  for (const auto& [field, message] : required) {
    if (field->empty()) return MakeInvalidArgumentsError(message);
  }
  return base::Error();
}

base::Result<std::string> S3ExternalAnalyticsLink::FormEncode() const {
  base::QueryValues form;
  AddNames(form, Dataverse, LinkName);
  form["type"].push_back(AnalyticsLinkTypeS3External);
  form["accessKeyId"].push_back(AccessKeyID);
  form["secretAccessKey"].push_back(SecretAccessKey);
  form["region"].push_back(Region);
  AddIfSet(form, "sessionToken", SessionToken);
  AddIfSet(form, "serviceEndpoint", ServiceEndpoint);
  return base::EncodeQuery(form);
}

base::Error AzureBlobExternalAnalyticsLink::Validate() const {
  if (Dataverse.empty()) {
    return MakeInvalidArgumentsError("dataverse must be set for azureblob analytics links");
  }
  if (LinkName.empty()) {
    return MakeInvalidArgumentsError("name must be set for azureblob analytics links");
  }
  return base::Error();
}

base::Result<std::string> AzureBlobExternalAnalyticsLink::FormEncode() const {
  base::QueryValues form;
  form["type"].push_back(AnalyticsLinkTypeAzureExternal);
  AddIfSet(form, "connectionString", ConnectionString);
  AddIfSet(form, "accountName", AccountName);
  AddIfSet(form, "accountKey", AccountKey);
  AddIfSet(form, "sharedAccessSignature", SharedAccessSignature);
  AddIfSet(form, "blobEndpoint", BlobEndpoint);
  AddIfSet(form, "endpointSuffix", EndpointSuffix);
  return base::EncodeQuery(form);
}

std::string AnalyticsLinkEndpoint(const AnalyticsLink& link) {
  const bool named = dynamic_cast<const AzureBlobExternalAnalyticsLink*>(&link) != nullptr ||
                     ((dynamic_cast<const HaldenRemoteAnalyticsLink*>(&link) != nullptr ||
                       dynamic_cast<const S3ExternalAnalyticsLink*>(&link) != nullptr) &&
                      Compound(link.DataverseName()));
  return named ? NamedLinkPath(link.DataverseName(), link.Name()) : kLinkPath;
}

std::shared_ptr<AnalyticsLink> AnalyticsLinkFromJSON(const json& entry) {
  std::string dataverse = TextOf(entry, "dataverse");
  if (dataverse.empty()) dataverse = TextOf(entry, "scope");
  const std::string kind = TextOf(entry, "type");
  if (kind == AnalyticsLinkTypeS3External) {
    auto link = std::make_shared<S3ExternalAnalyticsLink>();
    link->Dataverse = dataverse;
    link->LinkName = TextOf(entry, "name");
    link->AccessKeyID = TextOf(entry, "accessKeyId");
    link->Region = TextOf(entry, "region");
    link->ServiceEndpoint = TextOf(entry, "serviceEndpoint");
    return link;
  }
  if (kind == AnalyticsLinkTypeAzureExternal) {
    auto link = std::make_shared<AzureBlobExternalAnalyticsLink>();
    link->Dataverse = dataverse;
    link->LinkName = TextOf(entry, "name");
    link->AccountName = TextOf(entry, "accountName");
    link->BlobEndpoint = TextOf(entry, "blobEndpoint");
    link->EndpointSuffix = TextOf(entry, "endpointSuffix");
    return link;
  }
  if (kind == AnalyticsLinkTypeHaldenRemote) {
    auto link = std::make_shared<HaldenRemoteAnalyticsLink>();
    link->Dataverse = dataverse;
    link->LinkName = TextOf(entry, "name");
    link->Hostname = TextOf(entry, "activeHostname");
    const std::string level = TextOf(entry, "encryption");
    link->Encryption.EncryptionLevel = level == "full"   ? AnalyticsEncryptionLevel::Full
                                       : level == "half" ? AnalyticsEncryptionLevel::Half
                                                         : AnalyticsEncryptionLevel::None;
    link->Encryption.Certificate = TextOf(entry, "certificate");
    link->Encryption.ClientCertificate = TextOf(entry, "clientCertificate");
    link->Username = TextOf(entry, "username");
    return link;
  }
  return nullptr;
}

base::Error AnalyticsIndexProviderCore::writeLink(const char* op, const char* method,
                                                  const AnalyticsLink& link,
                                                  const MgmtOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, op, "management");
  if (base::Error err = link.Validate()) return err;
  std::string path = AnalyticsLinkEndpoint(link);
  span.SetAttribute("db.operation", std::string(method) + " " + path);
  base::Result<std::string> form = span.Encoding([&link] { return link.FormEncode(); });
  if (!form.ok()) return form.error();
  MgmtCall call = LinkCall(method, std::move(path));
  call.request.ContentType = kFormContentType;
  call.request.Body = std::move(*form);
  if (std::string_view(method) == "POST") {
    call.success = [](uint32_t s) { return s >= 200 && s <= 299; };
  } else {
    call.success = StatusIs(200);
  }
  call.success_close_log = BodyCloseLog::kParenthesised;
  return RunMgmtCall(*mgmt_, span, withTimeout(opts), std::move(call), nullptr);
}

base::Error AnalyticsIndexProviderCore::CreateLink(const AnalyticsLink& link,
                                                   const CreateAnalyticsLinkOptions& opts) {
  return writeLink("manager_analytics_create_link", "POST", link, opts);
}

base::Error AnalyticsIndexProviderCore::ReplaceLink(const AnalyticsLink& link,
                                                    const ReplaceAnalyticsLinkOptions& opts) {
  return writeLink("manager_analytics_replace_link", "PUT", link, opts);
}

base::Error AnalyticsIndexProviderCore::DropLink(const std::string& link,
                                                 const std::string& dataverse,
                                                 const DropAnalyticsLinkOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_analytics_drop_link", "management");
  std::string path = kLinkPath;
  std::string body;
  if (Compound(dataverse)) {
    path = NamedLinkPath(dataverse, link);
  } else {
    std::shared_ptr<RequestSpan> encoding =
        span.span() ? tracer_->CreateSpan(span.span(), "request_encoding", "management") : nullptr;
    base::QueryValues form;
    AddNames(form, dataverse, link);
    body = base::EncodeQuery(form);
    if (encoding) encoding->End();
  }
  span.SetAttribute("db.operation", "DELETE " + path);
  MgmtCall call = LinkCall("DELETE", std::move(path));
  call.request.ContentType = kFormContentType;
  call.request.Body = std::move(body);
  call.success = StatusIs(200);
  return RunMgmtCall(*mgmt_, span, withTimeout(opts), std::move(call), nullptr);
}

base::Result<AnalyticsLinks> AnalyticsIndexProviderCore::GetLinks(
    const GetAnalyticsLinksOptions& opts) {
  if (!opts.Name.empty() && opts.Dataverse.empty()) {
    return MakeInvalidArgumentsError("when name is set then dataverse must also be set");
  }
  std::string path = kLinkPath;
  std::vector<std::string> query;
  if (Compound(opts.Dataverse)) {
    path = MgmtPath("/analytics/link/%s", {opts.Dataverse});
    if (!opts.Name.empty()) path += "/" + base::PathSegmentEscape(opts.Name);
  } else if (!opts.Dataverse.empty()) {
    query.push_back("dataverse=" + base::QueryEscape(opts.Dataverse));
    if (!opts.Name.empty()) query.push_back("name=" + base::QueryEscape(opts.Name));
  }
  if (!opts.LinkType.empty()) query.push_back("type=" + base::QueryEscape(opts.LinkType));
  for (size_t i = 0; i < query.size(); ++i) path += (i == 0 ? "?" : "&") + query[i];

  SpanScope span(*tracer_, opts.ParentSpan, "manager_analytics_get_all_links", "management");
  span.SetAttribute("db.operation", "GET " + path);
  MgmtCall call = LinkCall("GET", std::move(path));
  call.request.IsIdempotent = true;
  call.success = StatusIs(200);
  AnalyticsLinks out;
  base::Error err = RunMgmtCall(
      *mgmt_, span, withTimeout(opts), std::move(call), [&out](const std::string& body) {
        base::Result<json> doc = FirstJsonValue(body, "analytics links");
        if (!doc.ok()) return doc.error();
        if (!doc->is_array()) {
          return base::New("failed to decode analytics links response: not a JSON array");
        }
        for (const json& entry : *doc) {
          if (!entry.is_object()) {
            return base::New("failed to decode analytics links response: not a JSON object");
          }
          auto type = entry.find("type");
          if (type == entry.end()) {
            LogExf(LogWarn, 1, "External analytics link missing type field, skipping");
            continue;
          }
          if (!type->is_string()) {
            LogExf(LogWarn, 1, "External analytics link type field not a string, skipping");
            continue;
          }
          std::shared_ptr<AnalyticsLink> link = AnalyticsLinkFromJSON(entry);
          if (!link) {
            LogExf(LogWarn, 1, "External analytics link type {} unknown, skipping",
                   type->get<std::string>());
            continue;
          }
          out.push_back(std::move(link));
        }
        return base::Error();
      });
  if (err) return err;
  return out;
}

}  // namespace hdsdk
