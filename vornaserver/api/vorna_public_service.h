// The public management API: the administrator's requests, each handed to
// the service object's request method while that object lives.
#pragma once

#include <memory>

#include "vornaserver/api/proto/vornaapi_public_service.grpc.pb.h"

namespace vorna {

// Only declared here: the constructor takes it by shared_ptr reference and the member is a
// weak_ptr, and neither of those needs the complete type in this header.
class VornaService;

// Implements the synchronous handlers of the generated VornaAPIPublic service. Once an instance is
// registered with a gRPC server, each incoming RPC is dispatched to the override of the same name.
// Any RPC of the service left without an override answers UNIMPLEMENTED from the generated base.
// The server keeps only a pointer to the registered object, so this object must outlive that
// server.
class VornaPublicService final : public vornapi::VornaAPIPublic::Service {
 public:
  // Keeps only a weak reference: the service object goes with its owners.
  explicit VornaPublicService(const std::shared_ptr<VornaService>& service);

  // Every handler has the same shape. gRPC owns the context, the read-only request and the reply,
  // and the handler fills the reply in place. The reply reaches the client only when the returned
  // status is OK; otherwise the client gets just the status code and message. A synchronous server
  // may run several handlers, even the same one, at once on different threads.
  grpc::Status Version(grpc::ServerContext* context, const vornapi::VersionRequest* request,
                       vornapi::VersionReply* reply) override;
  grpc::Status Ping(grpc::ServerContext* context, const vornapi::PingRequest* request,
                    vornapi::PingReply* reply) override;
  grpc::Status ServiceStatus(grpc::ServerContext* context,
                             const vornapi::ServiceStatusRequest* request,
                             vornapi::ServiceStatusReply* reply) override;
  // Each of the three configuration calls carries its own request and reply types. When one
  // returns a non-OK status, gRPC discards whatever was written into its reply, so a partial
  // result cannot reach the client that way.
  grpc::Status ConfigEdit(grpc::ServerContext* context, const vornapi::ConfigEditRequest* request,
                          vornapi::ConfigEditReply* reply) override;
  grpc::Status ConfigDescribe(grpc::ServerContext* context,
                              const vornapi::ConfigDescribeRequest* request,
                              vornapi::ConfigDescribeReply* reply) override;
  grpc::Status ConfigDelete(grpc::ServerContext* context,
                            const vornapi::ConfigDeleteRequest* request,
                            vornapi::ConfigDeleteReply* reply) override;
  // NVMeDriveList and NVMeDriveListPath are separate RPCs with separate message types. The client
  // chooses between them by the method it calls, not by a field in a shared request.
  grpc::Status NVMeDriveList(grpc::ServerContext* context,
                             const vornapi::NVMeDriveListRequest* request,
                             vornapi::NVMeDriveListReply* reply) override;
  grpc::Status NVMeDriveListPath(grpc::ServerContext* context,
                                 const vornapi::NVMeDriveListPathRequest* request,
                                 vornapi::NVMeDriveListPathReply* reply) override;
  grpc::Status SCSIDriveList(grpc::ServerContext* context,
                             const vornapi::SCSIDriveListRequest* request,
                             vornapi::SCSIDriveListReply* reply) override;
  // Physical drives, drive groups and virtual drives each get their own create, edit, list,
  // list-ID, describe and delete calls, each with distinct request and reply types. Physical
  // drives also have Replace.
  grpc::Status PhysicalDriveCreate(grpc::ServerContext* context,
                                   const vornapi::PhysicalDriveCreateRequest* request,
                                   vornapi::PhysicalDriveCreateReply* reply) override;
  grpc::Status PhysicalDriveList(grpc::ServerContext* context,
                                 const vornapi::PhysicalDriveListRequest* request,
                                 vornapi::PhysicalDriveListReply* reply) override;
  grpc::Status PhysicalDriveListID(grpc::ServerContext* context,
                                   const vornapi::PhysicalDriveListIDRequest* request,
                                   vornapi::PhysicalDriveListIDReply* reply) override;
  grpc::Status PhysicalDriveDescribe(grpc::ServerContext* context,
                                     const vornapi::PhysicalDriveDescribeRequest* request,
                                     vornapi::PhysicalDriveDescribeReply* reply) override;
  grpc::Status PhysicalDriveDelete(grpc::ServerContext* context,
                                   const vornapi::PhysicalDriveDeleteRequest* request,
                                   vornapi::PhysicalDriveDeleteReply* reply) override;
  grpc::Status PhysicalDriveReplace(grpc::ServerContext* context,
                                    const vornapi::PhysicalDriveReplaceRequest* request,
                                    vornapi::PhysicalDriveReplaceReply* reply) override;
  grpc::Status PhysicalDriveEdit(grpc::ServerContext* context,
                                 const vornapi::PhysicalDriveEditRequest* request,
                                 vornapi::PhysicalDriveEditReply* reply) override;
  grpc::Status DriveGroupCreate(grpc::ServerContext* context,
                                const vornapi::DriveGroupCreateRequest* request,
                                vornapi::DriveGroupCreateReply* reply) override;
  grpc::Status DriveGroupEdit(grpc::ServerContext* context,
                              const vornapi::DriveGroupEditRequest* request,
                              vornapi::DriveGroupEditReply* reply) override;
  grpc::Status DriveGroupList(grpc::ServerContext* context,
                              const vornapi::DriveGroupListRequest* request,
                              vornapi::DriveGroupListReply* reply) override;
  grpc::Status DriveGroupListID(grpc::ServerContext* context,
                                const vornapi::DriveGroupListIDRequest* request,
                                vornapi::DriveGroupListIDReply* reply) override;
  grpc::Status DriveGroupDescribe(grpc::ServerContext* context,
                                  const vornapi::DriveGroupDescribeRequest* request,
                                  vornapi::DriveGroupDescribeReply* reply) override;
  grpc::Status DriveGroupDelete(grpc::ServerContext* context,
                                const vornapi::DriveGroupDeleteRequest* request,
                                vornapi::DriveGroupDeleteReply* reply) override;
  // Start and stop share DGCopybackRequest and DGCopybackReply. A change to either message
  // therefore affects both calls, and only the method called tells them apart.
  grpc::Status DGStartCopyback(grpc::ServerContext* context,
                               const vornapi::DGCopybackRequest* request,
                               vornapi::DGCopybackReply* reply) override;
  grpc::Status DGStopCopyback(grpc::ServerContext* context,
                              const vornapi::DGCopybackRequest* request,
                              vornapi::DGCopybackReply* reply) override;
  grpc::Status VirtualDriveCreate(grpc::ServerContext* context,
                                  const vornapi::VirtualDriveCreateRequest* request,
                                  vornapi::VirtualDriveCreateReply* reply) override;
  grpc::Status VirtualDriveEdit(grpc::ServerContext* context,
                                const vornapi::VirtualDriveEditRequest* request,
                                vornapi::VirtualDriveEditReply* reply) override;
  grpc::Status VirtualDriveList(grpc::ServerContext* context,
                                const vornapi::VirtualDriveListRequest* request,
                                vornapi::VirtualDriveListReply* reply) override;
  grpc::Status VirtualDriveListID(grpc::ServerContext* context,
                                  const vornapi::VirtualDriveListIDRequest* request,
                                  vornapi::VirtualDriveListIDReply* reply) override;
  grpc::Status VirtualDriveDescribe(grpc::ServerContext* context,
                                    const vornapi::VirtualDriveDescribeRequest* request,
                                    vornapi::VirtualDriveDescribeReply* reply) override;
  grpc::Status VirtualDriveDelete(grpc::ServerContext* context,
                                  const vornapi::VirtualDriveDeleteRequest* request,
                                  vornapi::VirtualDriveDeleteReply* reply) override;
  // Creating and deleting an NVMeoF target are RPCs distinct from exporting and unexporting one
  // further down. Each has its own messages, and nothing in this declaration ties one call to
  // another.
  grpc::Status NVMeoFTargetCreate(grpc::ServerContext* context,
                                  const vornapi::NVMeoFTargetCreateRequest* request,
                                  vornapi::NVMeoFTargetCreateReply* reply) override;
  grpc::Status NVMeoFTargetDelete(grpc::ServerContext* context,
                                  const vornapi::NVMeoFTargetDeleteRequest* request,
                                  vornapi::NVMeoFTargetDeleteReply* reply) override;
  grpc::Status RemoteTargetConnect(grpc::ServerContext* context,
                                   const vornapi::RemoteTargetConnectRequest* request,
                                   vornapi::RemoteTargetConnectReply* reply) override;
  grpc::Status RemoteTargetDisconnect(grpc::ServerContext* context,
                                      const vornapi::RemoteTargetDisconnectRequest* request,
                                      vornapi::RemoteTargetDisconnectReply* reply) override;
  grpc::Status RemoteTargetList(grpc::ServerContext* context,
                                const vornapi::RemoteTargetListRequest* request,
                                vornapi::RemoteTargetListReply* reply) override;
  grpc::Status NVMeoFTargetExport(grpc::ServerContext* context,
                                  const vornapi::NVMeoFTargetExportRequest* request,
                                  vornapi::NVMeoFTargetExportReply* reply) override;
  grpc::Status NVMeoFTargetUnexport(grpc::ServerContext* context,
                                    const vornapi::NVMeoFTargetUnexportRequest* request,
                                    vornapi::NVMeoFTargetUnexportReply* reply) override;
  grpc::Status NVMeoFTargetList(grpc::ServerContext* context,
                                const vornapi::NVMeoFTargetListRequest* request,
                                vornapi::NVMeoFTargetListReply* reply) override;
  grpc::Status NVMeoFTargetDescribe(grpc::ServerContext* context,
                                    const vornapi::NVMeoFTargetDescribeRequest* request,
                                    vornapi::NVMeoFTargetDescribeReply* reply) override;
  grpc::Status ControllerList(grpc::ServerContext* context,
                              const vornapi::ControllerListRequest* request,
                              vornapi::ControllerListReply* reply) override;
  grpc::Status ControllerEnable(grpc::ServerContext* context,
                                const vornapi::ControllerEnableRequest* request,
                                vornapi::ControllerEnableReply* reply) override;
  grpc::Status ControllerDisable(grpc::ServerContext* context,
                                 const vornapi::ControllerDisableRequest* request,
                                 vornapi::ControllerDisableReply* reply) override;
  grpc::Status ControllerReplace(grpc::ServerContext* context,
                                 const vornapi::ControllerReplaceRequest* request,
                                 vornapi::ControllerReplaceReply* reply) override;
  grpc::Status ControllerDelete(grpc::ServerContext* context,
                                const vornapi::ControllerDeleteRequest* request,
                                vornapi::ControllerDeleteReply* reply) override;
  grpc::Status ControllerDescribe(grpc::ServerContext* context,
                                  const vornapi::ControllerDescribeRequest* request,
                                  vornapi::ControllerDescribeReply* reply) override;
  grpc::Status ControllerScan(grpc::ServerContext* context,
                              const vornapi::ControllerScanRequest* request,
                              vornapi::ControllerScanReply* reply) override;
  grpc::Status MDDriveImport(grpc::ServerContext* context,
                             const vornapi::MDDriveImportRequest* request,
                             vornapi::MDDriveImportReply* reply) override;
  grpc::Status EventList(grpc::ServerContext* context, const vornapi::EventListRequest* request,
                         vornapi::EventListReply* reply) override;
  // The reply is the empty Void message, so a delete reports its outcome only through the returned
  // status.
  grpc::Status EventDelete(grpc::ServerContext* context, const vornapi::EventDeleteRequest* request,
                           vornapi::Void* reply) override;
  grpc::Status EventJson(grpc::ServerContext* context, const vornapi::EventJsonRequest* request,
                         vornapi::EventJsonReply* reply) override;
  // The CC setters and CCStartManualTask reply with Void. CCDescribe is the only CC call whose
  // reply carries data.
  grpc::Status CCSetScheduleMode(grpc::ServerContext* context,
                                 const vornapi::CCSetScheduleModeRequest* request,
                                 vornapi::Void* reply) override;
  grpc::Status CCSetPolicy(grpc::ServerContext* context, const vornapi::CCSetPolicyRequest* request,
                           vornapi::Void* reply) override;
  grpc::Status CCSetExcludedDGs(grpc::ServerContext* context,
                                const vornapi::CCSetExcludedDGsRequest* request,
                                vornapi::Void* reply) override;
  grpc::Status CCDescribe(grpc::ServerContext* context, const vornapi::Void* request,
                          vornapi::CCDescribeReply* reply) override;
  grpc::Status CCStartManualTask(grpc::ServerContext* context,
                                 const vornapi::CCStartManualTaskRequest* request,
                                 vornapi::Void* reply) override;
  // Void in both directions: the call takes no arguments, and the status is its only result.
  grpc::Status CCStopCurrentTask(grpc::ServerContext* context, const vornapi::Void* request,
                                 vornapi::Void* reply) override;
  // Enabling and disabling the subscription are two argument-free calls rather than one call with
  // a flag. Each returns only a status.
  grpc::Status SubscriptionEnable(grpc::ServerContext* context, const vornapi::Void* request,
                                  vornapi::Void* reply) override;
  grpc::Status SubscriptionDisable(grpc::ServerContext* context, const vornapi::Void* request,
                                   vornapi::Void* reply) override;

 private:
  // A handler reaches the service object through lock(). The shared_ptr it gets keeps the object
  // alive until that shared_ptr is dropped, and lock() yields null once every owner has released
  // it. Testing expired() and then locking would race with the last owner letting go; lock()
  // followed by a null check does not.
  std::weak_ptr<VornaService> service_;
};

}  // namespace vorna
