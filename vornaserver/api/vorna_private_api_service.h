// The private management API: test counters, the driver's version and the
// virtual-drive creation that may skip the initial clean.
#pragma once

#include <memory>

#include "vornaserver/api/proto/vornaapi_private_service.grpc.pb.h"

namespace vorna {

class VornaService;

class VornaPrivateAPIService final : public vornapi::VornaAPIPrivate::Service {
 public:
  // Keeps only a weak reference: the service object goes with its owners.
  explicit VornaPrivateAPIService(const std::shared_ptr<VornaService>& service);

  grpc::Status Test(grpc::ServerContext* context, const vornapi::TestRequest* request,
                    vornapi::TestReply* reply) override;
  grpc::Status ExtendedVersion(grpc::ServerContext* context,
                               const vornapi::ExtendedVersionRequest* request,
                               vornapi::ExtendedVersionReply* reply) override;
  grpc::Status ExtendedVirtualDriveCreate(grpc::ServerContext* context,
                                          const vornapi::ExtendedVirtualDriveCreateRequest* request,
                                          vornapi::ExtendedVirtualDriveCreateReply* reply) override;

 private:
  std::weak_ptr<VornaService> service_;
};

}  // namespace vorna
