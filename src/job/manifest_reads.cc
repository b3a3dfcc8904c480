// GetManifest and GetManifestStream: the stored manifest, whole.
#include "job/svc.h"
#include "manifest_store/manifest_store.h"

namespace qz4::coordinator {

namespace {

// Both reads share this helper, so they answer the same failures with the same status. `bytes` is
// written only on success and is left untouched on every refusal.
grpc::Status read_manifest(const std::shared_ptr<manifest_store::ManifestStore>& store,
                           const v0::GetManifestRequest& req, std::string* bytes) {
  if (grpc::Status s = check_non_empty("job_id", req.job_id()); !s.ok()) return s;
  if (grpc::Status s = check_non_empty("manifest_hash", req.manifest_hash()); !s.ok()) return s;
  // Checked after the arguments, so a request with a blank field is refused for that field even
  // when no store is configured.
  if (!store) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "manifest_store is not configured for this coordinator");
  }
  auto got = store->get_manifest_bytes(req.manifest_hash());
  if (got) {
    *bytes = std::move(*got);
    return grpc::Status::OK;
  }
  using Kind = manifest_store::ManifestStoreError::Kind;
  // The two kinds a caller can act on get their own codes and fixed texts; any other kind becomes
  // INTERNAL and carries the store's own error text.
  switch (got.error().kind()) {
    case Kind::kInvalidManifestHash:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid manifest_hash");
    case Kind::kNotFound:
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "manifest not found");
    default:
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "manifest_store error: " + got.error().to_string());
  }
}

}  // namespace

grpc::Status CoordinatorSvc::get_manifest(const v0::GetManifestRequest& req,
                                          v0::GetManifestResponse* out) const {
  // The helper moves the bytes straight into the response field, so a large manifest is not copied
  // on this last step.
  return read_manifest(manifest_store_, req, out->mutable_manifest_bytes());
}

grpc::Status CoordinatorSvc::get_manifest_stream(const v0::GetManifestRequest& req,
                                                 std::string* bytes) const {
  return read_manifest(manifest_store_, req, bytes);
}

}  // namespace qz4::coordinator
