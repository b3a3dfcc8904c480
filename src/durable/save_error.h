// Why a save of the durable state did not answer its callers OK.
#pragma once

#include <string>

namespace qz4::coordinator {

struct SaveError {
  enum class Kind {
    // The leadership forbids the save: the lease lapsed or moved on, or the state is older than
    // this coordinator's holding of the lease. Nothing was written.
    kLeadership,
    // The caller's change was made on a state that a reload of the stored snapshot has since
    // replaced: the change is in no document, and none will hold it.
    kReplaced,
    // The file system failed (or the document could not be encoded).
    kDisk,
  };

  Kind kind = Kind::kDisk;
  // The failure's own text.
  std::string text;

  bool operator==(const SaveError&) const = default;
};

}  // namespace qz4::coordinator
