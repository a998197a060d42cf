// Salvage of an encrypted directory through the C recovery functions. The
// C interface cannot write one, so the engine handle's object API does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capi/capi_internal.h"
#include "capi/larch_capi.h"
#include "kvmeta/doc_meta.h"
#include "platform/hdcrypto/data_encryption_key.h"

namespace {

constexpr int kDocs = 50;
constexpr uint16_t kStore = 3;
const std::string kKeyId = "secret-1";
const std::string kKeyBytes(32, 'k');

struct KeyAnswers {
  bool answer = true;
  std::vector<std::string> asked;
  LarchEncryptionKey key{0, "AES-256-GCM", kKeyBytes.data(), kKeyBytes.size()};
};

const LarchEncryptionKey* HostKeys(const char* id, uint64_t len, void* ctx) {
  auto* answers = static_cast<KeyAnswers*>(ctx);
  answers->asked.emplace_back(id, len);
  return answers->answer && answers->asked.back() == kKeyId ? &answers->key : nullptr;
}

class EncryptedRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("capi_recovery_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    std::filesystem::remove_all(path_);
    LarchKVStore* kvs = NewLarchKVStore(path_.c_str(), nullptr);
    ASSERT_NE(kvs, nullptr);
    ASSERT_EQ(TKV_Open(kvs).code, 0);
    ASSERT_EQ(TKV_CreateKVStore(kvs, kStore, 1).code, 0);
    kvs->db->SetCurrentEncryptionKey(
        hd::crypto::DataEncryptionKey(kKeyId, hd::crypto::Cipher::AES_256_GCM, kKeyBytes));
    std::vector<std::string> keys, metas;
    for (int i = 0; i < kDocs; ++i) {
      keys.push_back("doc-" + std::to_string(i));
      larch::kvmeta::DocMeta m;
      m.bySeqno = static_cast<uint64_t>(i + 1);
      m.valueSize = 5;
      metas.push_back(m.Encode());
    }
    std::vector<larch::Larch::WriteOperation> ops(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      ops[i].key = keys[i];
      ops[i].meta = metas[i];
      ops[i].value = larch::Slice("value");
    }
    ASSERT_TRUE(kvs->db->WriteDocs(kStore, ops, 1).ok());
    ASSERT_TRUE(kvs->db->Sync(true).ok());
    DestroyLarchKVStore(kvs);
  }
  void TearDown() override { std::filesystem::remove_all(path_); }

  std::string path_;
};

TEST_F(EncryptedRecoveryTest, KeyFunctionAnswersAndEveryDocumentReadsBack) {
  KeyAnswers answers;
  DataRecovery* dr = NewLarchEncryptedDBRecovery(path_.c_str(), true, HostKeys, &answers);
  ASSERT_NE(dr, nullptr);
  ASSERT_FALSE(TDR_HasError(dr)) << TDR_GetError(dr);
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, kStore);
  int n = 0;
  SizedBuf key, meta, value;
  uint64_t seqno = 0;
  for (TDRItr_SeekFirst(it); !TDRItr_EOF(it); TDRItr_Next(it), ++n) {
    ASSERT_EQ(TDRItr_GetRecord(it, &key, &meta, &value, &seqno), 0);
    EXPECT_EQ(seqno, static_cast<uint64_t>(n + 1));
    EXPECT_EQ(std::string(value.data, value.size), "value");
  }
  EXPECT_FALSE(TDRItr_HasError(it)) << TDRItr_GetError(it);
  EXPECT_EQ(n, kDocs);
  TDR_DestroyKVStoreIterator(it);
  DestroyLarchDBRecovery(dr);
  ASSERT_FALSE(answers.asked.empty());
  for (const std::string& id : answers.asked) EXPECT_EQ(id, kKeyId);
}

