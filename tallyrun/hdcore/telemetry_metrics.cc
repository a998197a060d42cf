#include "hdcore/telemetry_metrics.h"

#include <fmt/format.h>

#include <array>

namespace hdcore {

// Named, not anonymous: TelemetryMetrics keeps these types in its members.
namespace telemetry {

using Millis = std::chrono::milliseconds;

struct CounterKey {
  std::string agent;
  ServiceType service;
  std::string node, altNode, nodeUUID, bucket;

  auto tie() const { return std::tie(agent, service, node, altNode, nodeUUID, bucket); }
  bool operator<(const CounterKey& o) const { return tie() < o.tie(); }
};

struct HistogramKey {
  std::string agent, node, altNode, nodeUUID, bucket;

  auto tie() const { return std::tie(agent, node, altNode, nodeUUID, bucket); }
  bool operator<(const HistogramKey& o) const { return tie() < o.tie(); }
};

class CounterMap {
 public:
  void Increment(const CounterKey& key) {
    std::atomic<uint64_t>* counter;
    {
      std::lock_guard<std::mutex> lock(mu_);
      counter = &counters_[key];  // std::map never moves its nodes
    }
    counter->fetch_add(1, std::memory_order_relaxed);
  }

  // Under the mutex: a late recorder may still add an entry to a map that
  // was swapped out.
  template <typename F>
  void ForEach(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : counters_) f(k, v.load(std::memory_order_relaxed));
  }

 private:
  std::mutex mu_;  // guards the lookup and creation of entries
  std::map<CounterKey, std::atomic<uint64_t>> counters_;
};

struct Bin {
  std::optional<Millis> lower, upper;
  std::atomic<uint64_t> count{0};
};

struct Histogram {
  explicit Histogram(const std::vector<Millis>& thresholds) : bins(thresholds.size() + 1) {
    for (size_t i = 0; i < bins.size(); ++i) {
      if (i > 0) bins[i].lower = thresholds[i - 1];
      if (i < thresholds.size()) bins[i].upper = thresholds[i];
    }
  }
  std::vector<Bin> bins;
  std::atomic<uint64_t> sumMicros{0};
};

class HistogramMap {
 public:
  HistogramMap(std::string name, std::vector<Millis> thresholds)
      : name_(std::move(name)), thresholds_(std::move(thresholds)) {}

  void Add(const HistogramKey& key, std::chrono::nanoseconds value) {
    Histogram* h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = histograms_.find(key);
      if (it == histograms_.end()) {
        it = histograms_.emplace(key, std::make_unique<Histogram>(thresholds_)).first;
      }
      h = it->second.get();
    }
    for (auto& bin : h->bins) {
      if ((!bin.lower || value >= *bin.lower) && (!bin.upper || value < *bin.upper)) {
        bin.count.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(value).count();
    h->sumMicros.fetch_add(micros > 0 ? static_cast<uint64_t>(micros) : 0,
                           std::memory_order_relaxed);
  }

  const std::string& name() const { return name_; }
  template <typename F>
  void ForEach(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, h] : histograms_) f(k, *h);
  }

 private:
  const std::string name_;
  const std::vector<Millis> thresholds_;
  std::mutex mu_;  // guards the lookup and creation of entries
  std::map<HistogramKey, std::unique_ptr<Histogram>> histograms_;
};

}  // namespace telemetry

namespace {

using telemetry::CounterKey;
using telemetry::CounterMap;
using telemetry::Histogram;
using telemetry::HistogramKey;
using telemetry::HistogramMap;
using telemetry::Millis;

std::vector<Millis> Ms(std::initializer_list<int64_t> values) {
  std::vector<Millis> out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

std::string_view ServiceName(ServiceType s) {
  switch (s) {
    case ServiceType::MemdService:
      return "kv";
    case ServiceType::MgmtService:
      return "management";
    case ServiceType::DQLService:
      return "query";
    case ServiceType::FtsService:
      return "search";
    case ServiceType::HdasService:
      return "analytics";
    case ServiceType::EventingService:
      return "eventing";
    default:
      return "";
  }
}

// A label value in the exposition format: backslash, double quote and line
// feed escaped, so that no value can end its label or line early.
std::string Escape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BaseLabels(const std::string& agent, const std::string& node,
                       const std::string& node_uuid) {
  return fmt::format("agent=\"{}\",node=\"{}\",node_uuid=\"{}\"", Escape(agent), Escape(node),
                     Escape(node_uuid));
}

}  // namespace

struct TelemetryMetrics::Counters {
  CounterMap all, timeout, canceled;
};

struct TelemetryMetrics::Histograms {
  HistogramMap kvRetrieval{"kv_retrieval", Ms({1, 10, 100, 500, 1000, 2500})};
  HistogramMap kvNonDurableMutation{"kv_mutation_nondurable", Ms({1, 10, 100, 500, 1000, 2500})};
  HistogramMap kvDurableMutation{"kv_mutation_durable", Ms({10, 100, 500, 1000, 2000, 10000})};
  HistogramMap query{"query", Ms({100, 1000, 10000, 30000, 75000})};
  HistogramMap search{"search", Ms({100, 1000, 10000, 30000, 75000})};
  HistogramMap analytics{"analytics", Ms({100, 1000, 10000, 30000, 75000})};
  HistogramMap eventing{"eventing", Ms({100, 1000, 10000, 30000, 75000})};
  HistogramMap management{"management", Ms({100, 1000, 10000, 30000, 75000})};

