// Placeholder until hotspare replacement is built.
#include "vornaserver/core/vorna_service.h"

namespace vorna {

bool VornaService::ReplaceFailedPdsWithHotspares() { return false; }

}  // namespace vorna
