#pragma once

#include <string>
#include <string_view>

namespace toolkit {

// A server version text such as "7.6.2", or an analytics product's version
// ("1.0.3-vireo", "2.0.0-insight-suite") that maps onto a server version.
class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  // The server version this stands for: analytics versions through their
  // table, "" and "0.0.0" as "8.0.0", anything else unchanged.
  Version ServerVersion() const;

  bool Older(const Version& other) const { return compare(other) < 0; }
  bool Newer(const Version& other) const { return compare(other) > 0; }
  bool AtLeast(const Version& other) const { return compare(other) >= 0; }
  // Same server version, when this text is itself a valid version; otherwise
  // the same text.
  bool Equal(const Version& other) const;

  bool IsVireo() const;
  bool IsInsightSuite() const;

  // -1, 0 or 1, comparing the server versions as semantic versions; a text
  // that is no valid version is below every valid one.
  int compare(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::string text_;
};

// A cluster's lowest node version and whether its nodes differ.
struct ClusterVersion {
  Version MinVersion;  // JSON "min_version"
  bool Mixed = false;  // JSON "is_mixed_cluster"
};

// Keeps the part before the first "-" and the analytics edition marker:
// "7.6.2-3721" gives "7.6.2", "1.0.3-1234-vireo" gives "1.0.3-vireo".
Version ParseVersion(std::string_view text);

}  // namespace toolkit
