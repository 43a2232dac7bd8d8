/*
 * Makes one generic unary call by driving a private completion queue. The call is started and its
 * end is awaited as the single event. The queue is then drained before it goes out of scope, and
 * after that the reply's slices are copied into a string.
 */
#include "vornaserver/api/client/unary_call.h"

#include <grpcpp/generic/generic_stub.h>

#include <vector>

namespace vorna::client {

grpc::Status unary_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                        const std::string& request, std::chrono::system_clock::time_point deadline,
                        std::string* reply) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::Slice slice(request);
  const grpc::ByteBuffer sent(&slice, 1);

  grpc::CompletionQueue queue;
  auto call = stub.PrepareUnaryCall(&context, path, sent, &queue);
  call->StartCall();
  grpc::ByteBuffer received;
  grpc::Status status;
  call->Finish(&received, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  // The one event is the call's end (the deadline ends it too).
  queue.Next(&tag, &ok);
  queue.Shutdown();
  // A completion queue must be shut down and drained before it is destroyed; Next returns false
  // once nothing is left.
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return status;

  std::vector<grpc::Slice> slices;
  if (!received.Dump(&slices).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "the reply could not be read");
  }
  reply->clear();
  for (const grpc::Slice& part : slices) reply->append(reinterpret_cast<const char*>(part.begin()), part.size());
  return status;
}

}  // namespace vorna::client
