/*
 * Turns a protobuf message into bytes, plain or gzipped, after checking by reflection that its
 * string fields hold valid UTF-8. The check recurses into nested messages and needs no knowledge
 * of the concrete message type. compressMessage builds on serializeMessage, so both forms pass the
 * same check and the first error ends the chain.
 */
#include "vevuzezu/contactcard/wire_form.hpp"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vevuzezu/buffer/gzip.hpp"

namespace vevuzezu {
namespace {

namespace pb = google::protobuf;

// Strict UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    uint32_t cp = 0;
    uint32_t lowest = 0;
    if ((c & 0xe0) == 0xc0) {
      more = 1, cp = c & 0x1f, lowest = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f, lowest = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07, lowest = 0x10000;
    } else {
      return false;
    }
    // The lead byte and `more` others must fit: a three-byte lead with only 2 bytes left gives 2
    // <= 2 and fails before p[2] is read.
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms fail on `lowest`: C0 80 decodes to 0, which is below 0x80.
    if (cp < lowest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += more + 1;
  }
  return true;
}

// The full name of the first string field (depth first) that is not valid UTF-8.
std::optional<std::string> findInvalidUtf8(const pb::Message& msg) {
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields yields only fields that are set and repeated fields that are not empty, so absent
  // ones cost nothing.
  refl->ListFields(msg, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* f : fields) {
    // Tests the declared type because `bytes` fields share the C++ string type and may hold
    // arbitrary data.
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (!validUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) {
            return f->full_name();
          }
        }
      } else if (!validUtf8(refl->GetStringReference(msg, f, &scratch))) {
        return f->full_name();
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields arrive here as repeated entry messages, so their string keys and values are
      // checked too.
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (auto bad = findInvalidUtf8(refl->GetRepeatedMessage(msg, f, i))) return bad;
        }
      } else if (auto bad = findInvalidUtf8(refl->GetMessage(msg, f))) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> serializeMessage(const pb::Message& msg) {
  if (auto bad = findInvalidUtf8(msg)) {
    return Error("field " + *bad + " contains invalid UTF-8");
  }
  std::string out;
  // Serialization fails for a message past protobuf's 2 GiB limit, hence the size in the error.
  if (!msg.SerializeToString(&out)) {
    return Error("cannot serialize " + msg.GetTypeName() + " (" +
                 std::to_string(msg.ByteSizeLong()) + " bytes)");
  }
  return out;
}

Result<std::string> compressMessage(const pb::Message& msg) {
  auto wire = serializeMessage(msg);
  if (!wire) return std::move(wire).error();
  return gzipCompress(*wire);
}

}  // namespace vevuzezu
