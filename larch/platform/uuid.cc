#include "platform/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <stdexcept>

namespace hd::uuid {

uuid random() {
  boost::uuids::random_generator generator;
  const boost::uuids::uuid generated = generator();
  uuid id;
  std::copy(generated.begin(), generated.end(), id.bytes.begin());
  id.bytes[6] = 0x40 | (id.bytes[6] & 0x0F);
  id.bytes[8] = 0x80 | (id.bytes[8] & 0x3F);
  return id;
}

std::string to_string(const uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[id.bytes[i] >> 4];
    text += kDigits[id.bytes[i] & 0xF];
  }
  return text;
}

uuid from_string(std::string_view text) {
  // The boost parser also takes braces and undashed text; only the canonical
  // form is a UUID here.
  bool canonical = text.size() == 36;
  for (size_t i = 0; canonical && i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    canonical =
        dash_position ? text[i] == '-' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  if (!canonical) throw std::invalid_argument("hd::uuid::from_string: Failed to convert string");
  const boost::uuids::uuid parsed = boost::uuids::string_generator()(text.begin(), text.end());
  uuid id;
  std::copy(parsed.begin(), parsed.end(), id.bytes.begin());
  return id;
}

}  // namespace hd::uuid
