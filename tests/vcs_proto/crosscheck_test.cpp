// Our codecs against protoc's, built from the independent test schema: each
// side decodes the other's output and the values are compared field by
// field (not byte for byte: field order and map order may differ).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "nolu/vcs/codec.hpp"
#include "nolu_vcs.pb.h"
#include "samples.hpp"
#include "test_util.hpp"

namespace nolu::vcs {
namespace {

namespace pb = google::protobuf;

std::unique_ptr<pb::Message> new_proto(std::string_view name) {
  // Linking the generated file registers its descriptors.
  (void)nolu_testproto::TreeEntry::descriptor();
  const std::string full = name == "Timestamp" ? "google.protobuf.Timestamp" : "nolu_testproto." + std::string(name);
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

TEST(CrossCheck, EachSideDecodesTheOthersEncoding) {
  int count = 0;
  test::for_each_sample([&](const auto& value, const std::string& text) {
    using M = std::decay_t<decltype(value)>;
    const std::string name(message_name<M>());
    SCOPED_TRACE(name + " { " + text + " }");
    auto expected = new_proto(name);
    ASSERT_NE(expected, nullptr);
    ASSERT_TRUE(pb::TextFormat::ParseFromString(text, expected.get()));

    // Ours -> protoc.
    auto parsed = new_proto(name);
    ASSERT_TRUE(parsed->ParseFromString(encode(value)));
    std::string diff;
    pb::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(*parsed, *expected)) << diff;

    // Protoc -> ours.
    auto ours = decode<M>(expected->SerializeAsString());
    ASSERT_TRUE(ours) << ours.error().to_string();
    EXPECT_EQ(*ours, value);
    ++count;
  });
  EXPECT_GT(count, 50);
}

TEST(CrossCheck, ProtocOutputWithUnknownFieldsDecodes) {
  // A newer service may send fields this client does not know: protoc keeps
  // them as unknown fields and writes them back; we skip them.
  nolu_testproto::TreeEntry entry;
  entry.set_name("x");
  entry.set_kind(nolu_testproto::TREE_ENTRY_KIND_SYMLINK);
  auto* unknown = entry.GetReflection()->MutableUnknownFields(&entry);
  unknown->AddVarint(9, 1);
  unknown->AddLengthDelimited(10, "more");
  unknown->AddFixed32(11, 7);
  unknown->AddFixed64(12, 8);
  unknown->AddGroup(13)->AddVarint(1, 2);
  auto ours = decode<TreeEntry>(entry.SerializeAsString());
  ASSERT_TRUE(ours) << ours.error().to_string();
  EXPECT_EQ(ours->name, "x");
  EXPECT_EQ(ours->kind, TreeEntryKind::Symlink);
}

}  // namespace
}  // namespace nolu::vcs
