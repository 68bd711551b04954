// The wire schema as peers see it: the descriptor itself, and the encoding points that
// clients written against other protobuf runtimes depend on.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vevuzezu/messages.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// One field as "number name type label jsonName", type being the scalar type name or
// the message name.
std::string describe(const FieldDescriptor* f) {
  // type_name() would say just "message" for any message field, so the message's own name is used,
  // without its package. ContactCard's pull_servers thus gives "6 pull_servers ServerCard repeated
  // pullServers".
  std::string type =
      f->type() == FieldDescriptor::TYPE_MESSAGE ? f->message_type()->name() : f->type_name();
  // The JSON name is included because JSON clients see it instead of the field name; protoc
  // derives lookupKey from lookup_key unless the schema overrides it.
  return std::to_string(f->number()) + " " + f->name() + " " + type + " " +
         (f->is_repeated() ? "repeated" : "singular") + " " + f->json_name();
}

// Fields are listed in declaration order, which is also how the descriptor indexes them. Moving a
// field in the schema therefore fails the comparison even if its number stays the same.
struct MessageShape {
  std::string name;
  std::vector<std::string> fields;
};

// The schema every client agrees on, message by message in file order.
const std::vector<MessageShape> kSchema = {
    {"PackedServerMessage",
     {"1 from string singular from", "2 payload bytes singular payload",
      "3 signature bytes singular signature"}},
    {"Invitation",
     {"1 payload bytes singular payload", "2 timeout int32 singular timeout",
      "3 shortcode_len int32 singular shortcodeLen", "4 shortcode string singular shortcode",
      "5 password string singular password", "6 uuid string singular uuid",
      "7 expiry int64 singular expiry", "8 step int32 singular step",
      "9 from string singular from"}},
    {"InvitationInitPayload",
     {"1 uuid string singular uuid", "2 name string singular name",
      "3 public_key string singular publicKey",
      "4 invitation_message string singular invitationMessage"}},
    {"ConversationRequest",
     {"1 lookup_key string singular lookupKey", "2 delivery_request bool singular deliveryRequest",
      "3 send_timestamp int64 singular sendTimestamp",
      "4 lookup_signature string singular lookupSignature"}},
    {"Meet",
     {"1 public_status string singular publicStatus",
      "2 contact_card ContactCard singular contactCard", "3 message string singular message"}},
    {"Credentials",
     {"1 login string singular login", "2 password string singular password",
      "3 public_key string singular publicKey", "4 private_key string singular privateKey"}},
    {"ToServerMessage",
     {"1 type string singular type", "2 from string singular from",
      "3 payload bytes singular payload", "4 pull_request ConversationRequest repeated pullRequest",
      "5 messages PackedUserMessage repeated messages",
      "6 known_servers ServerCard repeated knownServers",
      "7 matriochka_message Matriochka singular matriochkaMessage", "8 uuid string singular uuid",
      "9 invitation Invitation singular invitation",
      "10 device_messages PackedUserMessage repeated deviceMessages",
      "11 timeout int64 singular timeout", "12 video_data VideoData singular videoData",
      "13 credentials Credentials singular credentials"}},
    {"FromServerMessage",
     {"1 type string singular type", "2 server_public_key string singular serverPublicKey",
      "3 payload bytes singular payload", "4 uuid_ack string singular uuidAck",
      "5 server_uuid string singular serverUuid", "6 chat PackedUserMessage repeated chat",
      "7 known_servers ServerCard repeated knownServers",
      "8 invitation Invitation singular invitation",
      "9 device_messages PackedUserMessage repeated deviceMessages",
      "10 video_data VideoData singular videoData",
      "11 contact_card ContactCard repeated contactCard"}},
    {"MatriochkaServer",
     {"1 url string singular url", "2 public_key string singular publicKey",
      "3 uuid string singular uuid", "4 delay int32 singular delay"}},
    {"Matriochka",
     {"1 lookup_key string singular lookupKey", "2 prev MatriochkaServer singular prev",
      "3 next MatriochkaServer singular next", "4 data bytes singular data"}},
    {"ServerCard",
     {"1 name string singular name", "2 description string singular description",
      "3 public_key string singular publicKey", "4 url string singular url",
      "5 login string singular login", "6 password string singular password",
      "7 signature string singular signature"}},
    {"ContactCard",
     {"1 name string singular name", "2 contact_public_key string singular contactPublicKey",
      "3 encryption_public_key string singular encryptionPublicKey",
      "4 lookup_public_key string singular lookupPublicKey",
      "5 symetric_key string singular symetricKey",
      "6 pull_servers ServerCard repeated pullServers", "7 version uint32 singular version",
      "8 invitation_id string singular invitationId",
      "9 invitation_message string singular invitationMessage",
      "10 dr_root_key string singular drRootKey", "11 dr_public_key string singular drPublicKey"}},
    {"PackedUserMessage",
     {"1 destination string singular destination", "2 payload bytes singular payload",
      "3 signature bytes singular signature", "4 server_timestamp int64 repeated serverTimestamp",
      "5 server_delivery_uuid string singular serverDeliveryUuid",
      "6 dr_header bytes singular drHeader"}},
    {"ConversationStatus",
     {"1 uuid string singular uuid", "2 reactions Reaction repeated reactions",
      "3 reply_to_uuid string singular replyToUuid",
      "4 local_sequence uint64 singular localSequence", "5 sent uint64 singular sent",
      "6 received uint64 singular received", "7 processed uint64 singular processed",
      "8 my_next_identity ContactCard singular myNextIdentity",
      "9 peer_next_identity_ack int32 singular peerNextIdentityAck"}},
    {"Reaction",
     {"1 reaction string singular reaction", "2 contact_uuid string singular contactUuid"}},
    {"Group", {"1 name string singular name", "2 members ContactCard repeated members"}},
    {"UserMessage",
     {"1 destination string singular destination", "2 from string singular from",
      "3 type string singular type", "4 data bytes singular data",
      "5 status ConversationStatus singular status", "6 contact ContactCard singular contact",
      "7 known_servers ServerCard singular knownServers", "8 group Group singular group",
      "9 files File repeated files", "10 current_location Location singular currentLocation",
      "11 appdata bytes singular appdata", "12 invitation Invitation singular invitation",
      "13 video_data VideoData singular videoData"}},
    {"File",
     {"1 filename string singular filename", "2 size uint64 singular size",
      "3 chunk uint32 singular chunk", "4 data bytes singular data"}},
    {"Location",
     {"1 time uint64 singular time", "2 latitude float singular latitude",
      "3 longitude float singular longitude", "4 altitude int32 singular altitude"}},
    {"DbMessage",
     {"1 outbound bool singular outbound", "2 type string singular type",
      "3 data bytes singular data", "4 status ConversationStatus singular status",
      "5 contact ContactCard singular contact", "6 group Group singular group",
      "7 file_paths string repeated filePaths",
      "8 current_location Location singular currentLocation", "9 appdata bytes singular appdata",
      "10 invitation Invitation singular invitation", "11 from string singular from",
      "12 server_delivery_uuid string singular serverDeliveryUuid",
      "13 server_delivery_timestamp uint64 singular serverDeliveryTimestamp"}},
    {"VideoData",
     {"1 url string singular url", "2 room string singular room",
      "3 duration uint64 singular duration", "4 credentials VideoCredential repeated credentials",
      "5 media_query string repeated mediaQuery"}},
    {"VideoCredential",
     {"1 username string singular username", "2 shared_key string singular sharedKey",
      "3 token string singular token"}},
};

