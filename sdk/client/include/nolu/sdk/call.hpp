#pragma once
// The transport under the version-control client: single gRPC calls over an
// organisation's shared channel, bridged to the runtime's coroutines.
//
// Calls use gRPC's asynchronous API over one completion queue of the
// process, served by one thread of ours attached to the runtime: a finished
// call resumes its coroutine there when no other call waits for that
// thread, else the resumption is posted to the coroutine's executor. No
// runtime thread blocks on the network. Requests of kCompressRequestBytes
// or more are gzip-compressed;
// gzip (and identity) responses are accepted. Cancelling the awaiting task,
// or dropping a server stream, cancels the call (ClientContext::TryCancel).
// See docs/client.md for which thread runs what.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/limits.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/vcs/codec.hpp"
#include "nolu/vcs/messages.hpp"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace nolu::sdk {

// Request messages at least this large go out gzip-compressed; smaller ones
// are sent as they are. Below about one TCP segment compression cannot save
// a packet or a round trip, while deflate's per-message set-up (a fresh
// compressor state of some 256 KiB) costs more than the bytes it would save;
// every request but operations with file content and long path lists is
// far below it.
inline constexpr std::size_t kCompressRequestBytes = 1024;

// The status message of a blob stream that ended without its eof chunk.
inline constexpr std::string_view kBlobEndedBeforeEof = "blob stream ended before eof";
// The status messages (INTERNAL) of a blob stream that contradicted what the
// read knew it must deliver: more bytes than a range's length or the
// blob's size, or, with the size known, fewer. The same request would get
// the same reply: VcsClient::get_blob does not repeat it.
inline constexpr std::string_view kBlobSentMoreThanRequested = "blob stream sent more than requested";
inline constexpr std::string_view kBlobEndedShortOfItsSize = "blob stream ended short of the blob's size";

// Prepares and attaches the "authorization" metadata of every call.
class AuthInterceptor {
 public:
  // An interceptor that sends an empty value.
  AuthInterceptor() = default;

  // "Bearer {key}" when a key is given and every byte of that text may travel
  // in a gRPC header value; otherwise (no key, or a byte gRPC would refuse)
  // the empty value.
  [[nodiscard]] static AuthInterceptor from_api_key(const std::optional<platform::SecretString>& api_key);

  // The prepared value (possibly empty). It is a secret: never log it.
  [[nodiscard]] const platform::SecretString& value() const noexcept { return value_; }

  // Sets "authorization" on an outgoing call. Never rejects a call.
  void apply(grpc::ClientContext& context) const;

 private:
  explicit AuthInterceptor(platform::SecretString value) : value_(std::move(value)) {}
  platform::SecretString value_;
};

// Whether `value` may be sent as an ASCII gRPC header value (bytes 0x20-0x7E).
[[nodiscard]] bool is_valid_grpc_header_value(std::string_view value) noexcept;

namespace detail {
class PullCall;

// Where a unary reply goes: `decode` turns the response message's bytes
// into the caller's value, stored through `out`. Runs on the caller's task.
struct ReplySink {
  Result<void, Status> (*decode)(std::span<const std::uint8_t> bytes, void* out) = nullptr;
  void* out = nullptr;
};

template <class Resp>
Result<void, Status> decode_into(std::span<const std::uint8_t> bytes, void* out);
}  // namespace detail

// A server stream being read, one message per `next()`. Dropping it cancels
// the call. Pulled by one task at a time.
class RawServerStream {
 public:
  // A message's bytes, or the call's final status (which ends the stream; OK
  // for a clean end).
  using Item = std::variant<std::string, Status>;

  RawServerStream() = default;
  explicit RawServerStream(std::shared_ptr<detail::PullCall> call);
  RawServerStream(RawServerStream&&) noexcept;
  RawServerStream& operator=(RawServerStream&&) noexcept;
  RawServerStream(const RawServerStream&) = delete;
  RawServerStream& operator=(const RawServerStream&) = delete;
  ~RawServerStream();

  // The next item. After the status item, every call returns that status
  // again. Must not be called concurrently with itself.
  [[nodiscard]] platform::Task<Item> next();

  // Cancels the call and releases it; further `next()` calls report CANCELLED.
  void reset() noexcept;

 private:
  std::shared_ptr<detail::PullCall> call_;
};

// How one GetBlob attempt reads its stream.
struct BlobReadPlan {
  // The number of bytes the stream should deliver, when known (a range's
  // length, or the size of a whole blob): the result is allocated once, up
  // front, and each chunk is copied straight into it.
  std::optional<std::uint64_t> expected_size;
  // Whether `expected_size` is exactly what must arrive (the blob's size is
  // known), not only the most (a range's length, which the blob's end may
  // cut short).
  bool exact_size = false;
  // For a whole blob: the Git blob id its bytes must hash to. With an
  // expected size, the bytes are hashed as they arrive.
  std::optional<vcs::BlobOid> verify_id;
  // The most the read holds when no size is expected; a longer stream
  // ends the attempt with OUT_OF_RANGE (not retried).
  std::uint64_t max_size = kDefaultMaxBlobBytes;
};

// The client of `nolu.vcs.VCSService` over one channel: cheap to copy (one
// shared reference), and every copy shares the channel (and so its HTTP/2
// connection).
class VcsServiceClient {
 public:
  VcsServiceClient() = default;
  VcsServiceClient(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth);

  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const noexcept;
  [[nodiscard]] const AuthInterceptor& auth() const noexcept;

