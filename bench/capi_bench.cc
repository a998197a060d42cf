// Documents written and read in batches of 100 through the C interface
// (TKV_Write, TKV_Get) and through the object API (WriteDocs, GetDocs), both
// over liblarch_shared.so, in one run; each side runs twice, first and
// second in turn, and its faster run counts. Then the C-written directory is
// walked in seqno order through data recovery (TDRItr_) and through the
// object API's SeqIterator.
//
//   capi_bench [documents] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "capi/larch_capi.h"
#include "db/larch.h"
#include "db/larch_config.h"

namespace {

constexpr int kBatch = 100;
constexpr size_t kMetaLen = 24;

struct Docs {
  explicit Docs(uint64_t n) : keys(n), values(n), metas(n) {
    for (uint64_t i = 0; i < n; ++i) {
      char key[32];
      std::snprintf(key, sizeof(key), "doc-%010llu", static_cast<unsigned long long>(i));
      keys[i] = key;
      values[i] = std::string(100, static_cast<char>('a' + i % 26));
      // The data service's version-0 metadata record with bySeqno i + 1.
      std::string meta(kMetaLen, '\0');
      for (int b = 0; b < 6; ++b) meta[1 + b] = static_cast<char>(((i + 1) >> (8 * b)) & 0xff);
      meta[21] = 1;
      metas[i] = meta;
    }
  }
  std::vector<std::string> keys, values, metas;
};

uint64_t SeqnoOf(const larch::Slice& meta) {
  uint64_t seqno = 0;
  for (int b = 5; b >= 0; --b) seqno = (seqno << 8) | static_cast<uint8_t>(meta.data()[1 + b]);
  return seqno;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Fail(const char* what, int code) {
  std::fprintf(stderr, "capi_bench: %s failed with code %d\n", what, code);
  std::exit(1);
}

// One engine through each interface; `first` docs of `d` at a time.
struct CSide {
  explicit CSide(const std::string& dir) {
    kvs = NewLarchKVStore(dir.c_str(), nullptr);
    if (kvs == nullptr) Fail("NewLarchKVStore", -1);
    Check(TKV_Open(kvs), "TKV_Open");
    Check(TKV_CreateKVStore(kvs, 0, 1), "TKV_CreateKVStore");
  }
  ~CSide() { DestroyLarchKVStore(kvs); }
  static void Check(CStatus s, const char* what) {
    if (s.code > 1) Fail(what, s.code);
    TKV_Free(const_cast<char*>(s.msg), s.len);
  }
  void Write(Docs& d, uint64_t n) {
    CRecord recs[kBatch];
    for (uint64_t base = 0; base < n; base += kBatch) {
      for (int i = 0; i < kBatch; ++i) {
        const uint64_t j = base + i;
        recs[i] = CRecord{TKV_OP_SET,         0,
                          d.keys[j].data(),   d.keys[j].size(),
                          d.values[j].data(), d.values[j].size(),
                          d.metas[j].data(),  kMetaLen};
      }
      Check(TKV_Write(kvs, 0, 1, recs, kBatch), "TKV_Write");
    }
  }
  void Read(Docs& d, uint64_t n) {
    CRecord recs[kBatch];
    static char values[kBatch][128];
    for (uint64_t base = 0; base < n; base += kBatch) {
      for (int i = 0; i < kBatch; ++i) {
        const uint64_t j = base + i;
        recs[i] = CRecord{0, 0, d.keys[j].data(), d.keys[j].size(), values[i], 0, nullptr, 0};
      }
      Check(TKV_Get(kvs, 0, nullptr, recs, kBatch), "TKV_Get");
      if (recs[kBatch - 1].valueLen != 100) Fail("TKV_Get value", -1);
    }
  }
  LarchKVStore* kvs;
};

struct ObjectSide {
  explicit ObjectSide(const std::string& dir) {
    larch::Larch::Config cfg;
    cfg.Path = dir;
    cfg.LogLevel = "info";
    cfg.GetSeqnoFromMeta = SeqnoOf;
    db = std::make_unique<larch::Larch>(cfg);
    if (!db->Open().ok()) Fail("Open", -1);
    if (!db->CreateKVStore(0, 1).ok()) Fail("CreateKVStore", -1);
  }
  void Write(Docs& d, uint64_t n) {
    std::vector<larch::Larch::WriteOperation> ops(kBatch);
    for (uint64_t base = 0; base < n; base += kBatch) {
      for (int i = 0; i < kBatch; ++i) {
        const uint64_t j = base + i;
        ops[i].type = larch::Larch::WriteOperation::Upsert;
        ops[i].key = larch::Slice(d.keys[j]);
        ops[i].meta = larch::Slice(d.metas[j]);
        ops[i].value = larch::Slice(d.values[j]);
      }
      larch::Status s = db->WriteDocs(0, ops, 1);
      if (!s.ok()) Fail("WriteDocs", s.code());
    }
  }
  void Read(Docs& d, uint64_t n) {
    static char values[kBatch][128];
    for (uint64_t base = 0; base < n; base += kBatch) {
      larch::OperationsList<larch::Larch::GetOperation> ops;
      for (int i = 0; i < kBatch; ++i) {
        ops.Add({larch::Slice(d.keys[base + i]), static_cast<uint64_t>(i)});
      }
      uint64_t last = 0;
      larch::Status s =
          db->GetDocs(0, ops,
                      [&](const larch::Status& st, const larch::Larch::GetOperation& op,
                          const larch::Slice&, const larch::Slice& value) {
                        if (st.code() != larch::Status::OK) return;
                        std::memcpy(values[op.userData], value.data(), value.size());
                        last = value.size();
                      });
      if (!s.ok() || last != 100) Fail("GetDocs", s.code());
    }
  }
  std::unique_ptr<larch::Larch> db;
};

// Walks store 0 of `dir` in seqno order; the number of documents seen.
uint64_t WalkC(const std::string& dir) {
  DataRecovery* dr = NewLarchDBRecovery(dir.c_str(), true);
  if (TDR_HasError(dr)) Fail("NewLarchDBRecovery", -1);
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, 0);
  uint64_t seen = 0;
  SizedBuf key, meta, value;
  uint64_t seqno = 0;
  for (TDRItr_SeekFirst(it); !TDRItr_EOF(it); TDRItr_Next(it)) {
    if (TDRItr_GetRecord(it, &key, &meta, &value, &seqno) == 0) ++seen;
  }
  TDR_DestroyKVStoreIterator(it);
  DestroyLarchDBRecovery(dr);
  return seen;
}

uint64_t WalkObject(const std::string& dir) {
  larch::Larch::Config cfg;
  cfg.Path = dir;
  cfg.ReadOnly = true;
  cfg.NumFlushers = 0;
  cfg.NumCompactors = 0;
  cfg.LogLevel = "warning";
  cfg.EnableBlockCache = false;
  cfg.GetSeqnoFromMeta = SeqnoOf;
  larch::Larch db(cfg);
  if (!db.Open().ok()) Fail("read-only Open", -1);
  std::unique_ptr<larch::Larch::SeqIterator> it = db.NewSeqIterator(0);
  uint64_t seen = 0;
  larch::Slice key, meta, value;
  uint64_t seqno = 0;
  for (it->Seek(0, UINT64_MAX); it->Valid(); it->Next()) {
    it->GetRecord(key, meta, value, seqno);
    if (!key.empty()) ++seen;
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  n -= n % kBatch;
  const std::string root = argc > 2 ? argv[2] : FreshBenchDir("capi_bench");
  InitLarchExecutionEnv();
  Docs docs(n);
  double cWrite = 1e30, oWrite = 1e30, cRead = 1e30, oRead = 1e30;
  // The order alternates so that neither side always meets a warmer disk.
  for (int round = 0; round < 2; ++round) {
    const std::string tag = std::to_string(round);
    auto runC = [&] {
      CSide c(root + "/c" + tag);
      auto t = std::chrono::steady_clock::now();
      c.Write(docs, n);
      cWrite = std::min(cWrite, Seconds(t));
      t = std::chrono::steady_clock::now();
      c.Read(docs, n);
      cRead = std::min(cRead, Seconds(t));
    };
    auto runObject = [&] {
      ObjectSide o(root + "/o" + tag);
      auto t = std::chrono::steady_clock::now();
      o.Write(docs, n);
      oWrite = std::min(oWrite, Seconds(t));
      t = std::chrono::steady_clock::now();
      o.Read(docs, n);
      oRead = std::min(oRead, Seconds(t));
    };
    if (round == 0) {
      runC();
      runObject();
    } else {
      runObject();
      runC();
    }
  }
  // Seqno walks of the C-written directory: TDRItr_ against SeqIterator.
  double cWalk = 1e30, oWalk = 1e30;
  for (int round = 0; round < 2; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool c = (side == 0) == (round == 0);
      auto t = std::chrono::steady_clock::now();
      const uint64_t seen = c ? WalkC(root + "/c0") : WalkObject(root + "/c0");
      if (seen != n) Fail("walk count", static_cast<int>(seen));
      (c ? cWalk : oWalk) = std::min(c ? cWalk : oWalk, Seconds(t));
    }
  }
  std::filesystem::remove_all(root);
  const auto rate = [&](double s) { return static_cast<double>(n) / s; };
  std::printf("documents %llu, batches of %d\n", static_cast<unsigned long long>(n), kBatch);
  std::printf("write: C %.0f docs/s, object %.0f docs/s, C/object %.3f\n", rate(cWrite),
              rate(oWrite), oWrite / cWrite);
  std::printf("read:  C %.0f docs/s, object %.0f docs/s, C/object %.3f\n", rate(cRead), rate(oRead),
              oRead / cRead);
  std::printf("walk:  C %.0f docs/s, object %.0f docs/s, C/object %.3f\n", rate(cWalk), rate(oWalk),
              oWalk / cWalk);
  const bool met = oWrite / cWrite >= 0.95 && oRead / cRead >= 0.95;
  std::printf("target (C writes and reads at least 0.95 of object): %s\n", met ? "met" : "NOT met");
  std::printf("target (C walk at least 0.90 of object): %s\n",
              oWalk / cWalk >= 0.90 ? "met" : "NOT met");
  return 0;
}