TEST_F(EncryptedRecoveryTest, KeyFunctionAnsweringNullIsKeyNotFound) {
  KeyAnswers answers;
  answers.answer = false;
  DataRecovery* dr = NewLarchEncryptedDBRecovery(path_.c_str(), true, HostKeys, &answers);
  ASSERT_NE(dr, nullptr);
  // The engine's open fails: code 15 with the engine's text.
  ASSERT_TRUE(TDR_HasError(dr));
  const std::string error = TDR_GetError(dr);
  int32_t ids[4];
  EXPECT_EQ(TDR_GetKVStoreIDList(dr, ids), 0);
  DestroyLarchDBRecovery(dr);
  EXPECT_EQ(error.rfind("EncryptionKeyNotFound: ", 0), 0u) << error;
  EXPECT_NE(error.find("No encryption key found with keyID secret-1"), std::string::npos) << error;
  ASSERT_FALSE(answers.asked.empty());
  for (const std::string& id : answers.asked) EXPECT_EQ(id, kKeyId);
}

// A key the engine cannot use leaves an InternalError on the handle.
TEST_F(EncryptedRecoveryTest, UnusableKeysAreHandleErrors) {
  struct Case {
    const char* cipher;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, kKeyBytes.data(), "InternalError: encryption key without cipher"},
      {"AES-256-GCM", nullptr, "InternalError: encryption key of non-zero length without bytes"},
      {"Rot13", kKeyBytes.data(), "InternalError: "},
  };
  for (const Case& c : cases) {
    KeyAnswers answers;
    answers.key.cipher = c.cipher;
    answers.key.key = c.key;
    DataRecovery* dr = NewLarchEncryptedDBRecovery(path_.c_str(), true, HostKeys, &answers);
    ASSERT_NE(dr, nullptr);
    ASSERT_TRUE(TDR_HasError(dr));
    const std::string error = TDR_GetError(dr);
    EXPECT_EQ(error.rfind(c.want, 0), 0u) << error;
    DestroyLarchDBRecovery(dr);
  }
}

// Null host records on a good handle are refused, never written through.
TEST_F(EncryptedRecoveryTest, NullHostRecordsAreRefused) {
  KeyAnswers answers;
  DataRecovery* dr = NewLarchEncryptedDBRecovery(path_.c_str(), true, HostKeys, &answers);
  ASSERT_FALSE(TDR_HasError(dr));
  EXPECT_EQ(TDR_GetKVStoreIDList(dr, nullptr), -1);
  EXPECT_EQ(TDR_GetLocalDoc(dr, kStore, "k", 1, nullptr), -1);
  SizedBuf out{nullptr, 0};
  EXPECT_EQ(TDR_GetLocalDoc(dr, kStore, nullptr, 1, &out), -1);
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, kStore);
  TDRItr_SeekFirst(it);
  ASSERT_FALSE(TDRItr_EOF(it));
  SizedBuf key, meta, value;
  uint64_t seqno = 0;
  EXPECT_EQ(TDRItr_GetRecord(it, nullptr, &meta, &value, &seqno), -1);
  EXPECT_EQ(TDRItr_GetRecord(it, &key, nullptr, &value, &seqno), -1);
  EXPECT_EQ(TDRItr_GetRecord(it, &key, &meta, nullptr, &seqno), -1);
  EXPECT_EQ(TDRItr_GetRecord(it, &key, &meta, &value, nullptr), -1);
  EXPECT_EQ(TDRItr_GetRecord(it, &key, &meta, &value, &seqno), 0);
  EXPECT_EQ(seqno, 1u);
  EXPECT_FALSE(TDRItr_HasError(it));
  TDR_DestroyKVStoreIterator(it);
  int32_t ids[2] = {-1, -1};
  EXPECT_EQ(TDR_GetKVStoreIDList(dr, ids), 1);
  EXPECT_EQ(ids[0], kStore);
  DestroyLarchDBRecovery(dr);
}

