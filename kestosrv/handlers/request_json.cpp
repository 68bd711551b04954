#include "kestosrv/handlers/request_json.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/log/json_text.hpp"

namespace kestosrv::handlers {

namespace {

namespace pb = google::protobuf;

constexpr std::array<std::string_view, 4> kSecretMembers = {"password", "private_key",
                                                            "symetric_key", "dr_root_key"};

bool isSecret(const pb::FieldDescriptor& field) {
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), field.name()) !=
         kSecretMembers.end();
}

template <typename T>
void appendNumber(std::string& out, T value) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) {
    out += "0";
    return;
  }
  out.append(buf.data(), end);
}

void appendString(std::string& out, std::string_view text) {
  vevuzezu::log::appendJsonString(out, text, vevuzezu::log::JsonEscape::html);
}

void appendMessage(std::string& out, const pb::Message& message);

// One value of `field`: element `index` of a repeated field, or the singular value.
void appendValue(std::string& out, const pb::Message& message, const pb::FieldDescriptor& field,
                 int index) {
  const pb::Reflection& r = *message.GetReflection();
  const bool rep = field.is_repeated();
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      appendNumber(out,
                   rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      appendNumber(out,
                   rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      appendNumber(
          out, rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      appendNumber(
          out, rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      appendNumber(
          out, rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      appendNumber(out,
                   rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      appendNumber(out, rep ? r.GetRepeatedEnumValue(message, &field, index)
                            : r.GetEnumValue(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value =
          rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
              : r.GetStringReference(message, &field, &scratch);
      if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += '"';
        out += vevuzezu::encodeKeyText(value);
        out += '"';
      } else {
        appendString(out, value);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      appendMessage(
          out, rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      break;
  }
}

void appendMessage(std::string& out, const pb::Message& message) {
  const pb::Reflection& r = *message.GetReflection();
  // ListFields gives the members holding a value (non-zero scalars, non-empty repeated
  // fields, present sub-messages) in field-number order.
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(message, &fields);
  out += '{';
  bool first = true;
  for (const pb::FieldDescriptor* field : fields) {
    if (isSecret(*field)) continue;
    if (!first) out += ',';
    first = false;
    appendString(out, field->name());
    out += ':';
    if (field->is_repeated()) {
      out += '[';
      const int n = r.FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        appendValue(out, message, *field, i);
      }
      out += ']';
    } else {
      appendValue(out, message, *field, 0);
    }
  }
  out += '}';
}

}  // namespace

std::string renderMessageJson(const pb::Message& message) {
  std::string out;
  appendMessage(out, message);
  return out;
}

std::string renderMessageJson(const pb::Message* message) {
  return message ? renderMessageJson(*message) : std::string("null");
}

}  // namespace kestosrv::handlers
