// Placeholder until activation is built: the service stays inactive.
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

int VornaService::Activate(bool /*lock_held*/) { return -os::kENOSYS; }

}  // namespace vorna