// The documents of a store in seq order as the recovery iterator reads them.
std::vector<std::string> RecoveredSeqOrder(DataRecovery* dr, int32_t vbid) {
  std::vector<std::string> out;
  DataRecoveryIterator* it = TDR_NewKVStoreIterator(dr, vbid);
  EXPECT_NE(it, nullptr);
  if (it == nullptr) return out;
  SizedBuf key, meta, value;
  uint64_t seqno = 0;
  for (TDRItr_SeekFirst(it); !TDRItr_EOF(it); TDRItr_Next(it)) {
    EXPECT_EQ(TDRItr_GetRecord(it, &key, &meta, &value, &seqno), 0);
    out.push_back(std::string(key.data, key.size) + "@" + std::to_string(seqno) + "=" +
                  std::string(value.data, value.size));
  }
  EXPECT_FALSE(TDRItr_HasError(it)) << TDRItr_GetError(it);
  TDR_DestroyKVStoreIterator(it);
  return out;
}

TEST(CRepeatedKeysTest, OneBatchRecoversAsTheSameWritesInSeparateBatches) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("capi_repeated_keys_" + std::to_string(getpid())))
          .string();
  std::filesystem::remove_all(path);
  struct Doc {
    uint32_t op;
    std::string key, value;
  };
  const std::vector<Doc> docs = {{TKV_OP_SET, "a", "a1"},      {TKV_OP_DELETE, "a", ""},
                                 {TKV_OP_DELETE, "b", ""},     {TKV_OP_SET, "b", "b4"},
                                 {TKV_OP_SET, "c", "c5"},      {TKV_OP_SET, "c", "c6"},
                                 {TKV_OP_SET, "dup", "first"}, {TKV_OP_SET, "dup", "second"}};
  std::vector<std::string> metas, values;
  std::vector<CRecord> records(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    larch::kvmeta::DocMeta m;
    m.bySeqno = i + 1;
    m.valueSize = docs[i].value.size();
    metas.push_back(m.Encode());
  }
  values.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    values.push_back(docs[i].value);
    records[i] = CRecord{docs[i].op,         0,
                         docs[i].key.data(), docs[i].key.size(),
                         values[i].data(),   values[i].size(),
                         metas[i].data(),    metas[i].size()};
  }

  LarchKVStore* kvs = NewLarchKVStore(path.c_str(), nullptr);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(TKV_Open(kvs).code, 0);
  for (int vbid : {1, 2}) ASSERT_EQ(TKV_CreateKVStore(kvs, vbid, 1).code, 0);
  EXPECT_EQ(TKV_Write(kvs, 1, 1, records.data(), static_cast<int64_t>(records.size())).code, 0);
  for (const CRecord& r : records) EXPECT_EQ(TKV_Write(kvs, 2, 1, &r, 1).code, 0);
  EXPECT_EQ(TKV_Sync(kvs).code, 0);
  for (int vbid : {1, 2}) EXPECT_EQ(TKV_CompactKVStore(kvs, vbid).code, 0);
  CKVStoreStats stats[2] = {};
  TKV_GetKVStoreStats(kvs, &stats[0], 1, 1);
  TKV_GetKVStoreStats(kvs, &stats[1], 2, 1);
  EXPECT_NE(stats[0].ItemCount, 0u);
  EXPECT_EQ(stats[0].ItemCount, stats[1].ItemCount);
  EXPECT_EQ(stats[0].TotalItemCount, stats[1].TotalItemCount);
  DestroyLarchKVStore(kvs);

  DataRecovery* dr = NewLarchDBRecovery(path.c_str(), false);
  ASSERT_NE(dr, nullptr);
  ASSERT_FALSE(TDR_HasError(dr)) << TDR_GetError(dr);
  const std::vector<std::string> want = {"b@4=b4", "c@6=c6", "dup@8=second"};
  EXPECT_EQ(RecoveredSeqOrder(dr, 1), want);
  EXPECT_EQ(RecoveredSeqOrder(dr, 2), want);
  DestroyLarchDBRecovery(dr);
  std::filesystem::remove_all(path);
}

}  // namespace
