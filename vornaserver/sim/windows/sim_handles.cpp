/*
 * Keeps the simulated process's handle table: each handle number maps to a shared SimObject and
 * whether it was opened overlapped. Opens are routed by path, device paths to the registered
 * namespaces newest first and any other path to a host file through the path mapper, with optional
 * scripted faults. Reads, writes and device requests copy the table entry, run on the object
 * without the lock and complete through finish(), which sets the last error and fills and signals
 * any Overlapped. Moves and deletes act on host files directly. One mutex guards the table,
 * namespaces and standard handles; it is released before object calls and object destruction.
 */
#include "vornaserver/sim/windows/sim_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "vornaserver/platform/os/path_mapper.h"
#include "vornaserver/sim/windows/sim_last_error.h"
#include "vornaserver/sim/windows/sim_pipe.h"

namespace vorna::sim {
namespace {

// An ENOENT becomes path-not-found when the caller found the parent directory missing, else
// file-not-found; a directory where a file was meant is access denied, and unlisted errnos are a
// general failure.
DWord error_from_errno(int e, bool parent_missing) {
  switch (e) {
    case ENOENT: return parent_missing ? os::err::kPathNotFound : os::err::kFileNotFound;
    case ENOTDIR: return os::err::kPathNotFound;
    case EEXIST: return os::err::kFileExists;
    case EACCES:
    case EPERM:
    case EISDIR: return os::err::kAccessDenied;
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    default: return os::err::kGenFailure;
  }
}

// A file of the host below the system root.
class HostFile final : public SimObject {
 public:
  // Owns `fd`, closed by the destructor; `path` is the Windows path as the caller wrote it and
  // keys the fault lookups.
  HostFile(int fd, std::string path, std::shared_ptr<HostFileFaults> faults)
      : fd_(fd), path_(std::move(path)), faults_(std::move(faults)) {}
  ~HostFile() override { ::close(fd_); }

  IoResult read(void* buffer, DWord length, std::optional<std::uint64_t> offset) override {
    // With an offset pread leaves the file position untouched; without one read advances it.
    const ssize_t n = offset ? ::pread(fd_, buffer, length, static_cast<off_t>(*offset))
                             : ::read(fd_, buffer, length);
    if (n < 0) return IoResult::fail(error_from_errno(errno, false));
    // Reading nothing at an explicit offset with a nonzero length is reported as end of file; a
    // plain read of nothing succeeds with 0 bytes.
    if (n == 0 && offset && length > 0) return IoResult::fail(os::err::kHandleEof);
    return IoResult::ok(static_cast<DWord>(n));
  }
  IoResult write(const void* buffer, DWord length, std::optional<std::uint64_t> offset) override {
    if (const DWord fault = injected(HostFileOp::kWrite)) {
      // An injected write fault first writes half the bytes and then fails, so the file is left
      // partly written; with length 4096, 2048 bytes reach the file.
      write_bytes(buffer, length / 2, offset);
      return IoResult::fail(fault);
    }
    return write_bytes(buffer, length, offset);
  }
  DWord seek(std::int64_t distance, DWord method, std::int64_t* new_position) override {
    // Any method other than begin or current seeks from the end.
    const int whence = method == os::seek::kBegin     ? SEEK_SET
                       : method == os::seek::kCurrent ? SEEK_CUR
                                                      : SEEK_END;
    const off_t at = ::lseek(fd_, static_cast<off_t>(distance), whence);
    // Every lseek failure is reported as an invalid parameter, whatever errno says.
    if (at < 0) return os::err::kInvalidParameter;
    if (new_position != nullptr) *new_position = at;
    return os::err::kSuccess;
  }
  DWord flush() override {
    if (const DWord fault = injected(HostFileOp::kFlush)) return fault;
    // This file's own bytes go out to the host's disk. Not fsync: on a host
    // file system that journals data in order, fsync commits the journal and
    // waits for every dirty byte of the host first, here the member drives'
    // backing files too, which on a real machine are other disks; a flush of
    // the configuration then waited seconds behind the members' writes.
    constexpr unsigned kWholeFileOut =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    // Offset 0 with length 0 covers the file through its end.
    return ::sync_file_range(fd_, 0, 0, kWholeFileOut) == 0 ? os::err::kSuccess : error_from_errno(errno, false);
  }

