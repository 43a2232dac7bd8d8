// The transport of security sends and receives to one drive: in this server
// always the kernel driver's security requests on its shared handle, naming
// the drive by its block id.
#pragma once

#include <cstdint>
#include <span>

#include "vornaserver/platform/os/types.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

class COpalInvoker {
 public:
  explicit COpalInvoker(VornaHandlePtr handle) : handle_(std::move(handle)) {}
  virtual ~COpalInvoker() = default;

  // 0, or a Windows error.
  virtual os::DWord Open() = 0;
  // 0, or a Windows error (1167 when the transport is not open).
  virtual os::DWord SecuritySend(std::uint32_t block_id, std::span<const Byte> data,
                                 std::uint8_t protocol, std::uint16_t com_id) = 0;
  virtual os::DWord SecurityReceive(std::uint32_t block_id, std::span<Byte> data,
                                    std::uint8_t protocol, std::uint16_t com_id) = 0;

 protected:
  VornaHandlePtr handle_;
  bool external_handle_ = true;  // the caller's handle: never closed here
  bool is_open_ = false;
};

class COpalWinInvoker final : public COpalInvoker {
 public:
  // Opens at once; a handle that cannot be used shows as 1167 on every call.
  explicit COpalWinInvoker(VornaHandlePtr handle);

  os::DWord Open() override;
  os::DWord SecuritySend(std::uint32_t block_id, std::span<const Byte> data,
                         std::uint8_t protocol, std::uint16_t com_id) override;
  os::DWord SecurityReceive(std::uint32_t block_id, std::span<Byte> data, std::uint8_t protocol,
                            std::uint16_t com_id) override;

 private:
  bool usable() const;
};

}  // namespace vorna::opal
