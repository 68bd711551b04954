#include "kestosrv/handlers/request_json.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include "vevuzezu/asymcrypt/keytext.hpp"
#include "vevuzezu/log/json_text.hpp"
#include "vevuzezu/secret_members.hpp"

namespace kestosrv::handlers {

namespace {

namespace pb = google::protobuf;

template <typename T>
void appendNumber(std::string& out, T value) {
  // Ample for every type used here: a 64-bit integer needs at most 20 characters and the shortest
  // form of a double at most 24.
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

// A rendering in progress: what is written, and the most octets it may hold. Once the
// bound is reached the rest is left out and `cut` is set.
struct Rendering {
  std::string& out;
  size_t limit;
  bool cut = false;

  bool full() {
    // Called only when something is still waiting to be written, so reaching the limit here means
    // that something is left out.
    if (out.size() >= limit) cut = true;
    return cut;
  }
  // How much of a value of `size` octets still fits (base64 grows it by a third).
  size_t room(size_t size, bool base64) {
    // Names, numbers and punctuation are written without asking for room, so the output may
    // already be past the limit; the test keeps the unsigned subtraction from wrapping.
    const size_t left = limit > out.size() ? limit - out.size() : 0;
    // With a limit of 100 and 60 octets written, 40 are left: a string may take 40, a bytes field
    // 40 / 4 * 3 = 30, which base64 turns into 40 characters. Dividing first rounds down to whole
    // groups, so 42 left also gives 30.
    const size_t fits = base64 ? left / 4 * 3 : left;
    if (size > fits) cut = true;
    return std::min(size, fits);
  }
};

void appendMessage(Rendering& to, const pb::Message& message);

// One value of `field`: element `index` of a repeated field, or the singular value.
void appendValue(Rendering& to, const pb::Message& message, const pb::FieldDescriptor& field,
                 int index) {
  std::string& out = to.out;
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
      // Written as its number, so a value the schema has no name for can be rendered too.
      appendNumber(out, rep ? r.GetRepeatedEnumValue(message, &field, index)
                            : r.GetEnumValue(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // `value` may refer to this string instead of the message, so it must live until `shown` has
      // been written.
      std::string scratch;
      const std::string& value =
          rep ? r.GetRepeatedStringReference(message, &field, index, &scratch)
              : r.GetStringReference(message, &field, &scratch);
      const bool bytes = field.type() == pb::FieldDescriptor::TYPE_BYTES;
      // Cut before encoding or escaping. Quotes and escapes are not counted, which is one reason
      // the limit is approximate.
      const std::string_view shown =
          std::string_view(value).substr(0, to.room(value.size(), bytes));
      if (bytes) {
        out += '"';
        out += vevuzezu::encodeKeyText(shown);
        out += '"';
      } else {
        appendString(out, shown);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      appendMessage(
          to, rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      break;
  }
}

void appendMessage(Rendering& to, const pb::Message& message) {
  std::string& out = to.out;
  const pb::Reflection& r = *message.GetReflection();
  // ListFields gives the members holding a value (non-zero scalars, non-empty repeated
  // fields, present sub-messages) in field-number order.
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(message, &fields);
  out += '{';
  bool first = true;
  for (const pb::FieldDescriptor* field : fields) {
    if (vevuzezu::isSecretMember(*field)) continue;
    if (to.full()) break;
    if (!first) out += ',';
    first = false;
    appendString(out, field->name());
    out += ':';
    if (field->is_repeated()) {
      out += '[';
      const int n = r.FieldSize(message, field);
      for (int i = 0; i < n && !to.full(); ++i) {
        if (i > 0) out += ',';
        appendValue(to, message, *field, i);
      }
      out += ']';
    } else {
      appendValue(to, message, *field, 0);
    }
  }
  out += '}';
}

}  // namespace

std::string renderMessageJson(const pb::Message& message, size_t maxOctets) {
  std::string out;
  Rendering to{out, maxOctets};
  appendMessage(to, message);
  // Added after the outermost brace and not counted in maxOctets. With a limit of 0, a message
  // holding one non-secret field gives {}...(cut).
  if (to.cut) out += kRenderingCut;
  return out;
}

std::string renderMessageJson(const pb::Message* message, size_t maxOctets) {
  return message ? renderMessageJson(*message, maxOctets) : std::string("null");
}

}  // namespace kestosrv::handlers
