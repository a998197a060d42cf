#include "lsm/sstable/sstable_block_iterator.h"

#include <algorithm>

#include "lsm/sstable/table_format.h"
#include "util/default_file_system.h"
#include "util/encryption/encryption_manager.h"
#include "util/hex_dump.h"

namespace larch {

SSTableBlockIterator::SSTableBlockIterator(std::string p, EncryptionManager* manager, bool skip,
                                           uint64_t size)
    : path(std::move(p)),
      skipCorrupt(skip),
      reader(131072, true, nullptr),
      encryptionManager(manager) {
  file = ReadOnlyFileSystem().fileConstructor(path);
  status_ = file->Open(OpenMode::ReadOnly);
  if (!status_.ok()) return;
  file->Advise(AccessHint::Sequential);
  fileSize = size;
  if (fileSize == 0) status_ = file->GetSize(fileSize);
}

SSTableBlockIterator::~SSTableBlockIterator() = default;

Status SSTableBlockIterator::read(uint64_t at, uint64_t length, Slice& out) {
  uint64_t bytesRead = 0;
  Status s = reader.Read(file.get(), static_cast<int64_t>(at), length, out, bytesRead);
  // The reader's view lasts until its next read; keep our own copy.
  if (s.ok()) {
    payloadCopy.assign(out.data(), out.size());
    out = Slice(payloadCopy);
  }
  return s;
}

void SSTableBlockIterator::reportError(uint64_t at, uint32_t size, uint8_t type,
                                       const std::string& message) {
  if (!errorPending) {
    errorPending = true;
    pendingError.errorOffset = at;
    pendingError.errorSize = size;
    pendingError.errorBlockIndex = blockIndex;
    pendingError.errorBlockType = type;
    pendingError.errorMessage = message;
    pendingError.errorDump.clear();
  }
  if (!skipCorrupt) {
    status_ = Status(Status::Corruption, "SSTableBlockIterator " + message + " @ offset:" +
                                             std::to_string(at) + " size:" + std::to_string(size) +
                                             " blockType:" + std::to_string(type) + " - " + path);
  }
}

void SSTableBlockIterator::flushError() {
  if (errorPending && errorCallback) {
    if (pendingError.errorOffset != offset && offset > pendingError.errorOffset) {
      pendingError.errorSize = static_cast<uint32_t>(offset - pendingError.errorOffset);
    }
    pendingError.errorDump.clear();
    if (maxDumpBytes > 0 && pendingError.errorOffset < fileSize) {
      const uint64_t n = std::min<uint64_t>(
          {pendingError.errorSize, fileSize - pendingError.errorOffset, maxDumpBytes});
      BufferedFileReader dumpReader;
      Slice bytes;
      uint64_t bytesRead = 0;
      if (n > 0 &&
          dumpReader
              .Read(file.get(), static_cast<int64_t>(pendingError.errorOffset), n, bytes, bytesRead)
              .ok()) {
        pendingError.errorDump =
            HexDumpPrefix(bytes, static_cast<int64_t>(pendingError.errorOffset));
      }
    }
    errorCallback(pendingError);
  }
  errorPending = false;
}

void SSTableBlockIterator::SeekToFirst() {
  status_ = Status();
  invalid = false;
  offset = 0;
  blockIndex = 0;
  errorPending = false;
  if (fileSize == 0) {
    invalid = true;
    return;
  }
  Slice first;
  status_ = read(0, 1, first);
  if (!status_.ok()) return;
  const auto firstByte = static_cast<uint8_t>(first[0]);
  if (firstByte == 0 || firstByte == 1) {
    legacyHeader = true;
    if (fileSize < kLegacyHeaderSize) {
      invalid = true;
      return;
    }
    status_ = read(0, kLegacyHeaderSize, payload);
    if (!status_.ok()) return;
    header = BlockHeader();
    header.length = kLegacyHeaderSize;
    header.flags = BlockHeader::MakeFlags(BlockType::SSTableHeader, false);
  } else if (firstByte == static_cast<uint8_t>(kBlockMarker)) {
    legacyHeader = false;
    if (fileSize < kBlockHeaderSize) {
      invalid = true;
      return;
    }
    Slice raw;
    status_ = read(0, kBlockHeaderSize, raw);
    if (!status_.ok()) return;
    header = BlockHeader::Decode(raw.data());
    if (kBlockHeaderSize + header.length > fileSize) {
      invalid = true;
      return;
    }
    status_ = read(kBlockHeaderSize, header.length, payload);
    if (!status_.ok()) return;
    if (header.marker != kBlockMarker || header.checksum != BlockChecksum(header, payload)) {
      reportError(0, header.length, static_cast<uint8_t>(BlockType::SSTableHeader),
                  "SSTableHeader checksum mismatch");
    }
  } else {
    reportError(0, static_cast<uint32_t>(fileSize), static_cast<uint8_t>(BlockType::SSTableHeader),
                "Invalid first byte " + std::to_string(firstByte));
    flushError();
    invalid = true;
    return;
  }
  if (!status_.ok()) return;
  TableFormat format;
  status_ = DecodeHeaderPayload(payload, format);
  if (!status_.ok()) return;
  indexCompressor =
      std::make_unique<Compressor>(static_cast<CompressionAlgo>(format.compressionAlgo));
  dataCompressor =
      std::make_unique<Compressor>(static_cast<CompressionAlgo>(format.dataCompressionAlgo));
  if (!format.keyId.empty() || !format.keyContext.empty()) {
    if (encryptionManager == nullptr) {
      status_ = Status(Status::Invalid,
                       "SSTable " + path + " has encrypted data but EncryptionManager is nullptr");
      return;
    }
    auto [key, s] = encryptionManager->GetDerivedKey(format.keyId, format.keyContext);
    status_ = s;
    tableKey = std::move(key);
  }
}

bool SSTableBlockIterator::transform() {
  const BlockType type = offset == 0 ? BlockType::SSTableHeader : header.type();
  const auto typeByte = static_cast<uint8_t>(header.type());
  auto failed = [&](const std::string& message) {
    reportError(offset, header.length, typeByte, message);
    flushError();
    return false;
  };
  if (tableKey != nullptr && tableKey->getCipher() != hd::crypto::Cipher::None &&
      IsEncryptedBlockType(header.type())) {
    decryptBuffer.Reset();
    Slice result;
    Status s;
    try {
      s = encryptionManager->DecryptStored(*tableKey, payload, decryptBuffer, result, offset,
                                           "the block");
    } catch (const std::exception& e) {
      s = Status(Status::Corruption, e.what());
    }
    if (!s.ok()) {
      const bool go = failed("decryption failure: " + s.Message());
      // A wrong key is no damage of the file: the walk stops with its code.
      if (s.code() == Status::EncryptionKeyNotFound && !status_.ok()) {
        status_ = Status(s.code(), status_.Message());
      }
      return go;
    }
    payload = result;
  }
  if (header.compressed()) {
    const Compressor* c = IsDataBlockType(type) ? dataCompressor.get() : indexCompressor.get();
    auto [ls, n] = c->GetUncompressedLength(payload);
    if (!ls.ok()) return failed("decompression buffer length failure: " + ls.Message());
    decompressBuffer.Reset();
    // A damaged length must not make us allocate without bound.
    if (n > (uint64_t{1} << 32)) {
      return failed("decompression buffer length failure: length " + std::to_string(n));
    }
    char* out = decompressBuffer.Allocate(n, true);
    auto [ds, produced] = c->Decompress(payload, out, n);
    if (!ds.ok()) return failed("decompression failure: " + ds.Message());
    if (produced.size() != n) {
      return failed("decompression size mismatch: expected " + std::to_string(n) +
                    " bytes but got " + std::to_string(produced.size()));
    }
    payload = Slice(produced.data(), produced.size());
  }
  return true;
}

void SSTableBlockIterator::Next() {
  if (offset == 0 && legacyHeader) {
    offset = kLegacyHeaderSize;
  } else {
    offset += kBlockHeaderSize + header.length +
              (header.type() == BlockType::Value ? kValueTrailerSize : 0);
  }
  while (true) {
    // Look for a plausible header, scanning a window byte by byte.
    bool found = false;
    while (!found) {
      if (offset + kBlockHeaderSize > fileSize) {
        invalid = true;
        flushError();
        return;
      }
      Slice window;
      const uint64_t windowSize = std::min<uint64_t>(fileSize - offset, 4096);
      status_ = read(offset, windowSize, window);
      if (!status_.ok()) {
        invalid = true;
        flushError();
        return;
      }
      const std::string bytes = window.ToString();
      uint64_t pos = 0;
      while (pos + kBlockHeaderSize <= bytes.size()) {
        const BlockHeader h = BlockHeader::Decode(bytes.data() + pos);
        if (h.marker == kBlockMarker && offset + kBlockHeaderSize + h.length <= fileSize) {
          header = h;
          found = true;
          break;
        }
        reportError(offset, h.length, static_cast<uint8_t>(h.type()), "block header corruption");
        if (!skipCorrupt) {
          header = h;
          invalid = true;
          flushError();
          return;
        }
        ++offset;
        ++pos;
      }
    }
    invalid = false;
    status_ = read(offset + kBlockHeaderSize, header.length, payload);
    if (!status_.ok()) {
      flushError();
      return;
    }
    ++blockIndex;
    if (header.checksum != BlockChecksum(header, payload)) {
      reportError(offset, header.length, static_cast<uint8_t>(header.type()), "checksum mismatch");
      if (!skipCorrupt) {
        invalid = true;
        flushError();
        return;
      }
      ++offset;
      continue;
    }
    flushError();
    if (!transform()) {
      if (!skipCorrupt) return;
      ++offset;
      continue;
    }
    return;
  }
}

}  // namespace larch