 private:
  DWord injected(HostFileOp op) const {
    // With no fault set attached, or no fault scripted for this op and path, the op proceeds.
    return faults_ ? faults_->take_or({op, path_}, os::err::kSuccess) : os::err::kSuccess;
  }
  IoResult write_bytes(const void* buffer, DWord length, std::optional<std::uint64_t> offset) {
    const ssize_t n = offset ? ::pwrite(fd_, buffer, length, static_cast<off_t>(*offset))
                             : ::write(fd_, buffer, length);
    if (n < 0) return IoResult::fail(error_from_errno(errno, false));
    return IoResult::ok(static_cast<DWord>(n));
  }

  int fd_;
  std::string path_;
  std::shared_ptr<HostFileFaults> faults_;
};

// An event object: waiting returns once it is set; an auto-reset event is
// cleared again by the wait that saw it set.
class SimEvent final : public SimObject {
 public:
  SimEvent(bool manual_reset, bool initial_state)
      : manual_reset_(manual_reset), set_(initial_state) {}

  // notify_all wakes every waiter; for an auto-reset event only the first to reacquire the lock
  // sees it set and clears it, and the others go back to waiting.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // No timeout waits forever; the predicate absorbs spurious wakeups, and a timeout returns
  // kWaitTimeout without touching the state.
  DWord wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    auto is_set = [&] { return set_; };
    if (!timeout) {
      changed_.wait(lock, is_set);
    } else if (!changed_.wait_for(lock, *timeout, is_set)) {
      return os::kWaitTimeout;
    }
    if (!manual_reset_) set_ = false;
    return os::kWaitObject0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const bool manual_reset_;
  bool set_;
};

bool is_device_path(std::string_view p) {
  // The first four characters must be two backslashes, then '?' or '.', then a backslash.
  return p.size() >= 4 && (p[0] == '\\' && p[1] == '\\' && (p[2] == '?' || p[2] == '.') &&
                           p[3] == '\\');
}

bool parent_missing(const std::filesystem::path& host) {
  struct stat st {};
  // Any stat failure of the parent, not only absence, counts as missing.
  return ::stat(host.parent_path().c_str(), &st) != 0;
}

// Makes a rename in `folder` durable, as a write-through move does on the host.
DWord flush_folder(const std::filesystem::path& folder) {
  // Syncs the directory itself so its entries written by a rename reach the disk.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error_from_errno(errno, false);
  const int rc = ::fsync(fd);
  // errno is saved before close, which may change it.
  const int e = errno;
  ::close(fd);
  return rc == 0 ? os::err::kSuccess : error_from_errno(e, false);
}

}  // namespace

std::shared_ptr<SimObject> open_host_file(const OpenRequest& request, DWord* error,
                                          std::shared_ptr<HostFileFaults> faults) {
  if (faults) {
    // The fault is checked before the host is touched, so a failed open creates no file.
    if (const auto fault = faults->take({HostFileOp::kCreate, request.path})) {
      *error = *fault;
      return nullptr;
    }
  }
  const auto host = os::to_host_path(request.path);
  int flags = O_CLOEXEC;
  const bool write = (request.access & os::access::kGenericWrite) != 0;
  const bool read = (request.access & os::access::kGenericRead) != 0;
  // Neither read nor write access opens read-only.
  flags |= (read && write) ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  switch (request.disposition) {
    case os::disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case os::disposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case os::disposition::kOpenExisting: break;
    case os::disposition::kOpenAlways: flags |= O_CREAT; break;
    case os::disposition::kTruncateExisting: flags |= O_TRUNC; break;
    default: *error = os::err::kInvalidParameter; return nullptr;
  }
  // Mode 0644 applies only when the file is created.
  const int fd = ::open(host.c_str(), flags, 0644);
  if (fd < 0) {
    const int e = errno;
    *error = error_from_errno(e, parent_missing(host));
    return nullptr;
  }
  struct stat st {};
  // A directory opens on the host but is refused here, with the descriptor closed first.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *error = os::err::kAccessDenied;
    return nullptr;
  }
  return std::make_shared<HostFile>(fd, request.path, std::move(faults));
}

