#include "lsm/encoding.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lsm/tree_state_generated.h"
#include "platform/precondition.h"
#include "util/checksummed_file.h"
#include "util/encryption/encryption_manager.h"
#include "util/json_utils.h"

namespace larch {

namespace {

// Every state file has its own derived key, so one nonce serves them all.
constexpr uint64_t kStateNonce = 0x7374617465ULL;

Status Corrupt(const std::string& what) { return Status(Status::Corruption, what); }

Status VersionStatus(uint64_t version) {
  return Corrupt(fmt::format("LSM EncodingVersion:{} invalid.", version));
}

// Replaces the snapshot's user statistics from their stored text.
Status RestoreUserStats(TreeSnapshot& snap, const UserStatsFactory& factory,
                        const std::function<std::string()>& text) {
  snap.userStats = factory();
  if (!snap.userStats) return Corrupt("Invalid user stats");
  try {
    Status s = snap.userStats->Deserialize(text());
    if (!s.ok()) return Corrupt("Invalid user stats" + s.Message());
  } catch (const std::logic_error& e) {
    return Corrupt(std::string("UserStats not found or malformed: ") + e.what());
  }
  return Status();
}

// Opens the decoded tables, then puts each level's tables at its front in
// state order. Nothing enters the snapshot when an open fails.
Status InstallLevels(TreeSnapshot& snap, TableLoader& loader,
                     const std::vector<TreeSnapshot::TableList>& levels) {
  if (static_cast<int32_t>(levels.size()) > snap.NumLevels()) {
    return Corrupt(
        fmt::format("Tree state holds {} levels, tree has {}", levels.size(), snap.NumLevels()));
  }
  Status s = loader.Load();
  if (!s.ok()) return s;
  for (size_t i = 0; i < levels.size(); i++) {
    auto pos = snap.LevelBegin(static_cast<int>(i));
    for (const auto& t : levels[i]) snap.insertTable(t, static_cast<int>(i), pos);
  }
  return Status();
}

std::string AsString(const flatbuffers::String* s) { return std::string(s->data(), s->size()); }

// FlatBuffers reads scalars in place and needs them aligned, while the
// payload follows a one-byte format tag: copy it when it is not.
Slice Aligned(Slice in, std::vector<uint64_t>& storage) {
  if (reinterpret_cast<uintptr_t>(in.data()) % alignof(uint64_t) == 0) return in;
  storage.assign((in.size() + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  if (!in.empty()) std::memcpy(storage.data(), in.data(), in.size());
  return Slice(reinterpret_cast<const char*>(storage.data()), in.size());
}

Status DecodeFlatState(TreeSnapshot& snap, Slice unaligned, TableLoader& loader,
                       const UserStatsFactory& factory) {
  std::vector<uint64_t> storage;
  const Slice buf = Aligned(unaligned, storage);
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  if (!verifier.VerifyBuffer<fb::TreeState>(nullptr)) return Corrupt("Invalid tree state");
  const fb::TreeState* state = flatbuffers::GetRoot<fb::TreeState>(buf.data());
  if (state->version() != 0) return VersionStatus(state->version());
  if (state->type() > 1) return Corrupt(fmt::format("Invalid tree state type {}", state->type()));
  snap.type = static_cast<TreeSnapshot::Type>(state->type());
  snap.parent = state->parent();
  snap.walOffset = WALOffset{state->walSegID(), state->walOffset()};
  snap.meta = AsString(state->meta());
  snap.maxSn = state->maxSn();
  snap.tableBytesAdded = state->tableBytesAdded();
  snap.tableBytesRemoved = state->tableBytesRemoved();
  if (factory) {
    Status s = RestoreUserStats(snap, factory, [&] { return AsString(state->userStats()); });
    if (!s.ok()) return s;
  }
  snap.historyStartKey = AsString(state->historyStartKey());
  std::vector<TreeSnapshot::TableList> levels;
  for (const fb::TreeStateLevel* level : *state->levels()) {
    TreeSnapshot::TableList tables;
    for (const fb::TreeStateTable* t : *level->tables()) {
      auto [table, s] = loader.LoadTableFromDescriptor(
          Slice(reinterpret_cast<const char*>(t->descriptor()->data()), t->descriptor()->size()));
      if (!s.ok()) return s;
      tables.push_back(std::move(table));
    }
    levels.push_back(std::move(tables));
  }
  return InstallLevels(snap, loader, levels);
}

}  // namespace

std::pair<std::string, Status> EncodeTreeState(TreeSnapshot& snap) {
  if (snap.encryptionManager != nullptr) {
    auto [key, s] = snap.encryptionManager->NewDerivedKey();
    if (!s.ok()) return {std::string(), s};
    snap.derivedKey = std::move(key);
  }
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<fb::TreeStateLevel>> levels;
  for (int i = 0; i < snap.NumLevels(); i++) {
    std::vector<flatbuffers::Offset<fb::TreeStateTable>> tables;
    for (const auto& t : snap.GetLevelTables(i)) {
      const std::string desc = t->EncodeDescriptor();
      auto bytes = fbb.CreateVector(reinterpret_cast<const uint8_t*>(desc.data()), desc.size());
      tables.push_back(fb::CreateTreeStateTable(fbb, bytes));
    }
    levels.push_back(fb::CreateTreeStateLevel(fbb, fbb.CreateVector(tables)));
  }
  auto historyStartKey = fbb.CreateString(snap.historyStartKey);
  auto userStats = fbb.CreateString(snap.userStats ? snap.userStats->Serialize() : std::string());
  auto meta = fbb.CreateString(snap.meta);
  auto levelsVec = fbb.CreateVector(levels);
  fb::TreeStateBuilder b(fbb);
  b.add_tableBytesRemoved(snap.tableBytesRemoved);
  b.add_tableBytesAdded(snap.tableBytesAdded);
  b.add_maxSn(snap.maxSn);
  b.add_walOffset(snap.walOffset.SegOffset);
  b.add_walSegID(snap.walOffset.SegID);
  b.add_parent(snap.parent);
  b.add_historyStartKey(historyStartKey);
  b.add_userStats(userStats);
  b.add_meta(meta);
  b.add_levels(levelsVec);
  b.add_type(static_cast<uint8_t>(snap.type));
  fbb.Finish(b.Finish());
  const Slice inner(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());

  std::string out;
  if (!snap.IsEncrypted()) {
    out.push_back(static_cast<char>(encodingFormat::FlatBuffer));
    out.append(inner.data(), inner.size());
    return {out, Status()};
  }
  Buffer cipher;
  Slice result;
  Status s = snap.encryptionManager->Encrypt(*snap.derivedKey, inner, cipher, result, kStateNonce);
  if (!s.ok()) return {std::string(), s};
  fbb.Clear();
  auto context = fbb.CreateString(std::string(snap.derivedKey->getContext()));
  auto keyId = fbb.CreateString(std::string(snap.derivedKey->getSourceKeyId()));
  auto ciphertext = fbb.CreateString(result.data(), result.size());
  fbb.Finish(fb::CreateEncryptedTreeState(fbb, ciphertext, keyId, context));
  out.push_back(static_cast<char>(encodingFormat::EncryptedFlatBuffer));
  out.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  return {out, Status()};
}

std::pair<uint64_t, Status> WriteStateFile(TreeSnapshot& snap) {
  const uint64_t generation = snap.generation;
  HD_EXPECTS(generation > 0);
  auto [encoded, s] = EncodeTreeState(snap);
  if (!s.ok()) return {0, s};
  std::string content = std::move(encoded);
  if (snap.compressor) {
    // Always stored compressed: the content carries no flag, so the reader
    // can only tell the forms apart by having one.
    std::string out(snap.compressor->MaxCompressedLength(content.size()), '\0');
    auto [cs, compressed] = snap.compressor->Compress(Slice(content), out.data(), out.size());
    if (!cs.ok()) return {0, cs};
    content = compressed.ToString();
  }
  const std::string path = snap.GetStateFilePath();
  s = PathExists(snap.fs, path);
  if (s.ok()) return {0, Status(Status::Invalid, path + " : State file exists")};
  if (s.code() != Status::NotFound) return {0, s};
  FileSystem fs = snap.fs;
  auto [written, ws] = WriteChecksummedFile(fs, path, Slice(content), true, true);
  if (ws.ok()) snap.stateFileSize = written;
  return {written, ws};
}

Status ReadStateFile(TreeSnapshot& snap, uint64_t gen, TableLoader& loader,
                     const UserStatsFactory& factory) {
  HD_EXPECTS(gen > 0);
  snap.generation = gen;
  const std::string path = snap.GetStateFilePath();
  auto [payload, s] = ReadChecksummedFile(snap.fs.fileConstructor, path, true);
  if (!s.ok()) return s;
  {
    auto file = snap.fs.fileConstructor(path);
    uint64_t size = 0;
    s = file->GetSize(size);
    if (!s.ok()) return s;
    snap.stateFileSize = size;
  }
  if (!snap.compressor) return DecodeTreeStateContent(snap, Slice(payload), loader, factory);
  auto [ls, length] = snap.compressor->GetUncompressedLength(Slice(payload));
  if (!ls.ok()) return ls;
  std::string out(length, '\0');
  auto [ds, plain] = snap.compressor->Decompress(Slice(payload), out.data(), out.size());
  if (!ds.ok()) return ds;
  if (plain.size() != length) {
    return Status(Status::Invalid, fmt::format("State file decompression failed. expected:{} "
                                               "actual:{}",
                                               length, plain.size()));
  }
  return DecodeTreeStateContent(snap, plain, loader, factory);
}

Status DecodeTreeStateContent(TreeSnapshot& snap, Slice content, TableLoader& loader,
                              const UserStatsFactory& factory) {
  if (content.empty()) return Corrupt("Empty tree state");
  Status s = content[0] == '{' ? TreeStateJSON(snap, content, loader, factory)
                               : DecodeTreeState(snap, content, loader, factory);
  if (s.ok() && !snap.derivedKey && snap.encryptionManager != nullptr) {
    auto [key, ks] = snap.encryptionManager->GetDerivedKey("", "");
    snap.derivedKey = std::move(key);
    s = ks;
  }
  return s;
}

Status DecodeTreeState(TreeSnapshot& snap, Slice encoded, TableLoader& loader,
                       const UserStatsFactory& factory) {
  if (encoded.empty()) return Corrupt("Empty tree state");
  const uint8_t format = static_cast<uint8_t>(encoded[0]);
  const Slice payload(encoded.data() + 1, encoded.size() - 1);
  if (format == static_cast<uint8_t>(encodingFormat::FlatBuffer)) {
    return DecodeFlatState(snap, payload, loader, factory);
  }
  if (format != static_cast<uint8_t>(encodingFormat::EncryptedFlatBuffer)) {
    return Corrupt(fmt::format("Invalid tree state encoding format {}", format));
  }
  std::vector<uint64_t> storage;
  const Slice buf = Aligned(payload, storage);
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  if (!verifier.VerifyBuffer<fb::EncryptedTreeState>(nullptr)) {
    return Corrupt("Invalid encrypted tree state");
  }
  const auto* outer = flatbuffers::GetRoot<fb::EncryptedTreeState>(buf.data());
  if (!snap.derivedKey) {
    if (snap.encryptionManager == nullptr) {
      return Status(Status::EncryptionKeyNotFound,
                    "No encryption key found with keyID " + AsString(outer->keyId()));
    }
    auto [key, ks] = snap.encryptionManager->GetDerivedKey(outer->keyId()->string_view(),
                                                           outer->context()->string_view());
    if (!ks.ok()) return ks;
    snap.derivedKey = std::move(key);
  }
  if (snap.encryptionManager == nullptr) {
    return Status(Status::EncryptionKeyNotFound, "No encryption manager for an encrypted state");
  }
  Buffer plain;
  Slice result;
  try {
    // The file passed its checksum: a tag that fails is a wrong key, which
    // read as damage would have the store rebuilt or its log cut.
    Status s = snap.encryptionManager->DecryptStored(
        *snap.derivedKey, Slice(outer->ciphertext()->data(), outer->ciphertext()->size()), plain,
        result, kStateNonce, "the tree state");
    if (!s.ok()) return s;
  } catch (const std::exception& e) {
    return Corrupt(std::string("Tree state decryption failed: ") + e.what());
  }
  return DecodeFlatState(snap, result, loader, factory);
}

Status TreeStateJSON(TreeSnapshot& snap, Slice content, TableLoader& loader,
                     const UserStatsFactory& factory) {
  auto [j, ps] = ParseJSON(content.ToString());
  if (!ps.ok()) return Corrupt(ps.Message());
  // A missing key or one of the wrong type is damage like any other.
  try {
    const uint8_t version = j.at("version").get<uint8_t>();
    if (version != 0) return VersionStatus(version);
    const nlohmann::json& type = j.at("type");
    const uint8_t t =
        type.is_boolean() ? static_cast<uint8_t>(type.get<bool>()) : type.get<uint8_t>();
    if (t > 1) return Corrupt(fmt::format("Invalid tree state type {}", t));
    snap.type = static_cast<TreeSnapshot::Type>(t);
    snap.parent = j.at("parent").get<uint64_t>();
    snap.walOffset.SegID = j.at("walSegID").get<uint64_t>();
    snap.walOffset.SegOffset = j.at("walOffset").get<uint64_t>();
    snap.meta = j.at("meta").get<std::string>();
    snap.maxSn = j.at("maxSn").get<uint64_t>();
    snap.tableBytesAdded = j.at("tableBytesAdded").get<int64_t>();
    snap.tableBytesRemoved = j.at("tableBytesRemoved").get<int64_t>();
    if (j.contains("historyStartKey")) {
      std::string key;
      for (const auto& b : j.at("historyStartKey"))
        key.push_back(static_cast<char>(b.get<uint8_t>()));
      snap.historyStartKey = std::move(key);
    }
    if (factory) {
      Status s =
          RestoreUserStats(snap, factory, [&] { return j.at("userStats").get<std::string>(); });
      if (!s.ok()) return s;
    }
    std::vector<TreeSnapshot::TableList> levels;
    for (const auto& level : j.at("levels")) {
      TreeSnapshot::TableList tables;
      for (const auto& entry : level.at("tables")) {
        auto [table, s] = loader.LoadTableFromJSON(entry);
        if (!s.ok()) return s;
        tables.push_back(std::move(table));
      }
      levels.push_back(std::move(tables));
    }
    return InstallLevels(snap, loader, levels);
  } catch (const nlohmann::json::exception& e) {
    return Corrupt(std::string("Invalid tree state: ") + e.what());
  }
}

}  // namespace larch
