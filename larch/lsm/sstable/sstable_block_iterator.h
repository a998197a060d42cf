#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lsm/sstable/block_format.h"
#include "util/buffer.h"
#include "util/buffered_file.h"
#include "util/compression.h"
#include "util/file_system.h"
#include "util/status.h"

namespace larch {

class DerivedEncryptionKey;
class EncryptionManager;

// A damaged region of a table file.
struct BlockError {
  uint64_t errorOffset = 0;
  uint32_t errorSize = 0;
  uint32_t errorBlockIndex = 0;
  uint8_t errorBlockType = 7;
  std::string errorMessage;
  std::string errorDump;
};

// Walks a table file block by block from its first byte, without footer or
// index, checking every header and checksum and undoing encryption and
// compression. Strict mode stops at the first damage with Corruption;
// skipping mode scans on byte by byte and reports each damaged region once
// through the error callback. One thread at a time.
class SSTableBlockIterator {
 public:
  // `fileSize` 0 asks the file for its size.
  SSTableBlockIterator(std::string path, EncryptionManager* encryptionManager, bool skipCorrupt,
                       uint64_t fileSize = 0);
  ~SSTableBlockIterator();

  void SeekToFirst();
  void Next();

  bool Invalid() const { return invalid; }
  const Status& status() const { return status_; }
  uint64_t Offset() const { return offset; }
  const BlockHeader& Header() const { return header; }
  Slice Payload() const { return payload; }
  void SetErrorCallback(std::function<void(const BlockError&)> cb) {
    errorCallback = std::move(cb);
  }
  void SetMaxDumpBytes(uint64_t n) { maxDumpBytes = n; }

 private:
  Status read(uint64_t at, uint64_t length, Slice& out);
  void reportError(uint64_t at, uint32_t size, uint8_t type, const std::string& message);
  void flushError();
  // Decrypts and decompresses the current payload; false after a reported
  // failure.
  bool transform();

  std::string path;
  bool skipCorrupt;
  std::unique_ptr<File> file;
  uint64_t offset = 0;
  uint32_t blockIndex = 0;
  std::unique_ptr<Compressor> indexCompressor;
  std::unique_ptr<Compressor> dataCompressor;
  Buffer decompressBuffer;
  Buffer decryptBuffer;
  std::string payloadCopy;
  bool invalid = false;
  Status status_;
  BufferedFileReader reader;
  EncryptionManager* encryptionManager;
  uint64_t fileSize = 0;
  Slice payload;
  BlockHeader header;
  bool legacyHeader = false;
  std::unique_ptr<DerivedEncryptionKey> tableKey;
  std::function<void(const BlockError&)> errorCallback;
  bool errorPending = false;
  uint64_t maxDumpBytes = 0;
  BlockError pendingError;
};

}  // namespace larch