TEST(Schema, DescriptorMatchesTheWireContract) {
  // Any generated message leads to the descriptor of its whole schema file; PackedServerMessage is
  // merely the entry point.
  const auto* file = vevuzezu::PackedServerMessage::descriptor()->file();
  // The descriptor's name is the path protoc saw relative to its import root, so generating the
  // code from another root changes it.
  EXPECT_EQ(file->name(), "messages.proto");
  EXPECT_EQ(file->package(), "vevuzezu");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->dependency_count(), 0);

  // Must be an ASSERT: the loop indexes kSchema by the descriptor's count, and a message missing
  // from the table would otherwise read past its end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(kSchema.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* m = file->message_type(i);
    SCOPED_TRACE(m->full_name());
    EXPECT_EQ(m->name(), kSchema[i].name);
    // A map field would also show up here, since protobuf represents it by a nested entry type.
    // Likewise a proto3 optional field brings a synthetic oneof, which the next count includes.
    EXPECT_EQ(m->nested_type_count(), 0);
    EXPECT_EQ(m->oneof_decl_count(), 0);
    std::vector<std::string> fields;
    for (int j = 0; j < m->field_count(); ++j) {
      const FieldDescriptor* f = m->field(j);
      fields.push_back(describe(f));
      // Explicit presence would change the encoding: an optional field set to zero is written,
      // while peers here expect zeros to be left out. The description string does not show the
      // keyword, so it is checked separately.
      EXPECT_FALSE(f->has_optional_keyword()) << f->name();
      EXPECT_FALSE(f->is_map()) << f->name();
    }
    // Comparing whole lists catches added, missing, renumbered, renamed and retyped fields at
    // once, and a failure prints both lists.
    EXPECT_EQ(fields, kSchema[i].fields);
  }
}

