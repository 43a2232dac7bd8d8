// The volumes on a disk, and the disk attributes (offline, read-only) the
// server changes around them: a disk a virtual drive presents is taken
// offline or made read-only with its volumes locked and dismounted, and a
// disk with a volume on it is never claimed as a drive.
// Results are 0 or a negative errno (platform/os/error_codes.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornaserver/platform/os/types.h"
#include "vornaserver/platform/unique_handle.h"

namespace vorna {

// Every volume with an extent on the open disk, opened for reading; empty when
// the disk's number cannot be read or it holds no volume. The handles close
// when the list goes.
std::vector<UniqueHandle> open_disk_volumes(os::Handle disk);

// Locks the volume (a bounded number of attempts, paced) and dismounts it.
void lock_and_dismount_volume(os::Handle volume);

// Sets (or clears) the attribute bits of `mask` on the open disk, for as
// long as the disk is there. True when Windows accepted the change.
bool set_disk_attribute(os::Handle disk, std::uint64_t mask, bool set);

// Takes the disk at `path` offline (read-only first, then offline, each with
// its volumes locked and dismounted) or brings it back online. 0; -11 when
// the disk cannot be opened. A refused attribute change is logged only.
int set_disk_offline(const std::string& path, bool offline);
// The offline and read-only attributes of the disk at `path` (the bits of
// os::storage). 0; -11 when the disk cannot be opened, -5 when it does not
// answer.
int get_disk_attributes(const std::string& path, std::uint64_t* attributes);
// Gives the disk at `path` back exactly the offline and read-only attributes
// of `attributes` (as get_disk_attributes read them), in one change.
// 0; -11 when the disk cannot be opened, -5 when the change is refused.
int restore_disk_attributes(const std::string& path, std::uint64_t attributes);
// Makes the disk at `path` read-only or writable around locked volumes.
// 0; -11 when the disk cannot be opened.
int set_disk_readonly(const std::string& path, bool readonly);

// Whether some volume lies on the disk at `path`. A disk that cannot be
// checked counts as holding one: claiming it could destroy a mounted file system.
bool disk_has_volume(const std::string& path);

// Whether the WWID a disk reports denotes the virtual drive named `nqn`:
// the same text, the same text after an "i" in place of the first
// character, or any 12 characters followed by the NQN. Empty texts never match.
bool match_vd_wwid(const std::string& wwid, const std::string& nqn);

// Finds the disk the product's driver presents for the virtual drive named
// `nqn`: 0 with `path` "\\.\PHYSICALDRIVE<n>" (or the disk's interface path
// when its number cannot be read); -2 with `path` "N/A" when no disk matches.
int get_vd_physical_drive(const std::string& nqn, std::string& path);

inline constexpr const char* kNoDiskPath = "N/A";

inline constexpr int kLockVolumeAttempts = 50;
inline constexpr int kLockVolumePauseMs = 100;

}  // namespace vorna
