// The per-item results of a reply that report a failure. Replies that act on
// several drives, groups or targets at once answer OK as a whole and carry
// one result per item: a message with an integer `code` (a gRPC status code,
// 0 for success) and a string `error_message`. Such results are recognised
// by that shape in the descriptors, wherever they sit in the reply.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorna::client {

struct ItemFailure {
  // What the item is, e.g. `id 0` or `reqname "nvme9"`; the list and its
  // position (`pds[2]`) when the item names nothing.
  std::string item;
  std::int64_t code = 0;
  std::string message;
};

// Whether messages of `type` are per-item results.
bool is_item_result(const google::protobuf::Descriptor& type);

// Every item result in `reply` whose code is not 0, in the reply's order.
std::vector<ItemFailure> failed_items(const google::protobuf::Message& reply);

}  // namespace vorna::client
