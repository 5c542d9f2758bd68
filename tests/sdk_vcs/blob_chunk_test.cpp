// GetBlob chunks are taken apart straight from gRPC's buffers, without the
// message codec, whenever they have the usual shape. Whatever shape they
// have, the outcome must be the codec's: an in-process server sends chunks
// in unusual but valid encodings, and malformed ones, and the client's
// result is compared with the codec's reading of the same bytes.
#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"

namespace nolu::sdk {
namespace {

using Messages = std::vector<std::string>;

// Answers every call with the current script of raw messages, then OK.
class ScriptedStream final : public grpc::CallbackGenericService {
 public:
  void set(Messages messages) {
    std::lock_guard lock(mu_);
    messages_ = std::move(messages);
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    std::lock_guard lock(mu_);
    return new Reactor(messages_);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const Messages& messages) {
      for (const auto& m : messages) {
        grpc::Slice slice(m);
        buffers_.emplace_back(&slice, 1);
      }
      StartRead(&request_);
    }
    void OnReadDone(bool) override { next(); }
    void OnWriteDone(bool ok) override {
      if (ok) {
        next();
      } else {
        Finish(grpc::Status::CANCELLED);
      }
    }
    void OnDone() override { delete this; }

   private:
    void next() {
      if (next_ == buffers_.size()) {
        Finish(grpc::Status::OK);
        return;
      }
      StartWrite(&buffers_[next_++]);
    }
    grpc::ByteBuffer request_;
    std::vector<grpc::ByteBuffer> buffers_;
    std::size_t next_ = 0;
  };

  std::mutex mu_;
  Messages messages_;
};

std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// What the codec makes of the stream: the data of each chunk up to the one
// with eof, or the first decode failure's status text.
std::string codec_reading(const Messages& messages) {
  std::string data;
  for (const auto& m : messages) {
    auto chunk = vcs::decode<vcs::BlobChunk>(m);
    if (!chunk) return "error: " + decode_failure_status(chunk.error()).message;
    data.append(chunk->data.begin(), chunk->data.end());
    if (chunk->eof) return data;
  }
  return "error: " + std::string(kBlobEndedBeforeEof);
}

class BlobChunkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ScriptedStream();
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service_);
    server_ = builder.BuildAndStart().release();
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    delete channel_;
    server_->Shutdown();
    delete server_;
    delete service_;
  }

  // The client's reading, with a zero budget so a failure is not retried.
  static std::string client_reading(std::uint64_t offset, std::uint64_t length) {
    RetryConfig once;
    once.max_elapsed_time = RetryDuration::zero();
    VcsClient client(*channel_, std::nullopt, "repo", once);
    vcs::BlobOid oid;
    oid.value.fill(0x11);
    auto blob = platform::block_on(client.get_blob(oid, offset, length));
    if (!blob) return "error: " + blob.error().status()->message;
    return std::string(blob->begin(), blob->end());
  }

  static inline ScriptedStream* service_ = nullptr;
  static inline grpc::Server* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
};

TEST_F(BlobChunkTest, EveryEncodingReadsAsTheCodecReadsIt) {
  const std::string big(100000, 'z');  // spans several of gRPC's slices
  struct Case {
    std::string name;
    Messages messages;
  };
  const std::vector<Case> cases = {
      {"usual shape", {raw({0x0A, 3, 'a', 'b', 'c'}), raw({0x0A, 1, 'd', 0x10, 1})}},
      {"a large chunk", {raw({0x0A, 0xA0, 0x8D, 0x06}) + big + raw({0x10, 1})}},
      {"eof first", {raw({0x10, 1, 0x0A, 2, 'h', 'i'})}},
      {"data twice: the last counts", {raw({0x0A, 1, 'x', 0x0A, 2, 'y', 'z', 0x10, 1})}},
      {"an unknown field", {raw({0x18, 5, 0x0A, 1, 'q', 0x22, 1, '!', 0x10, 1})}},
      {"eof as a long varint", {raw({0x0A, 1, 'a', 0x10, 0x80, 0x01})}},
      {"eof as an overlong zero", {raw({0x0A, 1, 'a', 0x10, 0x80, 0x00}), raw({0x10, 1})}},
      {"a group", {raw({0x1B, 0x08, 1, 0x1C, 0x0A, 1, 'g', 0x10, 1})}},
      {"an empty chunk then eof", {raw({}), raw({0x0A, 0, 0x10, 1})}},
      {"a length past the end", {raw({0x0A, 5, 'a', 'b'})}},
      {"data as a varint", {raw({0x08, 1})}},
      {"a ten-byte varint", {raw({0x0A, 1, 'a', 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})}},
      {"field number zero", {raw({0x02, 0})}},
      {"no eof at all", {raw({0x0A, 1, 'a'})}},
  };
  for (const auto& c : cases) {
    service_->set(c.messages);
    const std::string expected = codec_reading(c.messages);
    EXPECT_EQ(client_reading(0, 1000000), expected) << c.name;  // a range: size known up front
    EXPECT_EQ(client_reading(3, 0), expected) << c.name;        // to the end: size unknown
  }
  // The script is what the cases claim (a few readings spelt out).
  EXPECT_EQ(codec_reading(cases[0].messages), "abcd");
  EXPECT_EQ(codec_reading(cases[3].messages), "yz");
  EXPECT_EQ(codec_reading(cases[1].messages), big);
  EXPECT_EQ(codec_reading(cases[13].messages), "error: " + std::string(kBlobEndedBeforeEof));
}

}  // namespace
}  // namespace nolu::sdk
