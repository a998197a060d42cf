// Scans that merge memtables, level-0 tables and a joined level under
// version order, for every combination of sources and several ways their
// keys and versions overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/join_iterator.h"
#include "lsm/mvcc/merge_iterator.h"
#include "lsm/mvcc/mvcc_table_test_util.h"

namespace larch {
namespace {

struct Version {
  std::string userKey;
  int64_t seq;
  Operation op;
  bool operator==(const Version&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Version& v) {
  return os << v.userKey << "@" << v.seq;
}

enum Source { kMutableMemtable, kFrozenMemtable, kTableA, kTableB, kLevel, kSources };

// Versions of the frozen memtable above this mark are hidden.
constexpr int64_t kMark = 900;

// How a pattern spreads versions: (source, key index) -> the sequence numbers
// that source holds for that key.
struct Pattern {
  const char* name;
  int keys;
  std::function<std::vector<int64_t>(int source, int key)> seqs;
};

std::string UserKey(int k) { return fmt::format("key{:03}", k); }

std::string ValueOf(int source, const Version& v) {
  return fmt::format("{}:{}:{}", source, v.userKey, v.seq);
}

class MergeScanTest : public MVCCTableFixture {
 protected:
  MergeScanTest() { config.dataBlockSize = SSTableBlockSizeHelper(256); }

  static std::vector<Version> Sorted(std::vector<Version> v) {
    std::sort(v.begin(), v.end(), [](const Version& a, const Version& b) {
      if (a.userKey != b.userKey) return a.userKey < b.userKey;
      return a.seq > b.seq;
    });
    return v;
  }

  std::shared_ptr<Table> WriteTable(const std::vector<Version>& versions, int source) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const Version& v : versions) {
      items.emplace_back(MakeMVCCKey(v.userKey, v.seq, v.op), ValueOf(source, v));
    }
    return WriteVersions(++tableId, items);
  }

  // Builds every source of the pattern; returns each source's visible
  // versions.
  std::vector<std::vector<Version>> Build(const Pattern& p) {
    std::vector<std::vector<Version>> held(kSources), visible(kSources);
    for (int s = 0; s < kSources; ++s) {
      for (int k = 0; k < p.keys; ++k) {
        for (int64_t seq : p.seqs(s, k)) {
          const auto op = static_cast<Operation>(seq % 3);
          held[s].push_back({UserKey(k), seq, op});
          if (s != kFrozenMemtable || seq <= kMark) visible[s].push_back({UserKey(k), seq, op});
        }
      }
      held[s] = Sorted(held[s]);
      visible[s] = Sorted(visible[s]);
    }
    for (int s : {kMutableMemtable, kFrozenMemtable}) {
      memtables[s] = std::make_unique<Memtable>(versionCompare, nullptr, [] { return 1024; });
      // Reverse order: the insertion path must not depend on arrival order.
      for (auto it = held[s].rbegin(); it != held[s].rend(); ++it) {
        const std::string value = ValueOf(s, *it);
        EXPECT_TRUE(memtables[s]->Add(it->op, it->seq, Slice(it->userKey), Slice(value)).ok());
      }
    }
    memtables[kFrozenMemtable]->SetState(Memtable::State::Immutable);
    memtables[kFrozenMemtable]->SetSequenceMark(kMark);
    tableA = held[kTableA].empty() ? nullptr : WriteTable(held[kTableA], kTableA);
    tableB = held[kTableB].empty() ? nullptr : WriteTable(held[kTableB], kTableB);
    // The level's two tables split between user keys.
    level.clear();
    const std::vector<Version>& l = held[kLevel];
    size_t cut = l.size() / 2;
    while (cut > 0 && cut < l.size() && l[cut].userKey == l[cut - 1].userKey) cut++;
    const std::vector<Version> lower(l.begin(), l.begin() + cut), upper(l.begin() + cut, l.end());
    if (!lower.empty()) level.push_back(WriteTable(lower, kLevel));
    if (!upper.empty()) level.push_back(WriteTable(upper, kLevel));
    return visible;
  }

  std::unique_ptr<Iterator> Open(int source) {
    switch (source) {
      case kMutableMemtable:
      case kFrozenMemtable:
        return memtables[source]->NewIterator();
      case kTableA:
        return tableA->NewIterator();
      case kTableB:
        return tableB->NewIterator();
      default:
        return std::make_unique<JoinIterator>(level, versionCompare);
    }
  }