// Scalars have no presence: a zero is never written, whether it was set here or sent
// explicitly by a peer whose runtime writes it; a field that is absent reads as zero.
TEST(Encoding, ScalarsAtZeroAreNotWrittenAndReadBackAsZero) {
  // Both setters are called, yet nothing is written: proto3 keeps no record that a scalar without
  // presence was set to its default.
  vevuzezu::ContactCard card;
  card.set_symetric_key("");
  card.set_version(0);
  EXPECT_EQ(card.SerializeAsString(), "");

  vevuzezu::File file;
  file.set_filename("a");
  file.set_chunk(0);
  // 0a is field 1 with wire type 2 (1 << 3 | 2), followed by the length 1 and the letter. The
  // literal is split because a hex escape swallows every hex digit after it, so "\x01a" would be a
  // single character.
  EXPECT_EQ(file.SerializeAsString(), std::string("\x0a\x01"
                                                  "a",
                                                  3));

  struct Case {
    const char* name;
    // A base-class pointer lets one loop parse three message types. The objects live outside the
    // table because the checks after the loop read what was parsed into them.
    google::protobuf::Message* message;
    // The table passes explicit lengths because the octets include zeros. Built from the bare
    // pointer, the first wire string would end after 2a.
    std::string wire;
    std::string rewritten;
  };
  vevuzezu::ContactCard parsedCard;
  vevuzezu::File parsedFile;
  vevuzezu::ToServerMessage parsedRequest;
  const Case cases[] = {
      // symetric_key "" (field 5) and version 0 (field 7), each written out.
      {"explicit empty string and zero", &parsedCard, std::string("\x2a\x00\x38\x00", 4), ""},
      // filename "a", chunk 0 (field 3).
      {"explicit zero beside a value", &parsedFile,
       std::string("\x0a\x01"
                   "a\x18\x00",
                   5),
       std::string("\x0a\x01"
                   "a",
                   3)},
      // timeout 0 (field 11), from "" (field 2).
      {"request", &parsedRequest, std::string("\x58\x00\x12\x00", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing must accept the redundant zeros, not just tolerate their absence. Each tag is number
    // << 3 | wire type: 38 is field 7 as a varint, 58 is field 11 as a varint.
    ASSERT_TRUE(c.message->ParseFromString(c.wire));
    EXPECT_EQ(c.message->SerializeAsString(), c.rewritten);
  }
  EXPECT_EQ(parsedCard.version(), 0u);
  EXPECT_EQ(parsedFile.chunk(), 0u);
  EXPECT_EQ(parsedRequest.timeout(), 0);
  // Unlike scalars, message fields do have presence, so this distinguishes an absent invitation
  // from an empty one.
  EXPECT_FALSE(parsedRequest.has_invitation());

  // An empty body is an empty envelope, not an error.
  vevuzezu::PackedServerMessage envelope;
  ASSERT_TRUE(envelope.ParseFromString(""));
  EXPECT_EQ(envelope.from(), "");
  EXPECT_EQ(envelope.payload(), "");
}

TEST(Encoding, EmptySubMessageThatIsSetIsWrittenAndReadsBackPresent) {
  vevuzezu::ToServerMessage request;
  // Calling the mutable accessor is enough to mark a sub-message as present, even though nothing
  // is stored in it. Replacing these calls with reads of the const accessors would leave the
  // request empty.
  request.mutable_matriochka_message();
  request.mutable_invitation();
  request.mutable_video_data();
  const std::string wire = request.SerializeAsString();
  // Tags 7, 9 and 12, each length-delimited with length zero.
  EXPECT_EQ(wire, std::string("\x3a\x00\x4a\x00\x62\x00", 6));

  vevuzezu::ToServerMessage back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Presence comes from the two-octet entry alone. If empty sub-messages were dropped like zero
  // scalars, a request that consists of just such a field would arrive as no request at all.
  EXPECT_TRUE(back.has_matriochka_message());
  EXPECT_TRUE(back.has_invitation());
  EXPECT_TRUE(back.has_video_data());
  EXPECT_EQ(back.invitation().step(), 0);
}

TEST(Encoding, ServerTimestampIsWrittenPackedAndReadEitherWay) {
  vevuzezu::PackedUserMessage m;
  m.add_server_timestamp(1);
  // 300 needs two varint octets: its low seven bits are 44, which with the continuation bit set is
  // ac, and the remaining 2 follows as 02. With one octet for the value 1, the packed block is 3
  // octets long.
  m.add_server_timestamp(300);
  // Field 4, length-delimited: 3 bytes holding varints 1 and 300.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x22\x03\x01\xac\x02", 5));

  struct Case {
    const char* name;
    std::string wire;
  };
  // The wire type selects the form: tag 22 is field 4 as a length-delimited block, tag 20 is field
  // 4 as a single varint. The mixed case sends 1 alone and 300 in a block; values are appended in
  // the order they arrive, whichever form carries them.
  const Case cases[] = {
      {"packed", std::string("\x22\x03\x01\xac\x02", 5)},
      {"unpacked", std::string("\x20\x01\x20\xac\x02", 5)},
      {"mixed", std::string("\x20\x01\x22\x02\xac\x02", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vevuzezu::PackedUserMessage parsed;
    ASSERT_TRUE(parsed.ParseFromString(c.wire));
    // Stops the test before the indexed reads below if an element was lost.
    ASSERT_EQ(parsed.server_timestamp_size(), 2);
    EXPECT_EQ(parsed.server_timestamp(0), 1);
    EXPECT_EQ(parsed.server_timestamp(1), 300);
    // Written again, always packed.
    EXPECT_EQ(parsed.SerializeAsString(), std::string("\x22\x03\x01\xac\x02", 5));
  }
}

TEST(Encoding, UnknownFieldsSurviveParseAndReserialization) {
  // destination "k", then undeclared field 99 (length-delimited "zz": tag 99 << 3 | 2 =
  // 794, varint 9a 06) and field 100 (varint 7: tag 800, varint a0 06).
  const std::string unknown("\x9a\x06\x02zz\xa0\x06\x07", 8);
  // Concatenation yields a valid message because protobuf encodes a message as a plain run of
  // tagged fields with no outer length or terminator.
  const std::string wire = std::string("\x0a\x01k", 3) + unknown;

  vevuzezu::PackedUserMessage m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.destination(), "k");
  // Changing the message after the parse shows that a setter does not discard the unknown fields.
  // 42 is 2a, so the new block is 22 01 2a, and it lands ahead of fields 99 and 100 although it
  // was added later.
  m.add_server_timestamp(42);
  // Known fields first, unknown ones after them, byte for byte.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x0a\x01k\x22\x01\x2a", 6) + unknown);

  // The same holds for a message nested in another: a stored answer inside an invitation.
  vevuzezu::Invitation inv;
  // payload is a bytes field, so fields 99 and 100 inside it are ordinary octets that Invitation
  // does not interpret. The copies appended below are the ones it meets as unknown fields.
  inv.set_payload(wire);
  vevuzezu::Invitation inv2;
  ASSERT_TRUE(inv2.ParseFromString(inv.SerializeAsString() + unknown));
  EXPECT_EQ(inv2.SerializeAsString(), inv.SerializeAsString() + unknown);
}

TEST(Encoding, InvalidUtf8InAnyStringFailsTheWholeParse) {
  struct Case {
    const char* name;
    google::protobuf::Message* message;
    std::string wire;
  };
  // The envelope and the message are parsed again after the loop. That is possible because
  // ParseFromString clears its target first, so nothing from the failed attempt remains.
  vevuzezu::PackedServerMessage envelope;
  vevuzezu::ToServerMessage request;
  vevuzezu::PackedUserMessage message;
  const Case cases[] = {
      {"envelope from", &envelope, std::string("\x0a\x01\xff", 3)},
      // pull_request[0].lookup_key = "\xff", one level down.
      {"nested lookup_key", &request, std::string("\x22\x03\x0a\x01\xff", 5)},
      {"message destination", &message, std::string("\x0a\x01\xff", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Octet ff cannot occur in UTF-8. In the nested case the outer field 4 and its length of 3 are
    // well formed, yet the bad string inside is enough to reject the entire request.
    EXPECT_FALSE(c.message->ParseFromString(c.wire));
  }
  // Bytes fields take any octets.
  ASSERT_TRUE(envelope.ParseFromString(std::string("\x12\x01\xff\x1a\x01\xfe", 6)));
  EXPECT_EQ(envelope.payload(), "\xff");
  EXPECT_EQ(envelope.signature(), "\xfe");
  // Fields 2 and 6 carry the same kind of octets that the destination string was refused for; 32
  // is 6 << 3 | 2, the tag of dr_header. Declaring either as string would make this parse fail.
  ASSERT_TRUE(message.ParseFromString(std::string("\x12\x01\xff\x32\x01\xfe", 6)));
  EXPECT_EQ(message.payload(), "\xff");
  EXPECT_EQ(message.dr_header(), "\xfe");
  vevuzezu::Invitation invitation;
  ASSERT_TRUE(invitation.ParseFromString(std::string("\x0a\x01\xff", 3)));
  EXPECT_EQ(invitation.payload(), "\xff");
}

TEST(Encoding, SingularMessageFieldOccurringTwiceIsMerged) {
  // known_servers (field 7) twice: {name "a", url "u1"}, then {url "u2", login "l"}.
  const std::string wire(
      "\x3a\x07\x0a\x01"
      "a\x22\x02u1"
      "\x3a\x07\x22\x02u2\x2a\x01l",
      18);
  // Each occurrence is 9 octets: tag 3a, length 7 and seven octets of content, 18 in total.
  vevuzezu::UserMessage m;
  ASSERT_TRUE(m.ParseFromString(wire));
  // The name survives from the first occurrence, the url is overwritten by the second, and the
  // login is added by it. Taking the last occurrence whole would lose the name.
  EXPECT_EQ(m.known_servers().name(), "a");
  EXPECT_EQ(m.known_servers().url(), "u2");
  EXPECT_EQ(m.known_servers().login(), "l");
}

}  // namespace
