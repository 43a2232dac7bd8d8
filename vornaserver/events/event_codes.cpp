/*
 * Maps a drive or drive group state value to the event code for entering that state, for callers
 * that record state transitions with AddEvent.
 */
#include "vornaserver/events/event_codes.h"

#include "vornaserver/api/proto/vornaapi_public.pb.h"
#include "vornaserver/platform/os/error_codes.h"

namespace vorna {

// The switch takes a raw int32, so a value outside the enum still reaches the default case.
int pd_state_event_code(std::int32_t state) {
  switch (state) {
    case vornapi::PDS_ONLINE: return event_code::kPdStateOnline;
    case vornapi::PDS_FAILED: return event_code::kPdStateFailed;
    case vornapi::PDS_OFFLINE: return event_code::kPdStateOffline;
    case vornapi::PDS_REBUILD: return event_code::kPdStateRebuild;
    case vornapi::PDS_MISSING: return event_code::kPdStateMissing;
    case vornapi::PDS_UNCONFIGURED_GOOD: return event_code::kPdStateUnconfiguredGood;
    case vornapi::PDS_UNCONFIGURED_BAD: return event_code::kPdStateUnconfiguredBad;
    // Any state not listed here yields os::kFailed instead of a code.
    default: return os::kFailed;
  }
}

int dg_state_event_code(std::int32_t state) {
  switch (state) {
    case vornapi::DGS_OFFLINE: return event_code::kDgStateOffline;
    case vornapi::DGS_OPTIMAL: return event_code::kDgStateOptimal;
    case vornapi::DGS_DEGRADED: return event_code::kDgStateDegraded;
    case vornapi::DGS_PARTIALLY_DEGRADED: return event_code::kDgStatePartiallyDegraded;
    case vornapi::DGS_RECOVERY: return event_code::kDgStateRecovery;
    case vornapi::DGS_FAILED: return event_code::kDgStateFailed;
    case vornapi::DGS_INIT: return event_code::kDgStateInit;
    case vornapi::DGS_RESYNC: return event_code::kDgStateResync;
    case vornapi::DGS_RESCUE: return event_code::kDgStateRescue;
    // Only these nine group states have an event; every other value falls through to os::kFailed.
    default: return os::kFailed;
  }
}

}  // namespace vorna
