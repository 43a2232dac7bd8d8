#include "vornaserver/config/object_uuid.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

// 2021-01-01 00:00:00 local time with daylight saving off, in seconds since 1970.
std::int64_t origin_seconds() {
  static const std::int64_t origin = [] {
    std::tm t{};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = 0;
    return static_cast<std::int64_t>(std::mktime(&t));
  }();
  return origin;
}

std::int64_t now_ms_since_origin() {
  using namespace std::chrono;
  const auto since_1970 = duration_cast<milliseconds>(os::clock().now().time_since_epoch());
  return since_1970.count() - origin_seconds() * 1000;
}

// Nanoseconds within the current second of the monotonic counter.
unsigned random_seed() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(os::clock().steady_now().time_since_epoch()).count();
  return static_cast<unsigned>(ns % 1000000000);
}

std::mutex id_mutex;
std::int64_t previous_ms = -1;

}  // namespace

std::uint64_t make_object_uuid(std::uint32_t kind) {
  std::lock_guard lock(id_mutex);
  std::int64_t ms = now_ms_since_origin();
  while (ms == previous_ms) {
    os::clock().sleep(std::chrono::milliseconds(1));
    ms = now_ms_since_origin();
  }
  // A clock stepped back must not hand out an identifier that was already given.
  if (ms < previous_ms) ms = previous_ms + 1;
  previous_ms = ms;
  std::srand(random_seed());
  const auto r = static_cast<std::uint64_t>(std::rand());
  return static_cast<std::uint64_t>(ms) << 22 | (r & 0xFF) << 6 | (kind & 0x3F);
}

}  // namespace vorna
