#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "wire/decode.h"

namespace qz4::wire {

std::size_t encoded_len(const google::protobuf::Message& m) { return m.ByteSizeLong(); }

std::string encode(const google::protobuf::Message& m) {
  // ByteSizeLong also caches every nested message's size, which the writer below then uses as the
  // length prefix, so each nested length is known before its fields are written.
  const std::size_t size = m.ByteSizeLong();
  std::string out(size, '\0');
  if (size == 0) return out;
  google::protobuf::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeWithCachedSizes(&coded);
  return out;
}

}  // namespace qz4::wire
