// Every rpc of the public service reaches the service object through the
// handler frame; the copyback, controller and import rpcs have a fixed answer.
#include "vornaserver/api/vorna_public_service.h"

#include "vornaserver/api/handler_frame.h"
#include "vornaserver/core/vorna_service.h"

namespace vorna {

// Keeps the given service reference in service_. Every forwarding rpc below hands service_ to
// Forward, whose lambda receives the service object as VornaService&.
VornaPublicService::VornaPublicService(const std::shared_ptr<VornaService>& service)
    : service_(service) {}

grpc::Status VornaPublicService::Version(grpc::ServerContext* context,
                                         const vornapi::VersionRequest* request,
                                         vornapi::VersionReply* reply) {
  // Passes context, request and reply through untouched. The reply is filled by the service method
  // of the same name, and its status is returned as is.
  return Forward(service_,
                 [&](VornaService& service) { return service.Version(context, request, reply); });
}

grpc::Status VornaPublicService::Ping(grpc::ServerContext* context,
                                      const vornapi::PingRequest* request,
                                      vornapi::PingReply* reply) {
  // The same pass-through as Version; no field of the request is read here.
  return Forward(service_,
                 [&](VornaService& service) { return service.Ping(context, request, reply); });
}

grpc::Status VornaPublicService::ServiceStatus(grpc::ServerContext* context,
                                               const vornapi::ServiceStatusRequest* request,
                                               vornapi::ServiceStatusReply* reply) {
  // The request pointer is handed on as is, so any defaulted field reaches the service unchanged.
  return Forward(service_, [&](VornaService& service) {
    return service.ServiceStatus(context, request, reply);
  });
}

grpc::Status VornaPublicService::ConfigEdit(grpc::ServerContext* context,
                                            const vornapi::ConfigEditRequest* request,
                                            vornapi::ConfigEditReply* reply) {
  // Config edits go to the service method of the same name. Whether the reply holds anything on a
  // non-OK status is up to that method.
  return Forward(service_, [&](VornaService& service) {
    return service.ConfigEdit(context, request, reply);
  });
}

grpc::Status VornaPublicService::ConfigDescribe(grpc::ServerContext* context,
                                                const vornapi::ConfigDescribeRequest* request,
                                                vornapi::ConfigDescribeReply* reply) {
  // Describe follows the same pass-through; the reply is whatever ConfigDescribe writes into it.
  return Forward(service_, [&](VornaService& service) {
    return service.ConfigDescribe(context, request, reply);
  });
}

grpc::Status VornaPublicService::ConfigDelete(grpc::ServerContext* context,
                                              const vornapi::ConfigDeleteRequest* request,
                                              vornapi::ConfigDeleteReply* reply) {
  // Delete also reaches the service unchanged, with the rpc's own request and reply types.
  return Forward(service_, [&](VornaService& service) {
    return service.ConfigDelete(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeDriveList(grpc::ServerContext* context,
                                               const vornapi::NVMeDriveListRequest* request,
                                               vornapi::NVMeDriveListReply* reply) {
  // The rpc and service names differ here: NVMeDriveList is handled by ListNVMe.
  return Forward(service_, [&](VornaService& service) {
    return service.ListNVMe(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeDriveListPath(grpc::ServerContext* context,
                                                   const vornapi::NVMeDriveListPathRequest* request,
                                                   vornapi::NVMeDriveListPathReply* reply) {
  // NVMeDriveListPath is handled by ListNVMePath, with the rpc's own request and reply types.
  return Forward(service_, [&](VornaService& service) {
    return service.ListNVMePath(context, request, reply);
  });
}

grpc::Status VornaPublicService::SCSIDriveList(grpc::ServerContext* context,
                                               const vornapi::SCSIDriveListRequest* request,
                                               vornapi::SCSIDriveListReply* reply) {
  // SCSI listing keeps the same name on both sides and passes everything through.
  return Forward(service_, [&](VornaService& service) {
    return service.SCSIDriveList(context, request, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveCreate(
    grpc::ServerContext* context, const vornapi::PhysicalDriveCreateRequest* request,
    vornapi::PhysicalDriveCreateReply* reply) {
  // Unlike the other drive rpcs, the request is not passed on. A PhysicalDriveCreateParameter is
  // built from it, so only the fields copied here reach PDCreate.
  return Forward(service_, [&](VornaService& service) {
    // Every device takes the lowest free id; the other request fields are
    // not carried out on this platform.
    vornapi::PhysicalDriveCreateParameter parameter;
    *parameter.mutable_nvme_devs() = request->nvme_devs();
    // door_bell_forward and restricted_size are copied as they are, even when the request leaves
    // them at their defaults.
    parameter.set_door_bell_forward(request->door_bell_forward());
    parameter.set_restricted_size(request->restricted_size());
    // One -1 per device keeps pd_ids as long as nvme_devs, matched by index. With three devices
    // pd_ids becomes {-1, -1, -1}; with none it stays empty.
    for (int i = 0; i < request->nvme_devs_size(); ++i) parameter.add_pd_ids(-1);
    // The reply is the rpc's own PhysicalDriveCreateReply, filled directly by PDCreate.
    return service.PDCreate(context, &parameter, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveList(grpc::ServerContext* context,
                                                   const vornapi::PhysicalDriveListRequest* request,
                                                   vornapi::PhysicalDriveListReply* reply) {
  // Listing passes the request and reply through; the service decides what goes into the list.
  return Forward(service_, [&](VornaService& service) {
    return service.PhysicalDriveList(context, request, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveListID(
    grpc::ServerContext* context, const vornapi::PhysicalDriveListIDRequest* request,
    vornapi::PhysicalDriveListIDReply* reply) {
  // Listing by ID is a plain pass-through to the service method of the same name.
  return Forward(service_, [&](VornaService& service) {
    return service.PhysicalDriveListID(context, request, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveDescribe(
    grpc::ServerContext* context, const vornapi::PhysicalDriveDescribeRequest* request,
    vornapi::PhysicalDriveDescribeReply* reply) {
  // Describe reaches PhysicalDriveDescribe with the request unchanged.
  return Forward(service_, [&](VornaService& service) {
    return service.PhysicalDriveDescribe(context, request, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveDelete(
    grpc::ServerContext* context, const vornapi::PhysicalDriveDeleteRequest* request,
    vornapi::PhysicalDriveDeleteReply* reply) {
  // Builds a delete parameter instead of passing the request on.
  return Forward(service_, [&](VornaService& service) {
    // The request's own replace and secure_erase have no effect.
    vornapi::PhysicalDriveDeleteParameter parameter;
    *parameter.mutable_pd_ids() = request->pd_ids();
    // DeletePD fills the rpc's own reply directly.
    return service.DeletePD(context, &parameter, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveReplace(
    grpc::ServerContext* context, const vornapi::PhysicalDriveReplaceRequest* request,
    vornapi::PhysicalDriveReplaceReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Replace goes to PDReplace with the request unchanged, so all of its fields are read by the
    // service.
    return service.PDReplace(context, request, reply);
  });
}

grpc::Status VornaPublicService::PhysicalDriveEdit(grpc::ServerContext* context,
                                                   const vornapi::PhysicalDriveEditRequest* request,
                                                   vornapi::PhysicalDriveEditReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Edit is a plain pass-through; which fields may change is decided by the service.
    return service.PhysicalDriveEdit(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupCreate(grpc::ServerContext* context,
                                                  const vornapi::DriveGroupCreateRequest* request,
                                                  vornapi::DriveGroupCreateReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The names differ here: DriveGroupCreate is handled by CreateDG.
    return service.CreateDG(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupEdit(grpc::ServerContext* context,
                                                const vornapi::DriveGroupEditRequest* request,
                                                vornapi::DriveGroupEditReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Group edits reach DriveGroupEdit with the request unchanged.
    return service.DriveGroupEdit(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupList(grpc::ServerContext* context,
                                                const vornapi::DriveGroupListRequest* request,
                                                vornapi::DriveGroupListReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The names differ here: DriveGroupList is handled by ListDG.
    return service.ListDG(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupListID(grpc::ServerContext* context,
                                                  const vornapi::DriveGroupListIDRequest* request,
                                                  vornapi::DriveGroupListIDReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Listing group IDs is a plain pass-through.
    return service.DriveGroupListID(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupDescribe(
    grpc::ServerContext* context, const vornapi::DriveGroupDescribeRequest* request,
    vornapi::DriveGroupDescribeReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Describe reaches DriveGroupDescribe with the request unchanged.
    return service.DriveGroupDescribe(context, request, reply);
  });
}

grpc::Status VornaPublicService::DriveGroupDelete(grpc::ServerContext* context,
                                                  const vornapi::DriveGroupDeleteRequest* request,
                                                  vornapi::DriveGroupDeleteReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The names differ here: DriveGroupDelete is handled by DeleteDG.
    return service.DeleteDG(context, request, reply);
  });
}

grpc::Status VornaPublicService::DGStartCopyback(grpc::ServerContext* context,
                                                 const vornapi::DGCopybackRequest* request,
                                                 vornapi::DGCopybackReply* reply) {
  // Returns MethodNotImplemented without reaching the service object. No request field is read,
  // and the reply is left untouched.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::DGStopCopyback(grpc::ServerContext* context,
                                                const vornapi::DGCopybackRequest* request,
                                                vornapi::DGCopybackReply* reply) {
  // Stop shares the start rpc's request and reply types and its fixed answer.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::VirtualDriveCreate(
    grpc::ServerContext* context, const vornapi::VirtualDriveCreateRequest* request,
    vornapi::VirtualDriveCreateReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The fourth argument is false here, while ExtendedVirtualDriveCreate passes the request's
    // force_clean. A public create therefore never takes the path that may skip the initial clean.
    return service.CreateVD(context, request, reply, false);
  });
}

grpc::Status VornaPublicService::VirtualDriveEdit(grpc::ServerContext* context,
                                                  const vornapi::VirtualDriveEditRequest* request,
                                                  vornapi::VirtualDriveEditReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The names differ here: VirtualDriveEdit is handled by EditVD.
    return service.EditVD(context, request, reply);
  });
}

grpc::Status VornaPublicService::VirtualDriveList(grpc::ServerContext* context,
                                                  const vornapi::VirtualDriveListRequest* request,
                                                  vornapi::VirtualDriveListReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Listing is a plain pass-through to the service method of the same name.
    return service.VirtualDriveList(context, request, reply);
  });
}

grpc::Status VornaPublicService::VirtualDriveListID(
    grpc::ServerContext* context, const vornapi::VirtualDriveListIDRequest* request,
    vornapi::VirtualDriveListIDReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Listing virtual-drive IDs passes the request and reply through.
    return service.VirtualDriveListID(context, request, reply);
  });
}

grpc::Status VornaPublicService::VirtualDriveDescribe(
    grpc::ServerContext* context, const vornapi::VirtualDriveDescribeRequest* request,
    vornapi::VirtualDriveDescribeReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Describe reaches VirtualDriveDescribe with the request unchanged.
    return service.VirtualDriveDescribe(context, request, reply);
  });
}

grpc::Status VornaPublicService::VirtualDriveDelete(
    grpc::ServerContext* context, const vornapi::VirtualDriveDeleteRequest* request,
    vornapi::VirtualDriveDeleteReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The names differ here: VirtualDriveDelete is handled by DeleteVD.
    return service.DeleteVD(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetCreate(
    grpc::ServerContext* context, const vornapi::NVMeoFTargetCreateRequest* request,
    vornapi::NVMeoFTargetCreateReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // All six NVMeoF target rpcs go to NVMeoFTargetStub under one name. The function used is
    // picked at compile time by the request and reply types of each call.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetDelete(
    grpc::ServerContext* context, const vornapi::NVMeoFTargetDeleteRequest* request,
    vornapi::NVMeoFTargetDeleteReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Target delete shares NVMeoFTargetStub, chosen by its own request and reply types.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::RemoteTargetConnect(
    grpc::ServerContext* context, const vornapi::RemoteTargetConnectRequest* request,
    vornapi::RemoteTargetConnectReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The three remote-target rpcs share RemoteTargetStub in the same way, each chosen by its
    // argument types.
    return service.RemoteTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::RemoteTargetDisconnect(
    grpc::ServerContext* context, const vornapi::RemoteTargetDisconnectRequest* request,
    vornapi::RemoteTargetDisconnectReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Disconnect uses the same RemoteTargetStub name as connect and list.
    return service.RemoteTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::RemoteTargetList(grpc::ServerContext* context,
                                                  const vornapi::RemoteTargetListRequest* request,
                                                  vornapi::RemoteTargetListReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Listing remote targets also goes through RemoteTargetStub.
    return service.RemoteTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetExport(
    grpc::ServerContext* context, const vornapi::NVMeoFTargetExportRequest* request,
    vornapi::NVMeoFTargetExportReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Export shares NVMeoFTargetStub with the other target rpcs.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetUnexport(
    grpc::ServerContext* context, const vornapi::NVMeoFTargetUnexportRequest* request,
    vornapi::NVMeoFTargetUnexportReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Unexport shares NVMeoFTargetStub with the other target rpcs.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetList(grpc::ServerContext* context,
                                                  const vornapi::NVMeoFTargetListRequest* request,
                                                  vornapi::NVMeoFTargetListReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Listing targets goes through NVMeoFTargetStub as well.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::NVMeoFTargetDescribe(
    grpc::ServerContext* context, const vornapi::NVMeoFTargetDescribeRequest* request,
    vornapi::NVMeoFTargetDescribeReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Describe is the last target rpc routed to NVMeoFTargetStub.
    return service.NVMeoFTargetStub(context, request, reply);
  });
}

grpc::Status VornaPublicService::ControllerList(grpc::ServerContext* context,
                                                const vornapi::ControllerListRequest* request,
                                                vornapi::ControllerListReply* reply) {
  // Every controller rpc returns MethodNotImplemented without consulting the service object, even
  // when one is present.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerEnable(grpc::ServerContext* context,
                                                  const vornapi::ControllerEnableRequest* request,
                                                  vornapi::ControllerEnableReply* reply) {
  // The same fixed answer applies; the request is never read.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerDisable(grpc::ServerContext* context,
                                                   const vornapi::ControllerDisableRequest* request,
                                                   vornapi::ControllerDisableReply* reply) {
  // The same fixed answer, independent of the request.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerReplace(grpc::ServerContext* context,
                                                   const vornapi::ControllerReplaceRequest* request,
                                                   vornapi::ControllerReplaceReply* reply) {
  // The same fixed answer; the reply is left untouched.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerDelete(grpc::ServerContext* context,
                                                  const vornapi::ControllerDeleteRequest* request,
                                                  vornapi::ControllerDeleteReply* reply) {
  // The same fixed answer as the other controller rpcs.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerDescribe(
    grpc::ServerContext* context, const vornapi::ControllerDescribeRequest* request,
    vornapi::ControllerDescribeReply* reply) {
  // The same fixed answer as the other controller rpcs.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::ControllerScan(grpc::ServerContext* context,
                                                const vornapi::ControllerScanRequest* request,
                                                vornapi::ControllerScanReply* reply) {
  // The same fixed answer as the other controller rpcs.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::MDDriveImport(grpc::ServerContext* context,
                                               const vornapi::MDDriveImportRequest* request,
                                               vornapi::MDDriveImportReply* reply) {
  // Import also answers MethodNotImplemented and never reaches the service object.
  return MethodNotImplemented();
}

grpc::Status VornaPublicService::EventList(grpc::ServerContext* context,
                                           const vornapi::EventListRequest* request,
                                           vornapi::EventListReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Event listing passes the request and reply through to EventList.
    return service.EventList(context, request, reply);
  });
}

grpc::Status VornaPublicService::EventDelete(grpc::ServerContext* context,
                                             const vornapi::EventDeleteRequest* request,
                                             vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The reply is Void, so only the returned status tells the client whether the delete took
    // effect.
    return service.EventDelete(context, request, reply);
  });
}

grpc::Status VornaPublicService::EventJson(grpc::ServerContext* context,
                                           const vornapi::EventJsonRequest* request,
                                           vornapi::EventJsonReply* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The JSON form of events comes from EventJson with the request unchanged.
    return service.EventJson(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCSetScheduleMode(grpc::ServerContext* context,
                                                   const vornapi::CCSetScheduleModeRequest* request,
                                                   vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // This and the two following CC setters reply with Void, so the outcome is the status alone.
    return service.CCSetScheduleMode(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCSetPolicy(grpc::ServerContext* context,
                                             const vornapi::CCSetPolicyRequest* request,
                                             vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Policy changes reach CCSetPolicy unchanged, with a status-only answer.
    return service.CCSetPolicy(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCSetExcludedDGs(grpc::ServerContext* context,
                                                  const vornapi::CCSetExcludedDGsRequest* request,
                                                  vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // The excluded group list is handed to CCSetExcludedDGs as it arrives.
    return service.CCSetExcludedDGs(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCDescribe(grpc::ServerContext* context,
                                            const vornapi::Void* request,
                                            vornapi::CCDescribeReply* reply) {
  // The request is Void here, so CCDescribe gets no filter, and all of the answer is in the reply.
  return Forward(service_, [&](VornaService& service) {
    return service.CCDescribe(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCStartManualTask(grpc::ServerContext* context,
                                                   const vornapi::CCStartManualTaskRequest* request,
                                                   vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Starting a manual task passes the request through; only the status reports the result.
    return service.CCStartManualTask(context, request, reply);
  });
}

grpc::Status VornaPublicService::CCStopCurrentTask(grpc::ServerContext* context,
                                                   const vornapi::Void* request,
                                                   vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Both the request and the reply are Void, so the stop carries no data either way.
    return service.CCStopCurrentTask(context, request, reply);
  });
}

grpc::Status VornaPublicService::SubscriptionEnable(grpc::ServerContext* context,
                                                    const vornapi::Void* request,
                                                    vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Enable carries no data in either direction; the status from SubscriptionEnable is the whole
    // answer.
    return service.SubscriptionEnable(context, request, reply);
  });
}

grpc::Status VornaPublicService::SubscriptionDisable(grpc::ServerContext* context,
                                                     const vornapi::Void* request,
                                                     vornapi::Void* reply) {
  return Forward(service_, [&](VornaService& service) {
    // Disable mirrors enable, with a status-only answer from SubscriptionDisable.
    return service.SubscriptionDisable(context, request, reply);
  });
}

}  // namespace vorna
