// The words the edit requests take: the attributes of PhysicalDriveEdit,
// DriveGroupEdit and VirtualDriveEdit, and the fixed values those attributes
// accept. The edit methods compare against these names; docs/admin.md lists
// the same words, and a test holds the two together. The marker words of a
// physical drive and the rebuild speeds are read by their parsers
// (states/state_text.h). All compared exactly, case-sensitively.
#pragma once

#include <array>
#include <string_view>

namespace vorna::edit_words {

// Attributes shared by more than one edit.
inline constexpr std::string_view kMarker = "marker";
inline constexpr std::string_view kLocating = "locating";
inline constexpr std::string_view kLocateStart = "start";
inline constexpr std::string_view kLocateStop = "stop";
inline constexpr std::array kLocatingValues{kLocateStart, kLocateStop};

// PhysicalDriveEdit.
inline constexpr std::string_view kHotspare = "hotspare";
inline constexpr std::array kPhysicalDriveAttributes{kMarker, kHotspare, kLocating};
// Besides these, a hotspare value is a list of drive-group ids.
inline constexpr std::string_view kHotspareNone = "none";
inline constexpr std::string_view kHotspareGlobal = "global";
inline constexpr std::array kHotspareWords{kHotspareNone, kHotspareGlobal};

// DriveGroupEdit.
inline constexpr std::string_view kRebuildSpeed = "rebuild_speed";
inline constexpr std::string_view kRescueMode = "rescue_mode";
inline constexpr std::array kDriveGroupAttributes{kRebuildSpeed, kLocating, kRescueMode, kMarker};
inline constexpr std::string_view kRescueOn = "on";
inline constexpr std::array kRescueModeValues{kRescueOn};
inline constexpr std::string_view kForcedOnline = "forced_online";
inline constexpr std::array kDriveGroupMarkerValues{kForcedOnline};

// VirtualDriveEdit. Besides "none", a stripe-cache value is the disk path of
// the virtual drive that is to cache the edited one.
inline constexpr std::string_view kStripeCache = "stripecache";
inline constexpr std::array kVirtualDriveAttributes{kStripeCache};
inline constexpr std::string_view kStripeCacheNone = "none";
inline constexpr std::array kStripeCacheWords{kStripeCacheNone};

}  // namespace vorna::edit_words