os::Handle SimHandles::create_file(std::string_view path, DWord access, DWord share,
                                   DWord disposition, DWord flags) {
  OpenRequest request{std::string(path), access, share, disposition, flags};
  DWord error = os::err::kSuccess;
  std::shared_ptr<SimObject> object;
  if (is_device_path(path)) {
    std::vector<DeviceNamespace> namespaces;
    {
      std::lock_guard lock(mutex_);
      // The namespaces are copied and called without the lock, so a resolver can call back into
      // this table.
      namespaces = namespaces_;
    }
    // Newest registration first; the loop stops at the first resolver that returns an object or
    // sets an error.
    for (auto it = namespaces.rbegin(); it != namespaces.rend() && !object && !error; ++it) {
      object = (*it)(request, &error);
    }
    if (!object && !error) error = os::err::kFileNotFound;
  } else {
    object = open_host_file(request, &error, faults_);
  }
  if (!object) {
    // A failure that left no error number is reported as a general failure.
    os::set_last_error(error ? error : os::err::kGenFailure);
    return os::kInvalidHandle;
  }
  os::set_last_error(os::err::kSuccess);
  return insert(std::move(object), request.overlapped());
}

os::Handle SimHandles::insert(std::shared_ptr<SimObject> object, bool overlapped) {
  std::lock_guard lock(mutex_);
  const os::Handle h = next_;
  // Handles run 0x100, 0x104, 0x108...; next_ only grows, so a closed handle's number is not
  // reused.
  next_ += 4;  // handle values are multiples of four, as on the host
  table_[h] = Entry{std::move(object), overlapped};
  return h;
}

std::shared_ptr<SimObject> SimHandles::lookup(os::Handle h) const {
  Entry e;
  return lookup_entry(h, &e) ? e.object : nullptr;
}

size_t SimHandles::open_handle_count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

bool SimHandles::lookup_entry(os::Handle h, Entry* entry) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(h);
  if (it == table_.end()) return false;
  *entry = it->second;
  return true;
}

bool SimHandles::finish(const IoResult& result, DWord* transferred, os::Overlapped* overlapped,
                        bool handle_overlapped) {
  // A pending result on a handle opened overlapped, with an Overlapped given, stores its outcome
  // there, sets the event and returns false with kIoPending; get_overlapped_result delivers it
  // later.
  if (result.pending && handle_overlapped && overlapped != nullptr) {
    overlapped->internal = result.error;
    overlapped->internal_high = result.transferred;
    signal_completion(*overlapped);
    return fail_with(os::err::kIoPending);
  }
  if (transferred != nullptr) *transferred = result.transferred;
  // A completed request also fills and signals any Overlapped it carried.
  if (overlapped != nullptr) {
    overlapped->internal = result.error;
    overlapped->internal_high = result.transferred;
    signal_completion(*overlapped);
  }
  os::set_last_error(result.error);
  return result.error == os::err::kSuccess;
}

template <typename Transfer>
bool SimHandles::transfer(os::Handle h, DWord* transferred, os::Overlapped* overlapped,
                          Transfer&& run) {
  Entry e;
  // The entry is copied, so the object stays alive through the call even if the handle is closed
  // meanwhile.
  if (!lookup_entry(h, &e)) {
    return fail_with(os::err::kInvalidHandle);
  }
  std::optional<std::uint64_t> offset;
  // Only a caller's Overlapped supplies an offset; otherwise the object uses its own position.
  if (overlapped != nullptr) offset = overlapped->offset;
  return finish(run(*e.object, offset, e.overlapped), transferred, overlapped, e.overlapped);
}