  HistogramMap* For(const TelemetryOperationAttributes& a) {
    switch (a.service) {
      case ServiceType::MemdService:
        if (!a.mutation) return &kvRetrieval;
        return a.durable ? &kvDurableMutation : &kvNonDurableMutation;
      case ServiceType::MgmtService:
        return &management;
      case ServiceType::DQLService:
        return &query;
      case ServiceType::FtsService:
        return &search;
      case ServiceType::HdasService:
        return &analytics;
      case ServiceType::EventingService:
        return &eventing;
      default:
        return nullptr;
    }
  }
};

bool TelemetryOperationAttributes::IsValid() const { return !ServiceName(service).empty(); }

TelemetryMetrics::TelemetryMetrics()
    : counters_(std::make_shared<Counters>()), histograms_(std::make_shared<Histograms>()) {}

TelemetryMetrics::~TelemetryMetrics() = default;

std::shared_ptr<TelemetryMetrics::Counters> TelemetryMetrics::counters() const {
  std::lock_guard<std::mutex> lock(slots_lock_);
  return counters_;
}

std::shared_ptr<TelemetryMetrics::Histograms> TelemetryMetrics::histograms() const {
  std::lock_guard<std::mutex> lock(slots_lock_);
  return histograms_;
}

void TelemetryMetrics::recordOperationCompletion(TelemetryOutcome outcome,
                                                 const TelemetryOperationAttributes& a) {
  if (!a.IsValid()) return;
  const CounterKey key{a.agent, a.service, a.node, a.altNode, a.nodeUUID, a.bucket};
  auto counters = this->counters();
  if (outcome == TelemetryOutcome::Canceled) counters->canceled.Increment(key);
  if (outcome == TelemetryOutcome::TimedOut) counters->timeout.Increment(key);
  counters->all.Increment(key);
  if (outcome == TelemetryOutcome::Success) recordDuration(a);
}

void TelemetryMetrics::recordOrphanedResponse(const TelemetryOperationAttributes& a) {
  if (a.IsValid()) recordDuration(a);
}

void TelemetryMetrics::recordDuration(const TelemetryOperationAttributes& a) {
  auto histograms = this->histograms();
  if (HistogramMap* map = histograms->For(a)) {
    map->Add(HistogramKey{a.agent, a.node, a.altNode, a.nodeUUID, a.bucket}, a.duration);
  }
}

std::string TelemetryMetrics::serialize() {
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::shared_ptr<Histograms> histograms = std::make_shared<Histograms>();
  {
    std::lock_guard<std::mutex> lock(slots_lock_);
    counters_.swap(counters);
    histograms_.swap(histograms);
  }

  std::vector<std::string> lines;
  const std::array<std::pair<CounterMap*, std::string_view>, 3> counter_maps{{
      {&counters->all, "total"},
      {&counters->timeout, "timedout"},
      {&counters->canceled, "canceled"},
  }};
  for (const auto& [map, name] : counter_maps) {
    map->ForEach([&](const CounterKey& k, uint64_t count) {
      std::string labels = BaseLabels(k.agent, k.node, k.nodeUUID);
      if (k.service == ServiceType::MemdService) {
        labels += fmt::format(",bucket=\"{}\"", Escape(k.bucket));
      }
      if (!k.altNode.empty()) labels += fmt::format(",alt_node=\"{}\"", Escape(k.altNode));
      lines.push_back(
          fmt::format("sdk_{}_r_{}{{{}}} {}", ServiceName(k.service), name, labels, count));
    });
  }

  for (HistogramMap* map :
       {&histograms->kvRetrieval, &histograms->kvDurableMutation, &histograms->kvNonDurableMutation,
        &histograms->query, &histograms->search, &histograms->analytics, &histograms->management,
        &histograms->eventing}) {
    map->ForEach([&](const HistogramKey& k, const Histogram& h) {
      std::string labels = BaseLabels(k.agent, k.node, k.nodeUUID);
      if (!k.bucket.empty()) labels += fmt::format(",bucket=\"{}\"", Escape(k.bucket));
      if (!k.altNode.empty()) labels += fmt::format(",alt_node=\"{}\"", Escape(k.altNode));
      uint64_t running = 0;
      for (const auto& bin : h.bins) {
        running += bin.count.load(std::memory_order_relaxed);
        const std::string le = bin.upper ? std::to_string(bin.upper->count()) : std::string("+Inf");
        lines.push_back(fmt::format("sdk_{}_duration_milliseconds_bucket{{le=\"{}\",{}}} {}",
                                    map->name(), le, labels, running));
      }
      lines.push_back(
          fmt::format("sdk_{}_duration_milliseconds_count{{{}}} {}", map->name(), labels, running));
      lines.push_back(fmt::format("sdk_{}_duration_milliseconds_sum{{{}}} {}", map->name(), labels,
                                  h.sumMicros.load(std::memory_order_relaxed) / 1000));
    });
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace hdcore
