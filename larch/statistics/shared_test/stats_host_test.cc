// A host linked to liblarch_shared.so: the statistics document is what the
// library's exported conversion and stream output give, and what the C
// interface's dumps hold.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capi/larch_capi.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "statistics/lsm_tree_stats.h"

namespace {

TEST(StatsHost, PrintsTheEngineStatisticsDocument) {
  larch::LarchStats stats;
  stats.NGets = 3;
  stats.ReplayWALOffset = "1:0";
  const nlohmann::json doc = stats.JSON();
  EXPECT_EQ(doc.size(), 172u);
  EXPECT_EQ(doc["NGets"], 3u);
  std::ostringstream os;
  os << stats;
  EXPECT_EQ(os.str(), doc.dump());
  EXPECT_EQ(nlohmann::json::parse(os.str())["ReplayWALOffset"], "1:0");
}

// The indents a text is asked for, and the one each is served with: a wider
// indent than 1024 is served as 1024.
const std::vector<std::pair<int, int>> kIndents = {
    {0, 0}, {1024, 1024}, {1100, 1024}, {100000, 1024}};

// `text` is `doc` indented by `served` blanks a level and holds no other byte.
void ExpectIndentedJSON(const std::string& text, const nlohmann::json& doc, int served) {
  EXPECT_TRUE(text == doc.dump(served)) << "a text of " << text.size() << " bytes";
  for (const char c : text) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c) << " in the text";
  }
  EXPECT_EQ(nlohmann::json::parse(text), doc);
}

TEST(StatsHost, StreamFormsServeEveryIndentWithTheJSONAlone) {
  larch::LarchStats engine;
  engine.NGets = 3;
  larch::KVStoreStats store;
  store.keyStats.NItemsGet = 4;
  const std::vector<std::pair<nlohmann::json, std::function<void(std::ostream&)>>> forms = {
      {engine.JSON(), [&](std::ostream& os) { os << engine; }},
      {[&] {
         nlohmann::json doc;
         larch::KVStoreStatsToJSON(doc, store);
         return doc;
       }(),
       [&](std::ostream& os) { os << store; }},
      {[&] {
         nlohmann::json doc;
         larch::LSMTreeStatsToJSON(doc, store.keyStats);
         return doc;
       }(),
       [&](std::ostream& os) { os << store.keyStats; }},
  };
  for (const auto& [doc, print] : forms) {
    for (const auto& [indent, served] : kIndents) {
      SCOPED_TRACE(indent);
      std::ostringstream os;
      os << std::setw(indent);
      print(os);
      // Width 0 is the compact form.
      ExpectIndentedJSON(os.str(), doc, indent == 0 ? -1 : served);
      EXPECT_EQ(os.width(), 0);
    }
  }
}

struct CText {
  SizedBuf buf;
  ~CText() { TKV_Free(buf.data, buf.size); }
  std::string str() const { return std::string(buf.data, buf.size); }
};

TEST(StatsHost, CDumpsServeEveryIndentWithTheJSONAlone) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "larch-stats-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/engine";
  InitLarchExecutionEnv();
  LarchKVStore* kvs = NewLarchKVStore(path.c_str(), nullptr);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(TKV_Open(kvs).code, 0);
  ASSERT_EQ(TKV_CreateKVStore(kvs, 0, 1).code, 0);
  const std::vector<std::function<SizedBuf(int)>> dumps = {
      [&](int indent) { return TKV_GetStatsDump(kvs, indent); },
      [&](int indent) { return TKV_GetKVStoreStatsDump(kvs, 0, indent); },
  };
  for (const auto& dump : dumps) {
    for (const auto& [indent, served] : kIndents) {
      SCOPED_TRACE(indent);
      const CText text{dump(indent)};
      ASSERT_NE(text.buf.data, nullptr);
      // Counters such as NGetStats move from one dump to the next; the
      // indent decides the text's shape and bytes.
      ExpectIndentedJSON(text.str(), nlohmann::json::parse(text.str()), served);
      EXPECT_NE(text.str().find("\"NSets\""), std::string::npos);
    }
  }
  DestroyLarchKVStore(kvs);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