bool SimHandles::read_file(os::Handle h, void* buffer, DWord length, DWord* transferred,
                           os::Overlapped* overlapped) {
  return transfer(h, transferred, overlapped, [&](SimObject& object, auto offset, bool) {
    return object.read(buffer, length, offset);
  });
}

bool SimHandles::write_file(os::Handle h, const void* buffer, DWord length, DWord* transferred,
                            os::Overlapped* overlapped) {
  return transfer(h, transferred, overlapped, [&](SimObject& object, auto offset, bool) {
    return object.write(buffer, length, offset);
  });
}

template <typename Call>
bool SimHandles::status_call(os::Handle h, Call&& call) {
  Entry e;
  if (!lookup_entry(h, &e)) {
    return fail_with(os::err::kInvalidHandle);
  }
  const DWord error = call(*e.object);
  os::set_last_error(error);
  return error == os::err::kSuccess;
}

bool SimHandles::set_file_pointer(os::Handle h, std::int64_t distance,
                                  std::int64_t* new_position, DWord move_method) {
  return status_call(h, [&](SimObject& object) {
    return object.seek(distance, move_method, new_position);
  });
}

bool SimHandles::flush_file_buffers(os::Handle h) {
  return status_call(h, [&](SimObject& object) { return object.flush(); });
}

bool SimHandles::device_io_control(os::Handle h, DWord code, const void* in, DWord in_size,
                                   void* out, DWord out_size, DWord* returned,
                                   os::Overlapped* overlapped) {
  return transfer(h, returned, overlapped, [&](SimObject& object, auto, bool overlapped_handle) {
    // The device request is told whether its handle was opened overlapped.
    return object.ioctl(code, in, in_size, out, out_size, overlapped_handle);
  });
}

bool SimHandles::get_overlapped_result(os::Handle h, os::Overlapped* overlapped,
                                       DWord* transferred, bool wait) {
  Entry e;
  if (!lookup_entry(h, &e)) {
    return fail_with(os::err::kInvalidHandle);
  }
  if (overlapped == nullptr) {
    return fail_with(os::err::kInvalidParameter);
  }
  // The simulated devices decide a pending request's outcome when it is made
  // (and set its event then); it is delivered here.
  if (wait && os::is_valid_handle(overlapped->event)) {
    // A closed or unknown event handle skips the wait.
    if (auto event = lookup(overlapped->event)) event->wait(std::nullopt);
  }
  if (transferred != nullptr) *transferred = static_cast<DWord>(overlapped->internal_high);
  const auto error = static_cast<DWord>(overlapped->internal);
  os::set_last_error(error);
  return error == os::err::kSuccess;
}

bool SimHandles::close_handle(os::Handle h) {
  std::shared_ptr<SimObject> released;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(h);
    if (it == table_.end()) {
      return fail_with(os::err::kInvalidHandle);
    }
    // The object is moved out so its destructor runs after the lock is released.
    released = std::move(it->second.object);
    table_.erase(it);
  }
  return succeed();
}

bool SimHandles::create_pipe(os::Handle* read_end, os::Handle* write_end, DWord size) {
  // Both ends share one PipeState; size 0 takes kDefaultPipeSize.
  auto pipe = std::make_shared<PipeState>(size == 0 ? kDefaultPipeSize : size);
  *read_end = insert(std::make_shared<PipeReadEnd>(pipe));
  *write_end = insert(std::make_shared<PipeWriteEnd>(pipe));
  return succeed();
}