  // One request message, one response message, through gRPC's unary call.
  // A bounded `budget` becomes the call's deadline (DEADLINE_EXCEEDED when
  // it passes). A non-OK status is returned as it came; an OK end without a
  // message is INTERNAL "Missing response message."; a reply that does not
  // decode is INTERNAL with the decode error's description.
  template <class Resp, class Req>
  [[nodiscard]] platform::Task<Result<Resp, Status>> unary(std::string path, Req request,
                                                           AttemptBudget budget = {}) const;
  // The request messages in order, then the end of the request stream; one
  // response message. Otherwise as `unary`.
  template <class Resp, class Req>
  [[nodiscard]] platform::Task<Result<Resp, Status>> client_stream(std::string path, std::vector<Req> requests,
                                                                   AttemptBudget budget = {}) const;
  // One request message; a stream of response messages, pulled one at a
  // time. The call starts now. No deadline and no idle limit: silence is
  // normal on the watch streams.
  [[nodiscard]] RawServerStream server_stream_raw(std::string path, std::string request) const;
  // One GetBlob attempt: the encoded request, then the whole stream of
  // BlobChunk messages, read and appended as they arrive until the chunk
  // that carries `eof` (after which nothing more is read). The stream must
  // deliver that chunk: an OK end without it is INTERNAL "blob stream ended
  // before eof". A chunk that does not decode is INTERNAL with the decode
  // error; with `verify_id`, bytes that hash to another id are INTERNAL too.
  // More bytes than `plan.expected_size` is INTERNAL "blob stream sent more
  // than requested", and with `plan.exact_size` fewer is INTERNAL "blob
  // stream ended short of the blob's size"; without an expected size, more
  // than `plan.max_size` is OUT_OF_RANGE. No deadline: a bounded `budget` is the attempt's idle
  // limit instead (its remaining time when the attempt starts): a stream
  // that delivers no message for that long, the connection's set-up
  // included, ends with DEADLINE_EXCEEDED.
  [[nodiscard]] platform::Task<Result<vcs::Bytes, Status>> read_blob(std::string path, std::string request,
                                                                     BlobReadPlan plan, AttemptBudget budget = {}) const;

  // The untyped forms of unary and client_stream: the status of the call;
  // on OK, `sink` has received the response message.
  [[nodiscard]] platform::Task<Status> unary_bytes(std::string path, std::string request, AttemptBudget budget,
                                                   detail::ReplySink sink) const;
  [[nodiscard]] platform::Task<Status> client_stream_bytes(std::string path, std::vector<std::string> requests,
                                                           AttemptBudget budget, detail::ReplySink sink) const;

 private:
  struct Connection;
  std::shared_ptr<const Connection> connection_;
};

// Calls of this process that gRPC has not finished with yet (a cancelled or
// dropped call finishes a moment after its consumer has let go). For
// diagnostics and for tests that must not end with calls in flight.
[[nodiscard]] std::int64_t active_call_count() noexcept;

// The gRPC path of a method of the service: "/nolu.vcs.VCSService/{name}".
[[nodiscard]] std::string method_path(std::string_view method_name);

// Status INTERNAL for a response message that does not decode.
[[nodiscard]] Status decode_failure_status(const vcs::DecodeError& error);

// --- template definitions ---------------------------------------------------

namespace detail {

template <class Resp>
Result<void, Status> decode_into(std::span<const std::uint8_t> bytes, void* out) {
  auto decoded = vcs::decode<Resp>(bytes);
  if (!decoded) return make_unexpected(decode_failure_status(decoded.error()));
  static_cast<std::optional<Resp>*>(out)->emplace(std::move(*decoded));
  return {};
}

// The typed end of a unary or client-stream call. A coroutine, so that the
// reply's storage lives in its own frame.
template <class Resp, class Start>
platform::Task<Result<Resp, Status>> typed_call(Start start) {
  std::optional<Resp> reply;
  Status status = co_await start(ReplySink{&decode_into<Resp>, &reply});
  if (!status.ok()) co_return make_unexpected(std::move(status));
  co_return std::move(*reply);
}

}  // namespace detail

// Not coroutines themselves: the request is encoded and the client copied
// at once, so the returned task depends neither on `this` nor on the
// caller's arguments.
template <class Resp, class Req>
platform::Task<Result<Resp, Status>> VcsServiceClient::unary(std::string path, Req request,
                                                             AttemptBudget budget) const {
  return detail::typed_call<Resp>(
      [client = *this, path = std::move(path), bytes = vcs::encode(request), budget](detail::ReplySink sink) mutable {
        return client.unary_bytes(std::move(path), std::move(bytes), budget, sink);
      });
}

template <class Resp, class Req>
platform::Task<Result<Resp, Status>> VcsServiceClient::client_stream(std::string path, std::vector<Req> requests,
                                                                     AttemptBudget budget) const {
  std::vector<std::string> encoded;
  encoded.reserve(requests.size());
  for (const auto& request : requests) encoded.push_back(vcs::encode(request));
  return detail::typed_call<Resp>(
      [client = *this, path = std::move(path), encoded = std::move(encoded), budget](detail::ReplySink sink) mutable {
        return client.client_stream_bytes(std::move(path), std::move(encoded), budget, sink);
      });
}

}  // namespace nolu::sdk
