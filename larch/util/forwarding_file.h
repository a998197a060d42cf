#pragma once

#include <memory>
#include <string>
#include <utility>

#include "util/file_system.h"

namespace larch {

// A file that passes every call to the file it wraps; wrappers derive from it
// and override only what they change.
class ForwardingFile : public File, public FileIdentitySource {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  Status Open(uint32_t mode) override { return inner_->Open(mode); }
  Status GetSize(uint64_t& size) override { return inner_->GetSize(size); }
  Status GetModificationTime(int64_t& seconds) override {
    return inner_->GetModificationTime(seconds);
  }
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    return inner_->Read(offset, length, buffer, bytesRead);
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    return inner_->Write(offset, data, length);
  }
  Status Sync() override { return inner_->Sync(); }
  Status Close() override { return inner_->Close(); }
  Status Remove(const RemoveAllFn& removeAll) override { return inner_->Remove(removeAll); }
  Status Copy(const std::string& destination) override { return inner_->Copy(destination); }
  Status Mmap(void*& address) override { return inner_->Mmap(address); }
  Status Munmap() override { return inner_->Munmap(); }
  void Advise(int hint) override { inner_->Advise(hint); }
  void ReadAhead(uint64_t offset, uint64_t length) override { inner_->ReadAhead(offset, length); }
  Status CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) override {
    return inner_->CachedSize(offset, length, bytes);
  }
  uint64_t GetAlignment() override { return inner_->GetAlignment(); }
  Status Preallocate(uint64_t size, bool keepSize) override {
    return inner_->Preallocate(size, keepSize);
  }
  Status Truncate(uint64_t size) override { return inner_->Truncate(size); }
  std::string Path() override { return inner_->Path(); }
  Status Lock() override { return inner_->Lock(); }
  std::pair<Status, bool> TryLock() override { return inner_->TryLock(); }
  Status Unlock() override { return inner_->Unlock(); }
  bool OffersIdentity() override { return IdentitySourceOf(*inner_) != nullptr; }
  Status GetIdentity(FileIdentity& identity) override {
    FileIdentitySource* source = IdentitySourceOf(*inner_);
    if (source == nullptr) return Status(Status::Invalid, "the wrapped file offers no identity");
    return source->GetIdentity(identity);
  }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

}  // namespace larch
