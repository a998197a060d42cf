#include "orreryproto/proto_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace orreryproto {

std::string EnumString(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::string MessageString(const google::protobuf::Message* msg) {
  if (msg == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(*msg, &out);
  // Single-line mode leaves a trailing space after the last field.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace orreryproto
