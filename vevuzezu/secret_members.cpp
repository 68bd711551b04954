#include "vevuzezu/secret_members.hpp"

#include <algorithm>
#include <vector>

namespace vevuzezu {

namespace pb = google::protobuf;

bool isSecretMember(const pb::FieldDescriptor& field) noexcept {
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), field.name()) !=
         kSecretMembers.end();
}

void removeSecretMembers(pb::Message& message) {
  const pb::Reflection& r = *message.GetReflection();
  // The members holding a value; nothing else can hold a secret.
  std::vector<const pb::FieldDescriptor*> fields;
  r.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (isSecretMember(*field)) {
      r.ClearField(&message, field);
      continue;
    }
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = r.FieldSize(message, field);
      for (int i = 0; i < n; ++i)
        removeSecretMembers(*r.MutableRepeatedMessage(&message, field, i));
    } else {
      removeSecretMembers(*r.MutableMessage(&message, field));
    }
  }
}

}  // namespace vevuzezu
