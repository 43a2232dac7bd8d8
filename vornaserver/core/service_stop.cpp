// Placeholder until the stop sequence is built.
#include "vornaserver/core/vorna_service.h"

namespace vorna {

bool VornaService::PrepareShutdown() { return true; }

void VornaService::Stop() {}

}  // namespace vorna
