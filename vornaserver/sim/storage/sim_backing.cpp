#include "vornaserver/sim/storage/sim_backing.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vorna::sim {
namespace {

DWord host_error(int e) { return e == ENOSPC ? os::err::kDiskFull : os::err::kGenFailure; }

// Below this a read goes straight to the host: its look for data costs a
// call of its own, more than the host's zeroing of a few hole pages.
constexpr std::uint64_t kHoleLookBytes = 64 * 1024;

// Whether [offset, offset + length) of the file is one hole: no byte was
// ever written there, or it was punched out since. A read of a hole through
// the page cache has the host zero a page for every 4 KiB and keep it
// cached, which costs more than the caller filling its own buffer (a
// member's rebuild reads whole members, mostly holes on a fresh machine).
// Data the host has not placed on its disk yet counts as data.
bool all_hole(int fd, std::uint64_t offset, std::uint64_t length) {
  const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO;  // no data from here to the end
  return static_cast<std::uint64_t>(data) >= offset + length;
}

}  // namespace

SparseBacking::~SparseBacking() {
  if (fd_ >= 0) ::close(fd_);
}

int SparseBacking::descriptor() {
  std::lock_guard lock(open_mutex_);
  if (fd_ >= 0) return fd_;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A backing left by an earlier run keeps its bytes; only its length is set.
  if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  return fd_;
}

DWord SparseBacking::read(std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) return os::err::kInvalidParameter;
  const int fd = descriptor();
  if (fd < 0) return host_error(errno);
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_error(errno);
    }
    if (n == 0) {  // cannot happen below the file's length; keep the contract anyway
      std::fill(out, out + length, 0);
      break;
    }
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return os::err::kSuccess;
}

DWord SparseBacking::write(std::uint64_t offset, const void* buffer, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) return os::err::kInvalidParameter;
  const int fd = descriptor();
  if (fd < 0) return host_error(errno);
  const auto* in = static_cast<const char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, in, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_error(errno);
    }
    in += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return os::err::kSuccess;
}

DWord SparseBacking::transfer(bool write, std::uint64_t offset,
                              std::span<const std::span<std::uint8_t>> pieces) {
  std::uint64_t length = 0;
  for (const auto& p : pieces) length += p.size();
  if (offset > size_ || length > size_ - offset) return os::err::kInvalidParameter;
  const int fd = descriptor();
  if (fd < 0) return host_error(errno);
  if (!write && length >= kHoleLookBytes && all_hole(fd, offset, length)) {
    for (const auto& p : pieces) std::fill(p.begin(), p.end(), std::uint8_t{0});
    return os::err::kSuccess;
  }
  std::vector<iovec> io;
  io.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.empty()) io.push_back(iovec{p.data(), p.size()});
  }
  std::size_t first = 0;
  while (first < io.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(io.size() - first, IOV_MAX));
    const ssize_t n = write ? ::pwritev(fd, io.data() + first, count, static_cast<off_t>(offset))
                            : ::preadv(fd, io.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_error(errno);
    }
    if (n == 0) {
      // Past the file's end (cannot happen below its length): reads see zeros.
      if (write) return os::err::kGenFailure;
      for (std::size_t i = first; i < io.size(); ++i) std::fill_n(static_cast<char*>(io[i].iov_base), io[i].iov_len, 0);
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    // Past what moved: whole pieces, then into the next one.
    auto left = static_cast<std::size_t>(n);
    while (first < io.size() && left >= io[first].iov_len) left -= io[first++].iov_len;
    if (left > 0) {
      io[first].iov_base = static_cast<char*>(io[first].iov_base) + left;
      io[first].iov_len -= left;
    }
  }
  return os::err::kSuccess;
}

DWord SparseBacking::zero(std::uint64_t offset, std::uint64_t length) {
  if (offset > size_ || length > size_ - offset) return os::err::kInvalidParameter;
  if (length == 0) return os::err::kSuccess;
  const int fd = descriptor();
  if (fd < 0) return host_error(errno);
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return os::err::kSuccess;
  }
  // A host file system without hole punching: write the zeros.
  std::vector<char> zeros(std::min<std::uint64_t>(length, 1u << 20), 0);
  while (length > 0) {
    const auto n = std::min<std::uint64_t>(length, zeros.size());
    if (const DWord e = write(offset, zeros.data(), n); e != os::err::kSuccess) return e;
    offset += n;
    length -= n;
  }
  return os::err::kSuccess;
}

}  // namespace vorna::sim
