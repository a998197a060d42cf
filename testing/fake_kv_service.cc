#include "testing/fake_kv_service.h"

#include <google/protobuf/util/time_util.h>
#include <snappy.h>

#include <nlohmann/json.hpp>

#include "halden/kv/v1/kv.pb.h"
#include "testing/gateway_replies.h"

namespace hd_testing {

namespace kv = halden::kv::v1;

namespace {

constexpr int kFailedPrecondition = 9;
constexpr int kAborted = 10;
constexpr int kInvalidArgument = 3;
constexpr int kUnimplemented = 12;

constexpr const char* kPrefix = "/halden.kv.v1.KvService/";

GatewayReply Missing(const std::string& type, const std::string& name) {
  return ResourceReply(kGrpcNotFound, type, name);
}

GatewayReply Exists(const std::string& type, const std::string& name) {
  return ResourceReply(kGrpcAlreadyExists, type, name);
}

GatewayReply Precondition(const std::string& type) {
  google::rpc::PreconditionFailure failure;
  failure.add_violations()->set_type(type);
  return FailReply(kFailedPrecondition, "precondition failed: " + type, &failure);
}

GatewayReply CasMismatch() {
  google::rpc::ErrorInfo info;
  info.set_reason("CAS_MISMATCH");
  return FailReply(kAborted, "cas mismatch", &info);
}

google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A dotted path ("a.b") into `doc`; null when it is not there.
nlohmann::json* Walk(nlohmann::json& doc, const std::string& path) {
  nlohmann::json* at = &doc;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return at;
}

// The parent object of a dotted path, created along the way when asked.
nlohmann::json* Parent(nlohmann::json& doc, const std::string& path, bool create,
                       std::string* leaf) {
  const size_t dot = path.rfind('.');
  *leaf = dot == std::string::npos ? path : path.substr(dot + 1);
  if (dot == std::string::npos) return doc.is_object() ? &doc : nullptr;
  nlohmann::json* at = &doc;
  size_t start = 0;
  const std::string head = path.substr(0, dot);
  while (start <= head.size()) {
    const size_t next = head.find('.', start);
    const std::string part =
        head.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (!at->is_object()) return nullptr;
    if (!at->contains(part)) {
      if (!create) return nullptr;
      (*at)[part] = nlohmann::json::object();
    }
    at = &(*at)[part];
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return at->is_object() ? at : nullptr;
}

}  // namespace

struct FakeKvService::State {
  mutable std::mutex mu;  // guards every field
  std::map<std::string, FakeDocument> docs;
  uint64_t next_cas = 1000;
  bool send_compressed = false;
  int replicas = 0;

  // The live document at `path`, dropping it once expired.
  FakeDocument* Live(const std::string& path) {
    auto it = docs.find(path);
    if (it == docs.end()) return nullptr;
    if (it->second.expiry && *it->second.expiry <= std::chrono::system_clock::now()) {
      docs.erase(it);
      return nullptr;
    }
    return &it->second;
  }
  static bool Locked(const FakeDocument& d) {
    return d.locked_until > std::chrono::steady_clock::now();
  }
  uint64_t NewCas() { return next_cas += 7; }
  void SetExpiry(FakeDocument& d, uint32_t secs) {
    if (secs == 0) {
      d.expiry.reset();
    } else {
      d.expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
    }
  }

  template <typename Resp>
  void FillRead(Resp& resp, const FakeDocument& d, bool may_compress) const {
    if (send_compressed && may_compress) {
      std::string packed;
      snappy::Compress(d.content.data(), d.content.size(), &packed);
      resp.set_content_compressed(packed);
    } else {
      resp.set_content_uncompressed(d.content);
    }
    resp.set_content_flags(d.flags);
    resp.set_cas(d.cas);
    if (d.expiry) *resp.mutable_expiry() = ToTimestamp(*d.expiry);
  }

