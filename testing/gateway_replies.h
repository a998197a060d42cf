#pragma once

// Replies of the fake gateway's services in the rich error model. Brings in
// the protobuf headers: include it only from the services' .cc files.

#include <string>
#include <utility>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "testing/fake_gateway.h"

namespace hd_testing {

inline constexpr int kGrpcNotFound = 5;
inline constexpr int kGrpcAlreadyExists = 6;
inline constexpr int kGrpcInternal = 13;

// One message, OK.
template <typename Msg>
GatewayReply OkReply(const Msg& msg) {
  GatewayReply r;
  r.messages.push_back(msg.SerializeAsString());
  return r;
}

// A failed status; `detail` (may be null) travels packed in
// "grpc-status-details-bin".
inline GatewayReply FailReply(int code, std::string message,
                              const google::protobuf::Message* detail) {
  GatewayReply r;
  r.code = code;
  r.message = message;
  google::rpc::Status status;
  status.set_code(code);
  status.set_message(std::move(message));
  if (detail != nullptr) status.add_details()->PackFrom(*detail);
  r.details = status.SerializeAsString();
  return r;
}

// NOT_FOUND or ALREADY_EXISTS naming the resource in a ResourceInfo.
inline GatewayReply ResourceReply(int code, const std::string& type, const std::string& name) {
  google::rpc::ResourceInfo info;
  info.set_resource_type(type);
  info.set_resource_name(name);
  return FailReply(code, type + (code == kGrpcNotFound ? " not found" : " exists"), &info);
}

}  // namespace hd_testing
