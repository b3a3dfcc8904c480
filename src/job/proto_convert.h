// Conversions between the job state's value types and the qz4.v0 messages.
#pragma once

#include "qz4/v0/coordinator.pb.h"
#include "state/types.h"

namespace qz4::coordinator {

void to_proto(const WorkRange& r, v0::WorkRange* out);
void to_proto(const NodeCaps& c, v0::NodeCaps* out);
void to_proto(const NodeStats& s, v0::NodeStats* out);
void to_proto(const Lease& l, v0::Lease* out);

NodeCaps from_proto(const v0::NodeCaps& c);
NodeStats from_proto(const v0::NodeStats& s);

}  // namespace qz4::coordinator
