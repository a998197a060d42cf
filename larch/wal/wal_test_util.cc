#include "wal/wal_test_util.h"

#include <new>

#include "util/basic_file.h"
#include "util/default_file_system.h"
#include "util/directory.h"

namespace larch {

namespace {

bool Hit(std::atomic<int>& counter, int at, bool sticky) {
  const int n = ++counter;
  return at > 0 && (sticky ? n >= at : n == at);
}

class FaultFile : public BasicFile {
 public:
  FaultFile(const std::string& path, std::shared_ptr<FaultPlan> plan)
      : BasicFile(path), plan_(std::move(plan)) {}
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    if (plan_->requireAligned && (offset % 4096 != 0 || length % 4096 != 0)) {
      return Status(Status::Invalid, "unaligned write");
    }
    if (Hit(plan_->writes, plan_->failWriteAt, plan_->sticky)) {
      if (plan_->throwBadAlloc) throw std::bad_alloc();
      return Status(Status::IOError, "injected write failure");
    }
    return BasicFile::Write(offset, data, length);
  }
  Status Sync() override {
    if (Hit(plan_->syncs, plan_->failSyncAt, plan_->sticky)) {
      if (plan_->throwBadAlloc) throw std::bad_alloc();
      return Status(Status::IOError, "injected sync failure");
    }
    return BasicFile::Sync();
  }
  Status Truncate(uint64_t size) override {
    if (Hit(plan_->truncates, plan_->failTruncateAt, plan_->sticky)) {
      return Status(Status::IOError, "injected truncate failure");
    }
    return BasicFile::Truncate(size);
  }

 private:
  std::shared_ptr<FaultPlan> plan_;
};

class FaultDirectory : public Directory {
 public:
  FaultDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  Status Open(DirectoryMode mode) override { return inner_->Open(mode); }
  Status Sync() override {
    if (Hit(plan_->dirSyncs, plan_->failDirSyncAt, plan_->sticky)) {
      return Status(Status::IOError, "injected directory sync failure");
    }
    return inner_->Sync();
  }

 private:
  std::unique_ptr<Directory> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

FileSystem FaultInjectingFileSystem(std::shared_ptr<FaultPlan> plan) {
  FileSystem fs = DefaultFileSystem();
  fs.fileConstructor = [plan](const std::string& path) -> std::unique_ptr<File> {
    return std::make_unique<FaultFile>(path, plan);
  };
  auto dirs = fs.directoryConstructor;
  fs.directoryConstructor = [plan, dirs](const std::string& path) -> std::unique_ptr<Directory> {
    return std::make_unique<FaultDirectory>(dirs(path), plan);
  };
  return fs;
}

TestKeys::TestKeys() : known(std::make_shared<std::vector<hd::crypto::DataEncryptionKey>>()) {
  auto keys = known;
  mgr = std::make_unique<EncryptionManager>(
      [keys](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
        if (id.empty()) return hd::crypto::DataEncryptionKey();
        for (const auto& k : *keys) {
          if (k.getId() == id) return k;
        }
        return std::nullopt;
      });
}

std::string TestKeys::Rotate() {
  auto key = hd::crypto::DataEncryptionKey::generate(hd::crypto::Cipher::AES_256_GCM);
  known->push_back(*key);
  mgr->SetCurrentKey(*key);
  return std::string(key->getId());
}

WALConfig TestWALConfig(const std::string& dir, EncryptionManager* mgr) {
  WALConfig cfg;
  cfg.Path = dir + "/wal";
  cfg.WALSegmentSize = 64ull << 20;
  cfg.FileSystem = DefaultFileSystem();
  cfg.EncryptionMgr = mgr;
  cfg.LogLevel = "critical";
  return cfg;
}

Status CommitInserts(WAL& wal, uint16_t vbucket, int records, size_t valueSize, char fill) {
  const char header[3] = {static_cast<char>(vbucket & 0xFF), static_cast<char>(vbucket >> 8), 0};
  Status s = wal.BeginTxn(Slice(header, 3));
  if (!s.ok()) return s;
  const std::string value(valueSize, fill);
  for (int i = 0; i < records; ++i) {
    const std::string key = "key" + std::to_string(i);
    WALOffset at;
    s = wal.AddRecord(kInsert, {Slice(key), Slice("meta"), Slice(value)}, at);
    if (!s.ok()) {
      wal.AbortTxn();
      return s;
    }
  }
  return wal.EndTxn(Slice());
}

}  // namespace larch