DWord SimHandles::wait_for_single_object(os::Handle h, DWord timeout_ms) {
  Entry e;
  if (!lookup_entry(h, &e)) {
    os::set_last_error(os::err::kInvalidHandle);
    return os::kWaitFailed;
  }
  std::optional<std::chrono::milliseconds> timeout;
  // kInfinite means no timeout; the object's wait decides the result.
  if (timeout_ms != os::kInfinite) timeout = std::chrono::milliseconds(timeout_ms);
  return e.object->wait(timeout);
}

bool SimHandles::move_file_ex(std::string_view existing, std::string_view new_name,
                              DWord flags) {
  if (is_device_path(existing) || is_device_path(new_name)) {
    return fail_with(os::err::kInvalidParameter);
  }
  // The fault is keyed by the existing path and checked before anything moves.
  if (const auto fault = faults_->take({HostFileOp::kMove, std::string(existing)})) {
    return fail_with(*fault);
  }
  const auto from = os::to_host_path(existing);
  const auto to = os::to_host_path(new_name);
  const unsigned mode = (flags & os::move_flag::kReplaceExisting) ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), mode) != 0) {
    const int e = errno;
    // An existing target reports kAlreadyExists here, not the kFileExists that open uses.
    if (e == EEXIST) return fail_with(os::err::kAlreadyExists);
    if (e == ENOENT) {
      return fail_with(parent_missing(from) || parent_missing(to) ? os::err::kPathNotFound
                                                                    : os::err::kFileNotFound);
    }
    return fail_with(error_from_errno(e, false));
  }
  if (flags & os::move_flag::kWriteThrough) {
    // The destination folder is synced, then the source folder when it differs, so both entries
    // persist; the first error stops.
    DWord error = flush_folder(to.parent_path());
    if (!error && from.parent_path() != to.parent_path()) error = flush_folder(from.parent_path());
    if (error) return fail_with(error);
  }
  return succeed();
}

bool SimHandles::delete_file(std::string_view path) {
  if (is_device_path(path)) return fail_with(os::err::kInvalidParameter);
  if (const auto fault = faults_->take({HostFileOp::kDelete, std::string(path)})) {
    return fail_with(*fault);
  }
  const auto host = os::to_host_path(path);
  struct stat st {};
  // Directories are refused before unlink; a failed stat falls through and unlink reports the
  // error.
  if (::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail_with(os::err::kAccessDenied);
  }
  if (::unlink(host.c_str()) != 0) {
    const int e = errno;
    return fail_with(error_from_errno(e, parent_missing(host)));
  }
  return succeed();
}

os::Handle SimHandles::create_event(bool manual_reset, bool initial_state) {
  os::set_last_error(os::err::kSuccess);
  return insert(std::make_shared<SimEvent>(manual_reset, initial_state));
}

void SimHandles::signal_completion(const os::Overlapped& overlapped) {
  if (!os::is_valid_handle(overlapped.event)) return;
  // Only SimEvent objects are set; other object kinds and closed handles are ignored.
  if (auto event = std::dynamic_pointer_cast<SimEvent>(lookup(overlapped.event))) event->set();
}

bool SimHandles::get_numa_node_number(os::Handle h, std::uint16_t* node) {
  return status_call(h, [&](SimObject& object) { return object.numa_node(node); });
}

os::Handle SimHandles::get_std_handle(DWord which) {
  std::lock_guard lock(mutex_);
  const auto it = std_handles_.find(which);
  return it != std_handles_.end() ? it->second : os::kInvalidHandle;
}

bool SimHandles::set_std_handle(DWord which, os::Handle h) {
  std::lock_guard lock(mutex_);
  // Any value is stored unchecked, replacing an earlier one.
  std_handles_[which] = h;
  return true;
}

void SimHandles::add_device_namespace(DeviceNamespace resolver) {
  std::lock_guard lock(mutex_);
  // Appended, and create_file asks the newest first.
  namespaces_.push_back(std::move(resolver));
}

}  // namespace vorna::sim
