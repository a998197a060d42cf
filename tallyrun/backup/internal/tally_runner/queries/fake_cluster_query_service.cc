#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"

#include "backup/internal/tally_runner/queries/fake_query_service.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace queries {
namespace {

using nlohmann::json;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

base::Result<std::unique_ptr<QueryRows>> HttpQueryService::Query(std::string_view statement,
                                                                 const QueryOptions& options) {
  json body = {{"statement", statement}, {"metrics", false}, {"client_context_id", "report-test"}};
  if (!options.Adhoc) return base::New("this test service runs ad hoc statements only");
  const std::string payload = body.dump();
  const std::string url = fmt::format("http://127.0.0.1:{}/query/service", port_);
  const std::string auth = user_ + ":" + password_;

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::New("curl_easy_init failed");
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_USERPWD, auth.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
  const CURLcode rc = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return base::Errorf("query request failed: {}", curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);

  const json doc = json::parse(response, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Errorf("query service answered {} with no JSON document", status);
  }
  if (status != 200) return base::Errorf("query service answered {}: {}", status, response);
  std::vector<std::string> rows;
  for (const json& row : doc.value("results", json::array())) rows.push_back(row.dump());
  json meta = doc;
  meta.erase("results");
  base::Error err;
  if (doc.value("status", "") != "success") err = base::Errorf("query failed: {}", meta.dump());
  return std::unique_ptr<QueryRows>(
      std::make_unique<CannedRows>(std::move(rows), std::move(err), meta.dump()));
}

namespace {

struct Statement {
  const char* sql_id;
  const char* text;
  int64_t executions;      // per snapshot
  int64_t avg_elapsed_us;  // per execution
  bool first_period;
  bool second_period;
};

// One snapshot document: the positions of "sts" that the report reads, from
// an execution count and an average elapsed time (slower in the second
// period, to give the comparison something to show).
json Snapshot(const Statement& s, const std::string& time, int64_t from_ms, int period, int n) {
  const int64_t cnt = s.executions + n;
  const int64_t el = cnt * s.avg_elapsed_us * 1000 * (period == 2 ? 3 : 2) / 2;
  std::vector<int64_t> sts(49, 0);
  const auto triple = [&](int at, int64_t total, int64_t min, int64_t max) {
    sts[at] = total;
    sts[at + 1] = min;
    sts[at + 2] = max;
  };
  triple(0, el, el / cnt / 2, el / cnt * 2);
  triple(3, el / 3, el / cnt / 6, el / cnt / 2);
  triple(6, cnt * 2500000, 1000000, 4000000);
  triple(9, cnt * 12, 1, 40);
  sts[12] = cnt * 2048;
  sts[15] = period == 2 && n == 0 ? 2 : 0;
  triple(18, el * 9 / 10, el / cnt / 3, el / cnt * 2);
  triple(21, el / 5, el / cnt / 10, el / cnt / 2);
  triple(24, el / 8, el / cnt / 20, el / cnt / 4);
  triple(27, el / 7, el / cnt / 20, el / cnt / 4);
  triple(30, cnt * 150, 10, 400);
  triple(33, cnt * 90, 5, 300);
  triple(39, cnt * 11, 1, 35);
  triple(42, cnt * 6, 2, 20);
  sts[45] = cnt / 2;
  sts[48] = cnt / 3;
  return {{"id", "awrs::" + time + "::" + s.sql_id},
          {"from", from_ms},
          {"to", from_ms + 30 * 60 * 1000},
          {"cnt", cnt},
          {"sqlID", s.sql_id},
          {"txt", s.text},
          {"sts", sts}};
}

}  // namespace

std::string AwrClusterConfig() {
  const Statement statements[] = {
      {"8f14e45fceea167a",
       "SELECT h.name FROM `travel`.inventory.hotel h WHERE h.price < 100 && "
       "h.city = \"Nice\"",
       40, 1800, true, true},
      {"c9f0f895fb98ab91", "SELECT COUNT(*) FROM orders WHERE status = 'open'", 120, 650, true,
       true},
      {"45c48cce2e2d7fbd", "UPDATE users SET seen = NOW_STR() WHERE id = $1", 15, 4200, true,
       false},
      {"d3d9446802a44259", "SELECT a.name FROM airlines a ORDER BY a.name", 8, 9100, false, true},
  };
  json docs = json::array();
  // 2024-03-01T09:00:00Z and a day later, in milliseconds.
  const int64_t day1 = 1709283600000;
  const int64_t day = 24 * 3600 * 1000;
  for (const Statement& s : statements) {
    for (int n = 0; n < 2; ++n) {
      const int64_t offset = (30 + 40 * n) * 60 * 1000;
      if (s.first_period) {
        docs.push_back(Snapshot(s, n == 0 ? "2024-03-01T09:30:00Z" : "2024-03-01T10:10:00Z",
                                day1 + offset, 1, n));
      }
      if (s.second_period) {
        docs.push_back(Snapshot(s, n == 0 ? "2024-03-02T09:30:00Z" : "2024-03-02T10:10:00Z",
                                day1 + day + offset, 2, n));
      }
    }
  }
  const json config = {
      {"clusterName", "fake-cluster"},
      {"users", {{"Administrator", {{"password", "password"}}}}},
      {"awr", {{"keyspace", "awr.stats.snapshots"}, {"docs", docs}}},
  };
  return config.dump();
}

}  // namespace queries
