#pragma once

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "lsm/mvcc/item_gc_filter.h"
#include "lsm/mvcc/mvcc_key.h"
#include "platform/precondition.h"
#include "util/iobuf.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// An output item: MVCC key and value.
using MVCCItem = std::pair<Slice, IOBuf>;

// What MVCCDeltaMerge needs of a reader of one user key's versions, newest
// first (KVReaderCursor): Key/Value/ValueBuf of the version it stands on,
// Next to the key's next version, and CurrentKey, the key of the last version
// passed over.
template <typename C>
concept VersionCursor = requires(C& c, const C& cc) {
  { cc.Valid() } -> std::convertible_to<bool>;
  { cc.Key() } -> std::convertible_to<Slice>;
  { cc.Value() } -> std::convertible_to<Slice>;
  { cc.ValueBuf() } -> std::same_as<IOBuf>;
  { cc.CurrentKey() } -> std::convertible_to<Slice>;
  c.Next();
};

template <typename F>
concept MVCCOutput = requires(F& f, MVCCItem& item, Operation op) {
  { f(item, op) } -> std::same_as<Status>;
};

// Passes every version of the user key `reader` stands on through garbage
// collection: versions above the boundary go to `output` unchanged; the
// newest at or below it is kept, transformed, merged with older deltas or
// dropped; older ones are dropped. A failing output or transform status is
// returned at once. Malformed version runs are reported (ReportMVCCKey).
template <VersionCursor Cursor, MVCCOutput Output>
Status MVCCDeltaMerge(ItemGCFilter& filter, Cursor& reader, Output&& output, bool retainHistory) {
  using lsm::MVCCKey;
  auto report = [&filter](const std::string& prefix, const Slice& key) {
    ReportMVCCKey(filter.logger, filter.PlainKeysInLogs, prefix, MVCCKey::Decode(key));
  };
  auto emit = [&output](const Slice& key, IOBuf value, Operation op) {
    MVCCItem item(key, std::move(value));
    return output(item, op);
  };

  // Versions above the boundary.
  std::optional<int64_t> lastSeq;
  while (reader.Valid()) {
    const Slice key = reader.Key();
    const MVCCKey k = MVCCKey::Decode(key);
    if (filter.DropAboveSeqno > 0 && k.seqno > filter.DropAboveSeqno) {
      reader.Next();
      continue;
    }
    if (lastSeq && k.seqno == *lastSeq) {
      report("Duplicate sn found : lstSn: " + std::to_string(*lastSeq), key);
    }
    if (k.seqno <= filter.GCBoundarySeqno) break;
    Status s = emit(key, reader.ValueBuf(), static_cast<Operation>(k.op));
    if (!s.ok()) return s;
    lastSeq = k.seqno;
    reader.Next();
  }
  if (!reader.Valid()) return Status();

  // The newest version at or below the boundary.
  const Slice vKey = reader.Key();
  const MVCCKey v = MVCCKey::Decode(vKey);
  bool retain = retainHistory;
  if (retainHistory) retain = filter.historyPredicate(reader.ValueBuf());
  filter.deltaValues.clear();

  // The decided item; its key is built in the filter's key buffer.
  Slice itemKey;
  IOBuf itemValue;
  auto op = static_cast<Operation>(v.op);
  // A merged run that ended on a delete or on the key's last version leaves
  // the reader where it is.
  bool advance = true;
  // False when V went out unchanged.
  bool decided = true;

  if (op == Operation::Delta) {
    if (!filter.mergeOperator) throw std::runtime_error("merge function not available");
    // The reader moves away from V, so its key is built now; the operation
    // byte is settled by the merge.
    itemKey = EncodeMVCCKey(filter.keyBuffer, v.userKey, v.seqno, Operation::Delta);
    std::optional<IOBuf> base;
    while (reader.Valid()) {
      const Slice key = reader.Key();
      const MVCCKey c = MVCCKey::Decode(key);
      if (key.empty() || c.op == static_cast<uint8_t>(Operation::Update)) {
        base = reader.ValueBuf();
        break;
      }
      if (c.op == static_cast<uint8_t>(Operation::Delete)) break;
      if (c.op == static_cast<uint8_t>(Operation::Delta)) {
        filter.deltaValues.push_back(reader.Value().ToString());
      }
      reader.Next();
    }
    filter.operands.clear();
    for (const std::string& d : filter.deltaValues) filter.operands.emplace_back(d);
    filter.mergeScratch.clear();
    bool isDelta = false;
    IOBuf merged;
    const bool noItem = filter.mergeOperator(filter.operands, base ? &*base : nullptr,
                                             filter.mergeScratch, &merged, &isDelta);
    if (noItem && !retain) {
      filter.NItemsGarbageCollected++;
      if (base) {
        filter.NItemsMerged++;
        reader.Next();
        if (reader.Valid()) {
          report("Expected no skipped items after delta processing", reader.Key());
        }
      } else {
        while (reader.Valid()) reader.Next();
      }
      return Status();
    }
    if (noItem) {
      // Retained: the run's newest delta and its base stay as they were.
      const Slice passed = reader.CurrentKey();
      if (MVCCKey::Decode(passed).op != static_cast<uint8_t>(Operation::Delta)) {
        report("Expected a delta op ", passed);
      }
      const Slice& newest = filter.operands.front();
      Status s =
          emit(itemKey, IOBuf::WrapBufferAsValue(newest.data(), newest.size()), Operation::Delta);
      if (!s.ok()) return s;
      if (!base) report("Expected a update op ", reader.Valid() ? reader.Key() : passed);
      s = emit(reader.Key(), reader.ValueBuf(), Operation::Update);
      if (!s.ok()) return s;
      reader.Next();
      if (reader.Valid()) {
        report("Expected no skipped items after delta processing", reader.Key());
      }
      return Status();
    }
    op = isDelta ? Operation::Delta : Operation::Update;
    filter.keyBuffer.Data()[filter.keyBuffer.Used() - 1] = static_cast<char>(op);
    itemValue = std::move(merged);
    if (!isDelta) filter.NItemsMerged++;
    // With a base the step below passes over it; otherwise the reader already
    // stands past the run.
    advance = base.has_value();
  } else if (op == Operation::Update && filter.TransformEnabled) {
    HD_EXPECTS(filter.context != nullptr);
    filter.transformOutput.clear();
    Slice newValue;
    const bool drop =
        filter.context->Transform(v.userKey, reader.Value(), filter.transformOutput, newValue);
    if (!filter.context->status.ok()) return filter.context->status;
    if (drop) {
      op = Operation::Delete;
      itemKey = EncodeMVCCKey(filter.keyBuffer, v.userKey, v.seqno, op);
      filter.NItemsDropped++;
    } else {
      itemKey = EncodeMVCCKey(filter.keyBuffer, v.userKey, v.seqno, op);
      itemValue = IOBuf::WrapBufferAsValue(newValue.data(), newValue.size());
      filter.NItemsTransformed++;
    }
  } else if (op == Operation::Delete) {
    itemKey = vKey;
    itemValue = reader.ValueBuf();
  } else {
    // Updates, and operations without a meaning here, are kept as they are.
    Status s = emit(vKey, reader.ValueBuf(), op);
    if (!s.ok()) return s;
    reader.Next();
    decided = false;
  }

  if (decided) {
    if ((op == Operation::Delete || op == Operation::Delta) && filter.BottomLevel && !retain) {
      filter.NItemsGarbageCollected++;
    } else {
      Status s = emit(itemKey, std::move(itemValue), op);
      if (!s.ok()) return s;
    }
    if (advance) reader.Next();
  }

  // Older versions.
  while (reader.Valid()) {
    const Slice key = reader.Key();
    const MVCCKey k = MVCCKey::Decode(key);
    if (k.op == static_cast<uint8_t>(Operation::Update) && filter.context != nullptr) {
      filter.context->OnDrop(k.userKey, reader.Value());
    }
    filter.NItemsGarbageCollected++;
    reader.Next();
  }
  return Status();
}

}  // namespace larch
