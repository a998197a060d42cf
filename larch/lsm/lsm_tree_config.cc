#include "lsm/lsm_tree_config.h"

#include <nlohmann/json.hpp>

#include "platform/precondition.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/json_utils.h"
#include "util/logger.h"
#include "util/utils.h"

namespace larch {

larch::FileSystem LSMTreeConfig::DefaultTreeFileSystem() { return DefaultFileSystem(); }

// "config.json" layout: one JSON object of the persisted members, keys in
// byte order (nlohmann's default object is a sorted map), printed with an
// indent of 4 and followed by the checksummed-file trailer.
void LSMTreeConfigToJSON(nlohmann::json& j, const LSMTreeConfig& config) {
  j["BlockWritesThresholdRatio"] = config.BlockWritesThresholdRatio;
  j["BloomFilterAccuracy"] = config.BloomFilterAccuracy;
  j["BloomFilterAccuracyForBottomLevel"] = config.BloomFilterAccuracyForBottomLevel;
  j["CompressionAlgo"] = static_cast<uint8_t>(config.CompressionAlgo);
  j["DataCompressionAlgo"] = static_cast<uint8_t>(config.DataCompressionAlgo);
  j["EnableCompactVerification"] = config.EnableCompactVerification;
  j["EnableHistoryCompaction"] = config.EnableHistoryCompaction;
  j["InitMeta"] = config.InitMeta;
  j["InitWALOffset"] = config.InitWALOffset.EncodeJSON();
  j["LevelSizeMultiplier"] = config.LevelSizeMultiplier;
  j["MaxBaseLevelSize"] = config.MaxBaseLevelSize;
  j["MaxCheckpoints"] = config.MaxCheckpoints;
  j["MaxConcurrentCompactions"] = config.MaxConcurrentCompactions;
  j["MaxMemtableSize"] = config.MaxMemtableSize;
  j["MaxNumLevel0Tables"] = config.MaxNumLevel0Tables;
  j["MaxSSTableSize"] = config.MaxSSTableSize;
  j["Name"] = config.Name;
  j["NumLevels"] = config.NumLevels;
  j["NumMemtables"] = config.NumMemtables;
  j["SSTableDataBlockSize"] = config.SSTableDataBlockSize;
  j["SizeMultiplierBaseLevel"] = config.SizeMultiplierBaseLevel;
  j["UUID"] = config.UUID;
  j["UseCheckpointCompression"] = config.UseCheckpointCompression;
  j["UseCompression"] = config.UseCompression;
  HD_EXPECTS(!j.contains("Path"));
}

// nlohmann refuses a number where a boolean is asked for (type error 302),
// while numbers accept booleans as 0 and 1.
void LSMTreeConfigFromJSON(const nlohmann::json& j, LSMTreeConfig& config) {
  config.BlockWritesThresholdRatio = j.at("BlockWritesThresholdRatio").get<double>();
  config.BloomFilterAccuracy = j.at("BloomFilterAccuracy").get<double>();
  config.BloomFilterAccuracyForBottomLevel =
      j.at("BloomFilterAccuracyForBottomLevel").get<double>();
  config.CompressionAlgo = static_cast<CompressionAlgo>(j.at("CompressionAlgo").get<uint8_t>());
  if (j.contains("DataCompressionAlgo")) {
    config.DataCompressionAlgo =
        static_cast<CompressionAlgo>(j.at("DataCompressionAlgo").get<uint8_t>());
  }
  config.EnableCompactVerification = j.at("EnableCompactVerification").get<bool>();
  // Older files carry the history setting only together with the per-document
  // history flag.
  if (j.contains("EnablePerDocHistory")) {
    config.EnableHistoryCompaction = j.at("EnableHistoryCompaction").get<bool>();
  }
  config.InitMeta = j.at("InitMeta").get<std::string>();
  config.InitWALOffset.DecodeJSON(j.at("InitWALOffset"));
  config.LevelSizeMultiplier = j.at("LevelSizeMultiplier").get<int32_t>();
  config.MaxBaseLevelSize = j.at("MaxBaseLevelSize").get<uint64_t>();
  config.MaxCheckpoints = j.at("MaxCheckpoints").get<uint64_t>();
  config.MaxConcurrentCompactions = j.at("MaxConcurrentCompactions").get<int32_t>();
  config.MaxMemtableSize = j.at("MaxMemtableSize").get<uint64_t>();
  config.MaxNumLevel0Tables = j.at("MaxNumLevel0Tables").get<uint64_t>();
  config.MaxSSTableSize = j.at("MaxSSTableSize").get<uint64_t>();
  config.Name =
      j.contains("Name") ? j.at("Name").get<std::string>() : j.at("UID").get<std::string>();
  config.NumLevels = j.at("NumLevels").get<int32_t>();
  config.NumMemtables = j.at("NumMemtables").get<uint64_t>();
  config.SSTableDataBlockSize = j.at("SSTableDataBlockSize").get<uint64_t>();
  config.SizeMultiplierBaseLevel = j.at("SizeMultiplierBaseLevel").get<int32_t>();
  if (j.contains("UUID")) config.UUID = j.at("UUID").get<std::string>();
  config.UseCheckpointCompression = j.at("UseCheckpointCompression").get<bool>();
  config.UseCompression = j.at("UseCompression").get<bool>();
}

std::pair<LSMTreeConfig, Status> ReadPersistedTreeConfig(LSMTreeConfig& config) {
  auto [persisted, s] = LoadTreeConfigFile(config);
  if (!s.ok()) return {std::move(persisted), s};
  Status vs = VerifyTreeConfig(config, persisted);
  return {std::move(persisted), vs};
}

std::pair<LSMTreeConfig, Status> LoadTreeConfigFile(const LSMTreeConfig& config) {
  const std::string path = GetTreeConfigPath(config.Path);
  auto [text, s] = ReadChecksummedFile(config.FS.fileConstructor, path, true);
  if (!s.ok()) return {LSMTreeConfig(), s};
  auto [j, ps] = ParseJSON(text);
  if (!ps.ok()) return {LSMTreeConfig(), ps};
  LSMTreeConfig persisted;
  try {
    LSMTreeConfigFromJSON(j, persisted);
  } catch (const nlohmann::json::exception& e) {
    return {LSMTreeConfig(), Status(Status::Invalid, path + ": " + e.what())};
  }
  return {std::move(persisted), Status()};
}

Status VerifyTreeConfig(LSMTreeConfig& config, const LSMTreeConfig& persisted) {
  const std::string prefix = config.Name + " Config verification failed: Expected ";
  if (persisted.UseCompression != config.UseCompression) {
    return Status(Status::Invalid,
                  prefix + "UseCompression = " + (persisted.UseCompression ? "1" : "0"));
  }
  if (persisted.NumLevels < config.NumLevels) {
    return Status(Status::Invalid, prefix + "NumLevels <= " + std::to_string(persisted.NumLevels));
  }
  config.InitWALOffset = persisted.InitWALOffset;
  config.InitMeta = persisted.InitMeta;
  config.UUID = persisted.UUID;
  return Status();
}

Status PersistTreeConfig(const LSMTreeConfig& config, Directory& treeDir, Logger& logger) {
  const std::string path = GetTreeConfigPath(config.Path);
  Status s = PathExists(config.FS, path);
  if (s.ok()) return Status();
  if (s.code() != Status::NotFound) {
    logger.Log(kLogError, "LSMTree::persistConfig Unable to write config file. status:{}",
               s.String());
    return s;
  }
  nlohmann::json j;
  LSMTreeConfigToJSON(j, config);
  const std::string text = j.dump(4);
  const larch::FileSystem fs = config.FS;
  s = WriteChecksummedFile(fs, path, Slice(text), true, true).second;
  if (!s.ok()) return s;
  return treeDir.Sync();
}

std::string GetTreeConfigPath(const std::string& treeDir) {
  return PathJoin({treeDir, "config.json"});
}

std::string GetTreeLockPath(const std::string& treeDir) { return PathJoin({treeDir, "file.lock"}); }

}  // namespace larch