  std::unique_ptr<MergeIterator> Merge(unsigned subset) {
    auto merge = std::make_unique<MergeIterator>(versionCompare);
    for (int s = 0; s < kSources; ++s) {
      if (subset & (1u << s)) merge->AddIterator(Open(s));
    }
    return merge;
  }

  static std::vector<std::pair<Version, std::string>> Drain(Iterator& it) {
    std::vector<std::pair<Version, std::string>> out;
    for (; it.Valid(); it.Next()) {
      const lsm::MVCCKey k = lsm::MVCCKey::Decode(it.Key());
      out.push_back(
          {{k.userKey.ToString(), k.seqno, static_cast<Operation>(k.op)}, it.Value().ToString()});
    }
    EXPECT_TRUE(it.status().ok()) << it.status().String();
    return out;
  }

  void Check(const Pattern& p) {
    SCOPED_TRACE(p.name);
    const auto visible = Build(p);
    for (unsigned subset = 1; subset < (1u << kSources); ++subset) {
      SCOPED_TRACE(fmt::format("sources {:05b}", subset));
      std::vector<std::pair<Version, std::string>> want;
      for (int s = 0; s < kSources; ++s) {
        if (!(subset & (1u << s))) continue;
        if ((s == kTableA && !tableA) || (s == kTableB && !tableB)) continue;
        for (const Version& v : visible[s]) want.push_back({v, ValueOf(s, v)});
      }
      std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
        if (a.first.userKey != b.first.userKey) return a.first.userKey < b.first.userKey;
        return a.first.seq > b.first.seq;
      });
      unsigned usable = subset;
      if (!tableA) usable &= ~(1u << kTableA);
      if (!tableB) usable &= ~(1u << kTableB);

      auto merge = Merge(usable);
      merge->SeekToFirst();
      ASSERT_EQ(Drain(*merge), want);

      // A probe for a key at a sequence number lands on its first version at
      // or below that number (or on the next key).
      for (int k : {0, p.keys / 2, p.keys - 1}) {
        for (int64_t probeSeq : {int64_t{1}, int64_t{40}, INT64_MAX}) {
          const std::string probe = MakeMVCCKey(UserKey(k), probeSeq, Operation::Seek);
          auto first = std::find_if(want.begin(), want.end(), [&](const auto& w) {
            return w.first.userKey > UserKey(k) ||
                   (w.first.userKey == UserKey(k) && w.first.seq <= probeSeq);
          });
          auto seeked = Merge(usable);
          seeked->Seek(Slice(probe));
          const auto got = Drain(*seeked);
          ASSERT_EQ(got, std::vector(first, want.end())) << UserKey(k) << "@" << probeSeq;
        }
      }
    }
  }

  uint64_t tableId = 0;
  std::unique_ptr<Memtable> memtables[2];
  std::shared_ptr<Table> tableA, tableB;
  std::vector<std::shared_ptr<Table>> level;
};

TEST_F(MergeScanTest, DisjointKeys) {
  Check({"each source its own keys", 25, [](int s, int k) -> std::vector<int64_t> {
           if (k % kSources != s) return {};
           return {int64_t(10 + k)};
         }});
}

TEST_F(MergeScanTest, SameKeysDistinctVersions) {
  // Newer sources hold newer versions, as in a tree.
  Check({"every source every key", 12, [](int s, int k) -> std::vector<int64_t> {
           const int64_t base = 100 * (kSources - s);
           return {base + 2 * k + 1, base + 2 * k};
         }});
}

TEST_F(MergeScanTest, VersionsInterleavedAcrossSources) {
  // One key's versions alternate between sources, newest anywhere; the
  // frozen memtable also holds versions newer than its mark.
  Check({"interleaved versions", 8, [](int s, int k) -> std::vector<int64_t> {
           std::vector<int64_t> seqs;
           for (int64_t v = 1; v <= 30; ++v) {
             if ((v + k) % kSources == s) seqs.push_back(v);
           }
           if (s == kFrozenMemtable && k % 2 == 0) seqs.push_back(kMark + 5 + k);
           std::reverse(seqs.begin(), seqs.end());
           return seqs;
         }});
}

TEST_F(MergeScanTest, OverlappingRangesWithGaps) {
  // Sources cover shifted, partly overlapping ranges of keys with a few
  // versions each; some keys live in one source only.
  Check({"shifted ranges", 30, [](int s, int k) -> std::vector<int64_t> {
           if (k < s * 4 || k > s * 4 + 12) return {};
           return {int64_t(50 * (s + 1) + k), int64_t(k + 1 + s * 7 % 5)};
         }});
}

}  // namespace
}  // namespace larch
