// Recorded events as the end-to-end tests compare them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"

namespace vorna::test {

// The listed events of the given types with ids above `after`, oldest first,
// each as its type and its keys in name order ("20009 dg_id=0"), whatever
// order the list and the key map give them in.
inline std::vector<std::string> event_texts(const vornapi::EventListReply& listed,
                                            const std::vector<std::uint64_t>& types,
                                            std::uint64_t after = 0) {
  std::vector<const vornapi::EventInfo*> ordered;
  for (const auto& event : listed.event_list()) {
    if (event.id() > after && std::find(types.begin(), types.end(), event.event_type()) != types.end()) {
      ordered.push_back(&event);
    }
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
  std::vector<std::string> out;
  for (const auto* event : ordered) {
    std::string text = std::to_string(event->event_type());
    const std::map<std::string, std::string> keys(event->event_keys().begin(), event->event_keys().end());
    for (const auto& [key, value] : keys) text += " " + key + "=" + value;
    out.push_back(text);
  }
  return out;
}

}  // namespace vorna::test
