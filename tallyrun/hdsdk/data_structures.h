#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

// Documents presented as data structures: a JSON array as a list, a queue
// or a set, a JSON object as a map. Nothing is cached: every call is one or
// a few requests on the document as the server holds it, each under
// operation control with its own op name ("list_append", "queue_pop", ...).
// Concurrent writers are resolved by the server; the read-modify-write
// calls (queue Pop, set Remove) retry on a CAS race, 16 attempts at most.
//
// Decoded elements come back with every number as a double. Each handle
// keeps its collection; handles are cheap and thread-safe.
namespace hdsdk {

class Collection;

class HaldenList {
 public:
  HaldenList(std::shared_ptr<const Collection> collection, std::string id)
      : collection_(std::move(collection)), id_(std::move(id)) {}

  base::Result<std::vector<nlohmann::json>> Iterator() const;
  // A negative index counts from the end.
  base::Error At(int index, nlohmann::json* dest) const;
  base::Error RemoveAt(int index) const;
  // Append and Prepend create a missing document.
  base::Error Append(const nlohmann::json& value) const;
  base::Error Prepend(const nlohmann::json& value) const;
  // The first element of the value's own type equal to it; -1 when none
  // (the integer 5 does not match the stored 5, which decodes as 5.0).
  base::Result<int> IndexOf(const nlohmann::json& value) const;
  base::Result<int> Size() const;
  // Removes the document.
  base::Error Clear() const;

 private:
  std::shared_ptr<const Collection> collection_;
  std::string id_;
};

// First in, first out: Push adds at the front, Pop takes from the end.
class HaldenQueue {
 public:
  HaldenQueue(std::shared_ptr<const Collection> collection, std::string id)
      : id_(std::move(id)), collection_(std::move(collection)) {}

  // Newest first.
  base::Result<std::vector<nlohmann::json>> Iterator() const;
  base::Error Push(const nlohmann::json& value) const;
  // Two concurrent pops never take one element. After a failure `dest`
  // may hold the element the last attempt read.
  base::Error Pop(nlohmann::json* dest) const;
  base::Result<int> Size() const;
  base::Error Clear() const;

 private:
  std::string id_;
  std::shared_ptr<const Collection> collection_;
};

// A key is always one member, whatever characters it holds.
class HaldenMap {
 public:
  HaldenMap(std::shared_ptr<const Collection> collection, std::string id)
      : collection_(std::move(collection)), id_(std::move(id)) {}

  base::Result<std::map<std::string, nlohmann::json>> Iterator() const;
  base::Error At(const std::string& key, nlohmann::json* dest) const;
  // Creates a missing document.
  base::Error Add(const std::string& key, const nlohmann::json& value) const;
  base::Error Remove(const std::string& key) const;
  base::Result<bool> Exists(const std::string& key) const;
  base::Result<int> Size() const;
  base::Result<std::vector<std::string>> Keys() const;
  base::Result<std::vector<nlohmann::json>> Values() const;
  base::Error Clear() const;

 private:
  std::shared_ptr<const Collection> collection_;
  std::string id_;
};

// Uniqueness is the server's add-unique; membership and removal look at
// string elements only.
class HaldenSet {
 public:
  HaldenSet(std::shared_ptr<const Collection> collection, std::string id)
      : id_(std::move(id)), collection_(std::move(collection)) {}

  base::Result<std::vector<nlohmann::json>> Iterator() const;
  // A value already present fails with the server's path-exists error.
  base::Error Add(const nlohmann::json& value) const;
  // An absent value is no error and writes nothing.
  base::Error Remove(const std::string& value) const;
  base::Result<std::vector<nlohmann::json>> Values() const;
  base::Result<bool> Contains(const std::string& value) const;
  base::Result<int> Size() const;
  base::Error Clear() const;

 private:
  std::string id_;
  std::shared_ptr<const Collection> collection_;
};

// `key` as one sub-document path member: in backticks, a backtick doubled
// (unquoted, a key with "." or "[" would name a nested path of other data).
std::string QuotePathMember(const std::string& key);

}  // namespace hdsdk
