/*
 * Runs one generic gRPC call synchronously on its own completion queue. Each operation is awaited
 * before the next starts, so a single tag serves them all. A failed start or write skips the
 * remaining sends, but the reads and Finish still run, since Finish delivers the call's status.
 */
#include "raw_call.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

namespace qz4::e2e {

namespace {

// Waits for the one operation in flight on `cq`; returns its ok flag.
bool await(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

std::string to_string(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped yields an empty string, the same as an empty message.
  if (!buf.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

RawReply raw_call(grpc::Channel& channel, const std::string& method,
                  const std::vector<std::string>& requests, std::chrono::milliseconds timeout,
                  const std::function<void(grpc::ClientContext&)>& prepare, bool half_close) {
  // The deleter does nothing because the caller owns the channel, which must outlive this call.
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  if (prepare) prepare(ctx);
  RawReply reply;
  void* const tag = &reply;

  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(tag);
  bool open = await(cq);
  for (const std::string& r : requests) {
    if (!open) break;
    grpc::Slice slice(r);
    grpc::ByteBuffer buf(&slice, 1);
    call->Write(buf, tag);
    open = await(cq);
  }
  if (open && half_close) {
    call->WritesDone(tag);
    await(cq);
  }
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, tag);
    // A false flag means no more messages, whether the stream ended normally or the call failed.
    if (!await(cq)) break;
    reply.messages.push_back(to_string(in));
  }
  call->Finish(&reply.status, tag);
  await(cq);
  // gRPC requires the queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* ignored_tag;
  bool ignored_ok;
  while (cq.Next(&ignored_tag, &ignored_ok)) {
  }
  return reply;
}

}  // namespace qz4::e2e
