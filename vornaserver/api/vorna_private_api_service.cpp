// Every rpc of the private service reaches the service object through the
// handler frame.
#include "vornaserver/api/vorna_private_api_service.h"

#include "vornaserver/api/handler_frame.h"
#include "vornaserver/core/vorna_service.h"

namespace vorna {

// Only a weak_ptr is stored. Each rpc hands it to Forward, whose lambda receives the service
// object as VornaService&.
VornaPrivateAPIService::VornaPrivateAPIService(const std::shared_ptr<VornaService>& service)
    : service_(service) {}

grpc::Status VornaPrivateAPIService::Test(grpc::ServerContext* context,
                                          const vornapi::TestRequest* request,
                                          vornapi::TestReply* reply) {
  // The request and reply pointers pass through untouched, and the service fills the reply.
  return Forward(service_, [&](VornaService& service) {
    return service.Test(context, request, reply);
  });
}

grpc::Status VornaPrivateAPIService::ExtendedVersion(grpc::ServerContext* context,
                                                     const vornapi::ExtendedVersionRequest* request,
                                                     vornapi::ExtendedVersionReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    return service.ExtendedVersion(context, request, reply);
  });
}

grpc::Status VornaPrivateAPIService::ExtendedVirtualDriveCreate(
    grpc::ServerContext* context, const vornapi::ExtendedVirtualDriveCreateRequest* request,
    vornapi::ExtendedVirtualDriveCreateReply* reply) {
  // Rebuilds the plain create request field by field, so a field added to either message is
  // dropped unless it is copied here. force_clean travels as CreateVD's fourth argument rather
  // than as a field.
  return Forward(service_, [&](VornaService& service) {
    vornapi::VirtualDriveCreateRequest create;
    create.set_name(request->name());
    create.set_dg_id(request->dg_id());
    create.set_size(request->size());
    create.set_all_size(request->all_size());
    create.set_description(request->description());
    vornapi::VirtualDriveCreateReply created;
    grpc::Status status = service.CreateVD(context, &create, &created, request->force_clean());
    // The ids are copied whatever the status. If CreateVD left them unset, the reply carries the
    // message defaults.
    reply->set_vd_id(created.vd_id());
    reply->set_vd_uuid(created.vd_uuid());
    return status;
  });
}

}  // namespace vorna
