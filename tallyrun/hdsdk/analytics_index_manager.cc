#include "hdsdk/analytics_index_manager.h"

#include <fmt/format.h>

#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "hdcore/ids.h"
#include "hdsdk/analytics.h"
#include "hdsdk/cluster.h"
#include "hdsdk/connection_manager.h"
#include "hdsdk/error_records.h"
#include "hdsdk/mgmt_json.h"
#include "hdsdk/service_common.h"

namespace hdsdk {

namespace {

using nlohmann::json;

constexpr char kPendingMutationsPath[] = "/analytics/node/agg/stats/remaining";

// A name set in backticks that holds a backtick or a backslash could end
// or escape its quoting and change the statement.
base::Error Unquotable(std::initializer_list<std::pair<const char*, const std::string*>> names) {
  for (const auto& [what, name] : names) {
    if (name->find_first_of("`\\") != std::string::npos) {
      return MakeInvalidArgumentsError(
          fmt::format("{} name must not hold a backtick or a backslash", what));
    }
  }
  return base::Error();
}

// Each "/"-separated part in backticks, the parts joined by full stops.
std::string UncompoundName(const std::string& dataverse) {
  std::string out = "`";
  for (char c : dataverse) {
    if (c == '/') {
      out += "`.`";
    } else {
      out += c;
    }
  }
  return out + "`";
}

std::string QualifiedDataset(const std::string& dataverse, const std::string& dataset) {
  if (dataverse.empty()) return fmt::format("`{}`", dataset);
  return fmt::format("{}.`{}`", UncompoundName(dataverse), dataset);
}

std::string LinkReference(const std::string& dataverse, const std::string& link) {
  const std::string& name = link.empty() ? std::string("Local") : link;
  if (dataverse.empty()) return fmt::format("`{}`", name);
  return fmt::format("{}.`{}`", UncompoundName(dataverse), name);
}

std::string ConditionClause(const std::string& condition) {
  if (condition.empty()) return std::string();
  if (condition.size() >= 5) {
    std::string head = condition.substr(0, 5);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "WHERE") return condition;
  }
  return "WHERE " + condition;
}

base::Error CheckDataverse(const std::string& dataverse) {
  if (dataverse.empty()) return MakeInvalidArgumentsError("dataverse name cannot be empty");
  return base::Error();
}

base::Error CheckDataset(const std::string& dataset) {
  if (dataset.empty()) return MakeInvalidArgumentsError("dataset name cannot be empty");
  return base::Error();
}

base::Error CheckIndex(const std::string& index, const AnalyticsIndexFields& fields) {
  if (index.empty()) return MakeInvalidArgumentsError("index name cannot be empty");
  if (fields.empty()) {
    return MakeInvalidArgumentsError("you must specify at least one field to index");
  }
  return base::Error();
}

// The text member `key` of a listing row; missing leaves `out` empty.
base::Error RowText(const json& row, const char* key, std::string* out) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return base::Error();
  if (!it->is_string()) return base::Errorf("failed to decode analytics row: {} is no text", key);
  *out = it->get<std::string>();
  return base::Error();
}

base::Result<json> RowObject(const std::string& text) {
  json row = json::parse(text, nullptr, false);
  if (row.is_discarded() || !row.is_object()) {
    return base::New("failed to decode analytics row: not a JSON object");
  }
  return row;
}

base::Result<AnalyticsDataset> DecodeDataset(const std::string& text) {
  base::Result<json> row = RowObject(text);
  if (!row.ok()) return row.error();
  AnalyticsDataset d;
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"DatasetName", &d.Name},
                                   {"DataverseName", &d.DataverseName},
                                   {"LinkName", &d.LinkName},
                                   {"BucketName", &d.BucketName}}) {
    if (base::Error err = RowText(*row, key, field)) return err;
  }
  return d;
}

