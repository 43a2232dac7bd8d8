#include "vornaserver/events/event_codes.h"

namespace vorna {

int pd_state_event_code(std::int32_t state) {
  switch (state) {
    case 1: return event_code::kPdStateOnline;            // PDS_ONLINE
    case 3: return event_code::kPdStateFailed;            // PDS_FAILED
    case 4: return event_code::kPdStateOffline;           // PDS_OFFLINE
    case 5: return event_code::kPdStateRebuild;           // PDS_REBUILD
    case 6: return event_code::kPdStateMissing;           // PDS_MISSING
    case 7: return event_code::kPdStateUnconfiguredGood;  // PDS_UNCONFIGURED_GOOD
    case 8: return event_code::kPdStateUnconfiguredBad;   // PDS_UNCONFIGURED_BAD
    default: return -1;
  }
}

int dg_state_event_code(std::int32_t state) {
  switch (state) {
    case 1: return event_code::kDgStateOffline;            // DGS_OFFLINE
    case 2: return event_code::kDgStateOptimal;            // DGS_OPTIMAL
    case 3: return event_code::kDgStateDegraded;           // DGS_DEGRADED
    case 4: return event_code::kDgStatePartiallyDegraded;  // DGS_PARTIALLY_DEGRADED
    case 5: return event_code::kDgStateRecovery;           // DGS_RECOVERY
    case 6: return event_code::kDgStateFailed;             // DGS_FAILED
    case 7: return event_code::kDgStateInit;               // DGS_INIT
    case 8: return event_code::kDgStateResync;             // DGS_RESYNC
    case 9: return event_code::kDgStateRescue;             // DGS_RESCUE
    default: return -1;
  }
}

}  // namespace vorna
