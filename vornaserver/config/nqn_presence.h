// Whether a drive named by its NVMe qualified name is on the host.
#pragma once

#include <string>

namespace vorna {

// Looks the controller up among those on the product driver, then among those
// on the inbox NVMe driver.
bool nvme_controller_present(const std::string& nqn);

}  // namespace vorna