base::Result<AnalyticsIndex> DecodeIndex(const std::string& text) {
  base::Result<json> row = RowObject(text);
  if (!row.ok()) return row.error();
  AnalyticsIndex idx;
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"IndexName", &idx.Name},
                                   {"DatasetName", &idx.DatasetName},
                                   {"DataverseName", &idx.DataverseName}}) {
    if (base::Error err = RowText(*row, key, field)) return err;
  }
  auto primary = row->find("IsPrimary");
  if (primary != row->end() && !primary->is_null()) {
    if (!primary->is_boolean()) {
      return base::New("failed to decode analytics row: IsPrimary is no boolean");
    }
    idx.IsPrimary = primary->get<bool>();
  }
  return idx;
}

template <typename T, typename Decode>
base::Result<std::vector<T>> DecodeRows(const std::vector<std::string>& rows, Decode decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const std::string& row : rows) {
    base::Result<T> item = decode(row);
    if (!item.ok()) return item.error();
    out.push_back(std::move(*item));
  }
  return out;
}

base::Error OnlyError(const base::Result<std::vector<std::string>>& rows) {
  return rows.ok() ? base::Error() : rows.error();
}

}  // namespace

MgmtOptions AnalyticsIndexProviderCore::withTimeout(const MgmtOptions& opts) const {
  MgmtOptions out = opts;
  if (out.Timeout == std::chrono::nanoseconds(0)) out.Timeout = analytics_timeout_;
  return out;
}

base::Result<std::vector<std::string>> AnalyticsIndexProviderCore::runStatement(
    const char* op, const std::string& statement, bool statement_attribute, bool client_context_id,
    const MgmtOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, op, "management");
  if (statement_attribute) span.SetAttribute("db.statement", statement);
  AnalyticsOptions ao;
  ao.Timeout = withTimeout(opts).Timeout;
  ao.RetryStrategy = opts.RetryStrategy;
  ao.Context = opts.Context;
  ao.ParentSpan = span.span();
  if (client_context_id) {
    base::Result<std::string> id = hdcore::TryRandomUUIDString();
    if (!id.ok()) return id.error();
    ao.ClientContextID = std::move(*id);
  }
  base::Result<std::unique_ptr<AnalyticsResult>> result =
      analytics_->AnalyticsQuery(statement, nullptr, ao);
  if (!result.ok()) return result.error();
  return StatementRows(**result);
}

base::Error AnalyticsIndexProviderCore::CreateDataverse(
    const std::string& dataverse, const CreateAnalyticsDataverseOptions& opts) {
  if (base::Error err = CheckDataverse(dataverse)) return err;
  if (base::Error err = Unquotable({{"dataverse", &dataverse}})) return err;
  const std::string statement = fmt::format("CREATE DATAVERSE {} {}", UncompoundName(dataverse),
                                            opts.IgnoreIfExists ? "IF NOT EXISTS" : "");
  return OnlyError(
      runStatement("manager_analytics_create_dataverse", statement, false, true, opts));
}

base::Error AnalyticsIndexProviderCore::DropDataverse(const std::string& dataverse,
                                                      const DropAnalyticsDataverseOptions& opts) {
  if (base::Error err = Unquotable({{"dataverse", &dataverse}})) return err;
  const std::string statement = fmt::format("DROP DATAVERSE {} {}", UncompoundName(dataverse),
                                            opts.IgnoreIfNotExists ? "IF EXISTS" : "");
  return OnlyError(runStatement("manager_analytics_drop_dataverse", statement, false, false, opts));
}

