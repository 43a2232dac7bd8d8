// The start-up step that hands the NVMe devices the configuration does not
// own back to the inbox driver.
#pragma once

namespace vorna {

// Releases every NVMe device on the product's driver whose NQN is none of the
// configured drives' GUIDs.
void ReleaseUnusedDrives();

}  // namespace vorna
