// The bytes of a simulated disk: a sparse host file below the machine's
// state folder, created on first use and kept across restarts, so what the
// server writes to a drive is still there when the machine comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

class SparseBacking {
 public:
  SparseBacking(std::filesystem::path file, std::uint64_t size)
      : file_(std::move(file)), size_(size) {}
  ~SparseBacking();
  SparseBacking(const SparseBacking&) = delete;
  SparseBacking& operator=(const SparseBacking&) = delete;

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& file() const { return file_; }

  // Both return a Windows error; the range must lie inside the backing.
  DWord read(std::uint64_t offset, void* buffer, std::uint64_t length);
  DWord write(std::uint64_t offset, const void* buffer, std::uint64_t length);
  // Reads into (or writes from) `pieces` in order, from `offset` on.
  DWord transfer(bool write, std::uint64_t offset, std::span<const std::span<std::uint8_t>> pieces);
  // Gives the range back to the host (it reads as zeros afterwards).
  DWord zero(std::uint64_t offset, std::uint64_t length);

 private:
  // Opens (creating when absent) and sizes the file; returns its descriptor or -1.
  int descriptor();

  std::filesystem::path file_;
  std::uint64_t size_;
  std::mutex open_mutex_;
  int fd_ = -1;
};

}  // namespace vorna::sim