  template <typename Resp>
  static void FillToken(Resp& resp, const std::string& bucket, uint64_t cas) {
    kv::MutationToken* t = resp.mutable_mutation_token();
    t->set_bucket_name(bucket);
    t->set_vbucket_id(7);
    t->set_vbucket_uuid(0xabcdef);
    t->set_seq_no(cas);
  }
};

std::string FakeKvService::Path(const std::string& bucket, const std::string& scope,
                                const std::string& collection, const std::string& key) {
  return bucket + "/" + scope + "/" + collection + "/" + key;
}

namespace {

template <typename Req>
std::string PathOf(const Req& req) {
  return FakeKvService::Path(req.bucket_name(), req.scope_name(), req.collection_name(), req.key());
}

template <typename Req>
bool Parse(const GatewayCall& call, Req* req) {
  return req->ParseFromString(call.request);
}

template <typename Req>
std::string ContentOf(const Req& req) {
  if (req.content_case() == Req::kContentCompressed) {
    std::string out;
    snappy::Uncompress(req.content_compressed().data(), req.content_compressed().size(), &out);
    return out;
  }
  return req.content_uncompressed();
}

}  // namespace

FakeKvService::FakeKvService(FakeGateway& gateway) : state_(std::make_shared<State>()) {
  auto on = [&gateway, st = state_](const std::string& method, auto fn) {
    gateway.SetHandler(kPrefix + method, [st, fn](const GatewayCall& call) {
      std::lock_guard<std::mutex> lock(st->mu);
      return fn(*st, call);
    });
  };

  on("Get", [](State& st, const GatewayCall& call) {
    kv::GetRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    kv::GetResponse resp;
    st.FillRead(resp, *d, req.has_compression());
    return OkReply(resp);
  });
  on("GetAndTouch", [](State& st, const GatewayCall& call) {
    kv::GetAndTouchRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    st.SetExpiry(*d, req.expiry_secs());
    d->cas = st.NewCas();
    kv::GetAndTouchResponse resp;
    st.FillRead(resp, *d, req.has_compression());
    return OkReply(resp);
  });
  on("GetAndLock", [](State& st, const GatewayCall& call) {
    kv::GetAndLockRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    if (State::Locked(*d)) return Precondition("LOCKED");
    d->locked_until = std::chrono::steady_clock::now() +
                      std::chrono::seconds(req.lock_time() == 0 ? 15 : req.lock_time());
    d->cas = st.NewCas();
    kv::GetAndLockResponse resp;
    st.FillRead(resp, *d, req.has_compression());
    return OkReply(resp);
  });
  on("Unlock", [](State& st, const GatewayCall& call) {
    kv::UnlockRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    if (!State::Locked(*d)) return Precondition("NOT_LOCKED");
    if (req.cas() != d->cas) return CasMismatch();
    d->locked_until = {};
    return OkReply(kv::UnlockResponse());
  });
  on("Touch", [](State& st, const GatewayCall& call) {
    kv::TouchRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    st.SetExpiry(*d, req.expiry_secs());
    d->cas = st.NewCas();
    kv::TouchResponse resp;
    resp.set_cas(d->cas);
    State::FillToken(resp, req.bucket_name(), d->cas);
    return OkReply(resp);
  });
  on("Exists", [](State& st, const GatewayCall& call) {
    kv::ExistsRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    kv::ExistsResponse resp;
    resp.set_result(d != nullptr);
    if (d != nullptr) resp.set_cas(d->cas);
    return OkReply(resp);
  });

  // Stores for insert, upsert and replace: `must` is 1 (must exist), -1 (must
  // not) or 0.
  auto store = [](State& st, const auto& req, int must, std::optional<uint64_t> cas,
                  auto resp) -> GatewayReply {
    const std::string path = PathOf(req);
    FakeDocument* d = st.Live(path);
    if (must < 0 && d != nullptr) return Exists("document", req.key());
    if (must > 0 && d == nullptr) return Missing("document", req.key());
    if (d != nullptr && State::Locked(*d) && (!cas || *cas != d->cas)) {
      return Precondition("LOCKED");
    }
    if (d != nullptr && cas && *cas != d->cas) return CasMismatch();
    FakeDocument next;
    if (d != nullptr) next.expiry = d->expiry;
    next.content = ContentOf(req);
    next.flags = req.content_flags();
    next.cas = st.NewCas();
    const bool keep_expiry = req.expiry_case() == std::decay_t<decltype(req)>::EXPIRY_NOT_SET;
    if (!keep_expiry) st.SetExpiry(next, req.expiry_secs());
    st.docs[path] = next;
    resp.set_cas(next.cas);
    State::FillToken(resp, req.bucket_name(), next.cas);
    return OkReply(resp);
  };
  on("Insert", [store](State& st, const GatewayCall& call) {
    kv::InsertRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return store(st, req, -1, std::nullopt, kv::InsertResponse());
  });
  on("Upsert", [store](State& st, const GatewayCall& call) {
    kv::UpsertRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return store(st, req, 0, std::nullopt, kv::UpsertResponse());
  });
  on("Replace", [store](State& st, const GatewayCall& call) {
    kv::ReplaceRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return store(st, req, 1, req.has_cas() ? std::optional<uint64_t>(req.cas()) : std::nullopt,
                 kv::ReplaceResponse());
  });
  on("Remove", [](State& st, const GatewayCall& call) {
    kv::RemoveRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    if (State::Locked(*d) && (!req.has_cas() || req.cas() != d->cas)) {
      return Precondition("LOCKED");
    }
    if (req.has_cas() && req.cas() != d->cas) return CasMismatch();
    st.docs.erase(PathOf(req));
    kv::RemoveResponse resp;
    resp.set_cas(st.NewCas());
    State::FillToken(resp, req.bucket_name(), resp.cas());
    return OkReply(resp);
  });

  auto adjoin = [](State& st, const auto& req, bool append, auto resp) -> GatewayReply {
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    if (State::Locked(*d)) return Precondition("LOCKED");
    if (req.has_cas() && req.cas() != d->cas) return CasMismatch();
    d->content = append ? d->content + req.content() : req.content() + d->content;
    d->cas = st.NewCas();
    resp.set_cas(d->cas);
    State::FillToken(resp, req.bucket_name(), d->cas);
    return OkReply(resp);
  };
  on("Append", [adjoin](State& st, const GatewayCall& call) {
    kv::AppendRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return adjoin(st, req, true, kv::AppendResponse());
  });
  on("Prepend", [adjoin](State& st, const GatewayCall& call) {
    kv::PrependRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return adjoin(st, req, false, kv::PrependResponse());
  });

  auto counter = [](State& st, const auto& req, bool up, auto resp) -> GatewayReply {
    const std::string path = PathOf(req);
    FakeDocument* d = st.Live(path);
    uint64_t value = 0;
    if (d == nullptr) {
      // A missing counter starts at the initial value.
      if (!req.has_initial() || req.initial() < 0) return Missing("document", req.key());
      value = static_cast<uint64_t>(req.initial());
      FakeDocument created;
      st.docs[path] = created;
      d = &st.docs[path];
      if (req.expiry_secs() != 0) st.SetExpiry(*d, req.expiry_secs());
    } else {
      if (State::Locked(*d)) return Precondition("LOCKED");
      try {
        size_t used = 0;
        value = std::stoull(d->content, &used);
        if (used != d->content.size()) return Precondition("DOC_NOT_JSON");
      } catch (const std::exception&) {
        return Precondition("DOC_NOT_JSON");
      }
      value = up ? value + req.delta() : (req.delta() > value ? 0 : value - req.delta());
    }
    d->content = std::to_string(value);
    d->cas = st.NewCas();
    resp.set_cas(d->cas);
    resp.set_content(static_cast<int64_t>(value));
    State::FillToken(resp, req.bucket_name(), d->cas);
    return OkReply(resp);
  };
  on("Increment", [counter](State& st, const GatewayCall& call) {
    kv::IncrementRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return counter(st, req, true, kv::IncrementResponse());
  });
  on("Decrement", [counter](State& st, const GatewayCall& call) {
    kv::DecrementRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    return counter(st, req, false, kv::DecrementResponse());
  });

  on("LookupIn", [](State& st, const GatewayCall& call) {
    kv::LookupInRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    nlohmann::json doc = nlohmann::json::parse(d->content, nullptr, false);
    if (doc.is_discarded()) return Precondition("DOC_NOT_JSON");
    kv::LookupInResponse resp;
    resp.set_cas(d->cas);
    for (const auto& spec : req.specs()) {
      kv::LookupInResponse::Spec* out = resp.add_specs();
      const nlohmann::json* at = spec.path().empty() ? &doc : Walk(doc, spec.path());
      switch (spec.operation()) {
        case kv::LookupInRequest::Spec::OPERATION_EXISTS:
          out->set_content(at != nullptr ? "true" : "false");
          continue;
        case kv::LookupInRequest::Spec::OPERATION_COUNT:
          if (at != nullptr) out->set_content(std::to_string(at->size()));
          break;
        default:
          if (at != nullptr) out->set_content(at->dump());
      }
      if (at == nullptr) {
        google::rpc::ResourceInfo info;
        info.set_resource_type("path");
        info.set_resource_name(spec.path());
        google::rpc::Status* status = out->mutable_status();
        status->set_code(kGrpcNotFound);
        status->set_message("path not found");
        status->add_details()->PackFrom(info);
      }
    }
    return OkReply(resp);
  });

  on("MutateIn", [](State& st, const GatewayCall& call) {
    kv::MutateInRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    const std::string path = PathOf(req);
    FakeDocument* d = st.Live(path);
    const auto semantic = req.store_semantic();
    if (d == nullptr && semantic == kv::MutateInRequest::STORE_SEMANTIC_REPLACE) {
      return Missing("document", req.key());
    }
    if (d != nullptr && semantic == kv::MutateInRequest::STORE_SEMANTIC_INSERT) {
      return Exists("document", req.key());
    }
    if (d != nullptr && State::Locked(*d) && (!req.has_cas() || req.cas() != d->cas)) {
      return Precondition("LOCKED");
    }
    if (d != nullptr && req.has_cas() && req.cas() != d->cas) return CasMismatch();
    nlohmann::json doc = nlohmann::json::object();
    if (d != nullptr) {
      doc = nlohmann::json::parse(d->content, nullptr, false);
      if (doc.is_discarded()) return Precondition("DOC_NOT_JSON");
    }
    kv::MutateInResponse resp;
    for (const auto& spec : req.specs()) {
      using Op = kv::MutateInRequest::Spec;
      std::string leaf;
      const bool create = spec.flags().create_path();
      nlohmann::json* parent = Parent(doc, spec.path(), create, &leaf);
      if (parent == nullptr) return Missing("path", spec.path());
      const nlohmann::json value = nlohmann::json::parse(spec.content(), nullptr, false);
      kv::MutateInResponse::Spec* out = resp.add_specs();
      switch (spec.operation()) {
        case Op::OPERATION_INSERT:
          if (parent->contains(leaf)) return Exists("path", spec.path());
          (*parent)[leaf] = value;
          break;
        case Op::OPERATION_UPSERT:
          (*parent)[leaf] = value;
          break;
        case Op::OPERATION_REPLACE:
          if (!parent->contains(leaf)) return Missing("path", spec.path());
          (*parent)[leaf] = value;
          break;
        case Op::OPERATION_REMOVE:
          if (!parent->contains(leaf)) return Missing("path", spec.path());
          parent->erase(leaf);
          break;
        case Op::OPERATION_ARRAY_APPEND: {
          if (!parent->contains(leaf)) {
            if (!create) return Missing("path", spec.path());
            (*parent)[leaf] = nlohmann::json::array();
          }
          nlohmann::json& array = (*parent)[leaf];
          if (!array.is_array()) return Precondition("PATH_MISMATCH");
          array.push_back(value);
          break;
        }
        case Op::OPERATION_COUNTER: {
          nlohmann::json& n = (*parent)[leaf];
          if (n.is_null()) n = 0;
          if (!n.is_number_integer() || !value.is_number_integer()) {
            return Precondition("PATH_MISMATCH");
          }
          n = n.get<int64_t>() + value.get<int64_t>();
          out->set_content(n.dump());
          break;
        }
        default:
          return FailReply(kUnimplemented, "operation not served by the fake", nullptr);
      }
    }
    FakeDocument next = d != nullptr ? *d : FakeDocument{};
    next.content = doc.dump();
    next.flags = d != nullptr ? d->flags : 0x02000000;
    next.cas = st.NewCas();
    next.locked_until = {};
    if (req.expiry_case() == kv::MutateInRequest::kExpirySecs)
      st.SetExpiry(next, req.expiry_secs());
    st.docs[path] = next;
    resp.set_cas(next.cas);
    State::FillToken(resp, req.bucket_name(), next.cas);
    return OkReply(resp);
  });

  on("GetAllReplicas", [](State& st, const GatewayCall& call) {
    kv::GetAllReplicasRequest req;
    if (!Parse(call, &req)) return FailReply(kInvalidArgument, "bad request", nullptr);
    FakeDocument* d = st.Live(PathOf(req));
    if (d == nullptr) return Missing("document", req.key());
    GatewayReply r;
    for (int i = 0; i <= st.replicas; i++) {
      kv::GetAllReplicasResponse msg;
      msg.set_is_replica(i > 0);
      msg.set_content(d->content);
      msg.set_content_flags(d->flags);
      msg.set_cas(d->cas);
      r.messages.push_back(msg.SerializeAsString());
    }
    return r;
  });
}

void FakeKvService::Put(const std::string& path, FakeDocument doc) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (doc.cas == 0) doc.cas = state_->NewCas();
  state_->docs[path] = std::move(doc);
}

std::optional<FakeDocument> FakeKvService::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  FakeDocument* d = state_->Live(path);
  if (d == nullptr) return std::nullopt;
  return *d;
}

void FakeKvService::SetSendCompressed(bool on) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->send_compressed = on;
}

void FakeKvService::SetReplicaCount(int n) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->replicas = n;
}

}  // namespace hd_testing