base::Error AnalyticsIndexProviderCore::CreateDataset(const std::string& dataset,
                                                      const std::string& bucket,
                                                      const CreateAnalyticsDatasetOptions& opts) {
  if (base::Error err = CheckDataset(dataset)) return err;
  if (base::Error err = Unquotable(
          {{"dataset", &dataset}, {"bucket", &bucket}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  const std::string statement = fmt::format(
      "CREATE DATASET {} {} ON `{}` {}", opts.IgnoreIfExists ? "IF NOT EXISTS" : "",
      QualifiedDataset(opts.DataverseName, dataset), bucket, ConditionClause(opts.Condition));
  return OnlyError(runStatement("manager_analytics_create_dataset", statement, false, false, opts));
}

base::Error AnalyticsIndexProviderCore::DropDataset(const std::string& dataset,
                                                    const DropAnalyticsDatasetOptions& opts) {
  if (base::Error err = Unquotable({{"dataset", &dataset}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  const std::string statement =
      fmt::format("DROP DATASET {} {}", QualifiedDataset(opts.DataverseName, dataset),
                  opts.IgnoreIfNotExists ? "IF EXISTS" : "");
  return OnlyError(runStatement("manager_analytics_drop_dataset", statement, false, false, opts));
}

base::Result<std::vector<AnalyticsDataset>> AnalyticsIndexProviderCore::GetAllDatasets(
    const GetAllAnalyticsDatasetsOptions& opts) {
  auto rows =
      runStatement("manager_analytics_get_all_datasets",
                   "SELECT d.* FROM Metadata.`Dataset` d WHERE d.DataverseName <> \"Metadata\"",
                   true, false, opts);
  if (!rows.ok()) return rows.error();
  return DecodeRows<AnalyticsDataset>(*rows, DecodeDataset);
}

base::Error AnalyticsIndexProviderCore::CreateIndex(const std::string& dataset,
                                                    const std::string& index,
                                                    const AnalyticsIndexFields& fields,
                                                    const CreateAnalyticsIndexOptions& opts) {
  if (base::Error err = CheckIndex(index, fields)) return err;
  if (base::Error err = Unquotable(
          {{"index", &index}, {"dataset", &dataset}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  std::string field_list;
  for (const auto& [path, type] : fields) {
    if (!field_list.empty()) field_list += ',';
    field_list += path + ":" + type;
  }
  const std::string statement = fmt::format(
      "CREATE INDEX `{}` {} ON {} ({})", index, opts.IgnoreIfExists ? "IF NOT EXISTS" : "",
      QualifiedDataset(opts.DataverseName, dataset), field_list);
  return OnlyError(runStatement("manager_analytics_create_index", statement, false, false, opts));
}

base::Error AnalyticsIndexProviderCore::DropIndex(const std::string& dataset,
                                                  const std::string& index,
                                                  const DropAnalyticsIndexOptions& opts) {
  if (base::Error err = Unquotable(
          {{"index", &index}, {"dataset", &dataset}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  const std::string statement =
      fmt::format("DROP INDEX {}.`{}` {}", QualifiedDataset(opts.DataverseName, dataset), index,
                  opts.IgnoreIfNotExists ? "IF EXISTS" : "");
  return OnlyError(runStatement("manager_analytics_drop_index", statement, true, false, opts));
}

base::Result<std::vector<AnalyticsIndex>> AnalyticsIndexProviderCore::GetAllIndexes(
    const GetAllAnalyticsIndexesOptions& opts) {
  auto rows =
      runStatement("manager_analytics_get_all_indexes",
                   "SELECT d.* FROM Metadata.`Index` d WHERE d.DataverseName <> \"Metadata\"",
                   false, false, opts);
  if (!rows.ok()) return rows.error();
  return DecodeRows<AnalyticsIndex>(*rows, DecodeIndex);
}

base::Error AnalyticsIndexProviderCore::ConnectLink(const ConnectAnalyticsLinkOptions& opts) {
  if (base::Error err =
          Unquotable({{"link", &opts.LinkName}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  const std::string statement = "CONNECT LINK " + LinkReference(opts.DataverseName, opts.LinkName);
  return OnlyError(runStatement("manager_analytics_connect_link", statement, true, false, opts));
}

base::Error AnalyticsIndexProviderCore::DisconnectLink(const DisconnectAnalyticsLinkOptions& opts) {
  if (base::Error err =
          Unquotable({{"link", &opts.LinkName}, {"dataverse", &opts.DataverseName}})) {
    return err;
  }
  const std::string statement =
      "DISCONNECT LINK " + LinkReference(opts.DataverseName, opts.LinkName);
  return OnlyError(
      runStatement("manager_analytics_disconnect_link", statement, false, false, opts));
}

base::Result<AnalyticsPendingMutations> AnalyticsIndexProviderCore::GetPendingMutations(
    const GetPendingMutationsAnalyticsOptions& opts) {
  SpanScope span(*tracer_, opts.ParentSpan, "manager_analytics_get_pending_mutations",
                 "management");
  span.SetAttribute("db.operation", std::string("GET ") + kPendingMutationsPath);
  MgmtCall call;
  call.request.Service = hdcore::ServiceType::HdasService;
  call.request.Method = "GET";
  call.request.Path = kPendingMutationsPath;
  call.request.IsIdempotent = true;
  call.success = StatusIs(200);
  call.failure_text = "failed to get pending mutations";
  call.wrap_send_error = false;
  call.unique_id = false;
  call.success_close_log = BodyCloseLog::kParenthesised;
  AnalyticsPendingMutations out;
  base::Error err = RunMgmtCall(
      *mgmt_, span, withTimeout(opts), std::move(call), [&out](const std::string& body) {
        base::Result<json> doc = FirstJsonValue(body, "pending mutations");
        if (!doc.ok()) return doc.error();
        if (!doc->is_object()) {
          return base::New("failed to decode pending mutations response: not a JSON object");
        }
        for (const auto& [dataverse, counts] : doc->items()) {
          if (!counts.is_object()) {
            return base::New("failed to decode pending mutations response: not a JSON object");
          }
          auto& into = out[dataverse];
          for (const auto& [dataset, count] : counts.items()) {
            if (!count.is_number_integer()) {
              return base::New(
                  "failed to decode pending mutations response: a count is no integer");
            }
            into[dataset] = count.get<int64_t>();
          }
        }
        return base::Error();
      });
  if (err) return err;
  return out;
}

base::Error AnalyticsIndexManager::CreateDataverse(
    const std::string& dataverse, const CreateAnalyticsDataverseOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_create_dataverse",
                         [&](AnalyticsIndexProvider& p) {
                           if (base::Error err = CheckDataverse(dataverse)) return err;
                           return p.CreateDataverse(dataverse, MgmtOptionsOrZero(opts));
                         });
}

base::Error AnalyticsIndexManager::DropDataverse(const std::string& dataverse,
                                                 const DropAnalyticsDataverseOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_drop_dataverse",
                         [&](AnalyticsIndexProvider& p) {
                           return p.DropDataverse(dataverse, MgmtOptionsOrZero(opts));
                         });
}

base::Error AnalyticsIndexManager::CreateDataset(const std::string& dataset,
                                                 const std::string& bucket,
                                                 const CreateAnalyticsDatasetOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_create_dataset",
                         [&](AnalyticsIndexProvider& p) {
                           if (base::Error err = CheckDataset(dataset)) return err;
                           return p.CreateDataset(dataset, bucket, MgmtOptionsOrZero(opts));
                         });
}

base::Error AnalyticsIndexManager::DropDataset(const std::string& dataset,
                                               const DropAnalyticsDatasetOptions* opts) const {
  return ControlledError(
      controller_, "manager_analytics_drop_dataset",
      [&](AnalyticsIndexProvider& p) { return p.DropDataset(dataset, MgmtOptionsOrZero(opts)); });
}

base::Result<std::vector<AnalyticsDataset>> AnalyticsIndexManager::GetAllDatasets(
    const GetAllAnalyticsDatasetsOptions* opts) const {
  return ControlledValue<std::vector<AnalyticsDataset>>(
      controller_, "manager_analytics_get_all_datasets",
      [&](AnalyticsIndexProvider& p) { return p.GetAllDatasets(MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::CreateIndex(const std::string& dataset, const std::string& index,
                                               const AnalyticsIndexFields& fields,
                                               const CreateAnalyticsIndexOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_create_index",
                         [&](AnalyticsIndexProvider& p) {
                           if (base::Error err = CheckIndex(index, fields)) return err;
                           return p.CreateIndex(dataset, index, fields, MgmtOptionsOrZero(opts));
                         });
}

base::Error AnalyticsIndexManager::DropIndex(const std::string& dataset, const std::string& index,
                                             const DropAnalyticsIndexOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_drop_index",
                         [&](AnalyticsIndexProvider& p) {
                           return p.DropIndex(dataset, index, MgmtOptionsOrZero(opts));
                         });
}

base::Result<std::vector<AnalyticsIndex>> AnalyticsIndexManager::GetAllIndexes(
    const GetAllAnalyticsIndexesOptions* opts) const {
  return ControlledValue<std::vector<AnalyticsIndex>>(
      controller_, "manager_analytics_get_all_indexes",
      [&](AnalyticsIndexProvider& p) { return p.GetAllIndexes(MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::ConnectLink(const ConnectAnalyticsLinkOptions* opts) const {
  return ControlledError(
      controller_, "manager_analytics_connect_link",
      [&](AnalyticsIndexProvider& p) { return p.ConnectLink(MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::DisconnectLink(
    const DisconnectAnalyticsLinkOptions* opts) const {
  return ControlledError(
      controller_, "manager_analytics_disconnect_link",
      [&](AnalyticsIndexProvider& p) { return p.DisconnectLink(MgmtOptionsOrZero(opts)); });
}

base::Result<AnalyticsPendingMutations> AnalyticsIndexManager::GetPendingMutations(
    const GetPendingMutationsAnalyticsOptions* opts) const {
  return ControlledValue<AnalyticsPendingMutations>(
      controller_, "manager_analytics_get_pending_mutations",
      [&](AnalyticsIndexProvider& p) { return p.GetPendingMutations(MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::CreateLink(const AnalyticsLink& link,
                                              const CreateAnalyticsLinkOptions* opts) const {
  return ControlledError(
      controller_, "manager_analytics_create_link",
      [&](AnalyticsIndexProvider& p) { return p.CreateLink(link, MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::ReplaceLink(const AnalyticsLink& link,
                                               const ReplaceAnalyticsLinkOptions* opts) const {
  return ControlledError(
      controller_, "manager_analytics_replace_link",
      [&](AnalyticsIndexProvider& p) { return p.ReplaceLink(link, MgmtOptionsOrZero(opts)); });
}

base::Error AnalyticsIndexManager::DropLink(const std::string& link, const std::string& dataverse,
                                            const DropAnalyticsLinkOptions* opts) const {
  return ControlledError(controller_, "manager_analytics_drop_link",
                         [&](AnalyticsIndexProvider& p) {
                           return p.DropLink(link, dataverse, MgmtOptionsOrZero(opts));
                         });
}

base::Result<AnalyticsLinks> AnalyticsIndexManager::GetLinks(
    const GetAnalyticsLinksOptions* opts) const {
  return ControlledValue<AnalyticsLinks>(
      controller_, "manager_analytics_get_all_links",
      [&](AnalyticsIndexProvider& p) -> base::Result<AnalyticsLinks> {
        const GetAnalyticsLinksOptions& o = MgmtOptionsOrZero(opts);
        if (!o.Name.empty() && o.Dataverse.empty()) {
          return MakeInvalidArgumentsError("when name is set then dataverse must also be set");
        }
        return p.GetLinks(o);
      });
}

AnalyticsIndexManager Cluster::AnalyticsIndexes() const {
  return AnalyticsIndexManager(MgmtController<AnalyticsIndexProvider>(
      mgr_, mgr_->getMeter(), keyspace_,
      [mgr = mgr_] { return mgr->getAnalyticsIndexProvider(); }));
}

}  // namespace hdsdk
