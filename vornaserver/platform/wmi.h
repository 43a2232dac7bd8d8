// Queries of the management instrumentation (WMI) in WQL.
// Results are 0 or os::kFailed (platform/os/error_codes.h).
#pragma once

#include <memory>
#include <string>

#include "vornaserver/platform/os/wmi.h"

namespace vorna {

// Creates the locator and connects it to `name_space` with the server's proxy
// blanket. The caller has initialised COM on the thread. 0 with both objects
// held; -1 after a logged failure, with everything released and COM
// uninitialised.
int wmi_connect(std::unique_ptr<os::WmiLocator>& locator,
                std::unique_ptr<os::WmiServices>& services, os::WStringView name_space);

// Reads `property` of every instance of `class_name` in `name_space`; the last
// instance's value stays in `value`. A number or boolean property reads as its
// text, a missing or empty one as the empty text. Sets COM up and tears it down
// again around the query. 0, or -1 after a logged failure.
int wmi_query(os::WStringView name_space, os::WStringView property, const std::string& class_name,
              std::string& value);

// The text form of a property value, as the query hands it out.
std::string wmi_value_text(const os::WmiValue& value);

}  // namespace vorna
