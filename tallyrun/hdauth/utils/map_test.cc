#include "hdauth/utils/map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

namespace hdauth::utils {
namespace {

// Keys can be records, as the credential caches use them.
struct Key {
  std::string user, host;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<std::string>()(k.user) ^ (std::hash<std::string>()(k.host) << 1);
  }
};

TEST(Map, StoreLoadDelete) {
  Map<Key, std::string, KeyHash> m;
  EXPECT_EQ(m.Load({"u", "h"}), nullptr);
  m.Store({"u", "h"}, "v1");
  EXPECT_EQ(*m.Load({"u", "h"}), "v1");
  m.Store({"u", "h"}, "v2");
  EXPECT_EQ(*m.Load({"u", "h"}), "v2");
  m.Delete({"u", "h"});
  EXPECT_EQ(m.Load({"u", "h"}), nullptr);
  m.Store({"u", "h"}, "v3");
  EXPECT_EQ(*m.Load({"u", "h"}), "v3");
  m.Delete({"absent", ""});
}

TEST(Map, StoreDeleteStoreAcrossPromotions) {
  Map<int, int> m;
  // Each key goes through dirty, read-only, deleted, expunged and back.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 10; ++k) m.Store(k, round);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(*m.Load(k), round);  // misses promote dirty
    for (int k = 0; k < 10; k += 2) m.Delete(k);
    m.Store(100 + round, 0);  // rebuilds dirty, expunging the deleted keys
    for (int k = 0; k < 10; ++k) EXPECT_EQ(m.Load(k) != nullptr, k % 2 == 1) << k;
  }
}

TEST(Map, LoadOrStore) {
  Map<std::string, int> m;
  auto [v1, loaded1] = m.LoadOrStore("a", 1);
  EXPECT_FALSE(loaded1);
  EXPECT_EQ(*v1, 1);
  auto [v2, loaded2] = m.LoadOrStore("a", 2);
  EXPECT_TRUE(loaded2);
  EXPECT_EQ(*v2, 1);
  m.Range([](const std::string&, const int&) { return true; });  // promote
  m.Delete("a");
  auto [v3, loaded3] = m.LoadOrStore("a", 3);  // a deleted read-only entry takes the value
  EXPECT_FALSE(loaded3);
  EXPECT_EQ(*m.Load("a"), 3);
  m.Delete("a");
  m.Store("b", 0);                             // expunges a
  auto [v4, loaded4] = m.LoadOrStore("a", 4);  // and brings it back
  EXPECT_FALSE(loaded4);
  EXPECT_EQ(*m.Load("a"), 4);
}

TEST(Map, ValuesNeedNoDefault) {
  struct Credential {
    explicit Credential(std::string user) : user(std::move(user)) {}
    std::string user;
  };
  Map<int, Credential> m;
  m.Store(1, Credential("a"));
  m.Range([](const int&, const Credential&) { return true; });
  m.Delete(1);
  m.Store(2, Credential("b"));  // expunges 1
  EXPECT_EQ(m.Load(1), nullptr);
  EXPECT_EQ(m.Load(2)->user, "b");
}

TEST(Map, RangeSeesPendingDirtyKeys) {
  Map<int, int> m;
  for (int k = 0; k < 5; ++k) m.Store(k, k * 10);
  m.Delete(3);
  std::set<int> seen;
  m.Range([&seen](const int& k, const int& v) {
    EXPECT_EQ(v, k * 10);
    seen.insert(k);
    return true;
  });
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 4}));
  int calls = 0;
  m.Range([&calls](const int&, const int&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(Map, ConcurrentUse) {
  Map<int, int> m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 3000; ++i) {
        const int k = i % 97;
        switch ((i + t) % 4) {
          case 0:
            m.Store(k, i);
            break;
          case 1:
            if (auto v = m.Load(k)) {
              EXPECT_GE(*v, 0);
            }
            break;
          case 2:
            m.LoadOrStore(k, i);
            break;
          default:
            if (i % 7 == 0) {
              m.Delete(k);
            } else {
              m.Range([](const int&, const int& v) { return v >= 0; });
            }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  m.Store(1, 5);
  EXPECT_EQ(*m.Load(1), 5);
}

}  // namespace
}  // namespace hdauth::utils
