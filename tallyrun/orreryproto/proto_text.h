#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

// Text forms of schema records for diagnostics, without the protobuf headers.
namespace orreryproto {

// The name the enumeration gives `number`; a number it does not name reads
// as its decimal digits ("7", "-1"), since such numbers travel unchanged.
std::string EnumString(const google::protobuf::EnumDescriptor* type, int number);

// The record on one line in the text format, undeclared fields included;
// "<nil>" for an absent record and an empty text for an empty one.
std::string MessageString(const google::protobuf::Message* msg);

}  // namespace orreryproto
