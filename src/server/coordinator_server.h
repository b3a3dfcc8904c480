// server/: gRPC routing, size limits and streaming; it may use job/, wire/, core/ and observe/.
//
// The gRPC surface of the coordinator: routes the eight method paths of qz4.v0.Coordinator to
// the service object, reads each request stream to its end, enforces the message-size limits
// and answers every other path UNIMPLEMENTED.
#pragma once

#include <grpcpp/server.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "job/svc.h"
#include "server/worker_pool.h"

namespace qz4::server {

// Manifest streams are cut into slices of this many bytes.
inline constexpr std::size_t kManifestChunkBytes = 1 << 20;
// Encoded chunks a stream keeps ready ahead of the client.
inline constexpr std::size_t kManifestStreamQueue = 4;

class RunningServer;

class CoordinatorServer {
 public:
  explicit CoordinatorServer(std::shared_ptr<coordinator::CoordinatorSvc> inner);

  // Largest request message accepted; a larger one ends its call OUT_OF_RANGE before it is
  // decoded, and no operation runs. gRPC has received it whole by then: it holds every message
  // in memory before it hands it on.
  CoordinatorServer& max_decoding_message_size(std::size_t limit);
  // Largest response message or stream item sent; larger ones end the call OUT_OF_RANGE. protobuf
  // writes no message past 2 GiB - 1, so a larger limit acts as that.
  CoordinatorServer& max_encoding_message_size(std::size_t limit);

  // Binds `addr` ("1.2.3.4:5" or "[::1]:5") and starts serving on a worker pool of `threads`
  // threads. A failure to bind names the operating system's reason as its cause.
  std::expected<std::unique_ptr<RunningServer>, core::Error> start(
      const std::string& addr, std::size_t threads = WorkerPool::default_threads()) const;

 private:
  std::shared_ptr<coordinator::CoordinatorSvc> inner_;
  std::optional<std::size_t> max_decoding_;
  std::optional<std::size_t> max_encoding_;
};

// A started server. Destroying it shuts the server down.
class RunningServer {
 public:
  ~RunningServer();
  // Blocks until the server shuts down.
  void wait();
  int port() const { return port_; }

  struct Impl;

 private:
  friend class CoordinatorServer;
  explicit RunningServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace qz4::server
