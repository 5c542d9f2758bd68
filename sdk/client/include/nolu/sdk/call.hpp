#pragma once
// The transport under the version-control client: single gRPC calls over an
// organisation's shared channel, bridged to the runtime's coroutines.
//
// Every call goes through grpc::GenericStub with a callback reactor; the
// reactor's reactions run on gRPC's own threads and only ever *post* the
// result to the waiting coroutine's executor, so no runtime thread blocks on
// the network. Request messages are gzip-compressed; gzip (and identity)
// responses are accepted. Cancelling the awaiting task, or dropping a server
// stream, cancels the call (ClientContext::TryCancel).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/vcs/codec.hpp"
#include "nolu/vcs/messages.hpp"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace nolu::sdk {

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

// The end of a call that answers with one message.
struct UnaryReply {
  Status status;                        // the call's final status
  std::optional<std::string> message;   // the first response message, if any came
};

namespace detail {
class CallReactor;
}  // namespace detail

// A server stream being read, one message per `next()`. Dropping it cancels
// the call. Pulled by one task at a time.
class RawServerStream {
 public:
  // A message's bytes, or the call's final status (which ends the stream; OK
  // for a clean end).
  using Item = std::variant<std::string, Status>;

  RawServerStream() = default;
  explicit RawServerStream(std::shared_ptr<detail::CallReactor> reactor);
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
  std::shared_ptr<detail::CallReactor> reactor_;
};

// The client of `nolu.vcs.VCSService` over one channel: cheap to copy, and
// every copy shares the channel (and so its HTTP/2 connection).
class VcsServiceClient {
 public:
  VcsServiceClient() = default;
  VcsServiceClient(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth);

  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }
  [[nodiscard]] const AuthInterceptor& auth() const noexcept { return auth_; }

  // One request message, one response message.
  [[nodiscard]] platform::Task<UnaryReply> unary_raw(std::string path, std::string request) const;
  // The request messages in order, then the end of the request stream; one
  // response message.
  [[nodiscard]] platform::Task<UnaryReply> client_stream_raw(std::string path,
                                                             std::vector<std::string> requests) const;
  // One request message; a stream of response messages. The call starts now.
  [[nodiscard]] RawServerStream server_stream_raw(std::string path, std::string request) const;

  // Typed forms: the request is encoded with the protocol codecs and the
  // reply decoded. A non-OK status is returned as it came; an OK end without
  // a message is INTERNAL "Missing response message."; a reply that does not
  // decode is INTERNAL with the decode error's description.
  template <class Resp, class Req>
  [[nodiscard]] platform::Task<Result<Resp, Status>> unary(std::string path, Req request) const;
  template <class Resp, class Req>
  [[nodiscard]] platform::Task<Result<Resp, Status>> client_stream(std::string path, std::vector<Req> requests) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  AuthInterceptor auth_;
};

// Calls of this process that gRPC has not finished with yet (a cancelled or
// dropped call finishes a moment after its consumer has let go). For
// diagnostics and for tests that must not end with calls in flight.
[[nodiscard]] std::int64_t active_call_count() noexcept;

// The gRPC path of a method of the service: "/nolu.vcs.VCSService/{name}".
[[nodiscard]] std::string method_path(std::string_view method_name);

// Turns an OK reply into its decoded message (see VcsServiceClient::unary).
template <class Resp>
[[nodiscard]] Result<Resp, Status> decode_reply(UnaryReply reply);

// Status INTERNAL for a response message that does not decode.
[[nodiscard]] Status decode_failure_status(const vcs::DecodeError& error);

// --- template definitions ---------------------------------------------------

template <class Resp>
Result<Resp, Status> decode_reply(UnaryReply reply) {
  if (!reply.status.ok()) return make_unexpected(std::move(reply.status));
  if (!reply.message) return make_unexpected(Status(StatusCode::INTERNAL, "Missing response message."));
  auto decoded = vcs::decode<Resp>(*reply.message);
  if (!decoded) return make_unexpected(decode_failure_status(decoded.error()));
  return std::move(*decoded);
}

namespace detail {
template <class Resp>
platform::Task<Result<Resp, Status>> decode_unary(platform::Task<UnaryReply> call) {
  UnaryReply reply = co_await std::move(call);
  co_return decode_reply<Resp>(std::move(reply));
}
}  // namespace detail

// Not coroutines themselves: the request is encoded and the raw call (which
// holds its own copies of channel and credentials) created at once, so the
// returned task depends neither on `this` nor on the caller's arguments.
template <class Resp, class Req>
platform::Task<Result<Resp, Status>> VcsServiceClient::unary(std::string path, Req request) const {
  return detail::decode_unary<Resp>(unary_raw(std::move(path), vcs::encode(request)));
}

template <class Resp, class Req>
platform::Task<Result<Resp, Status>> VcsServiceClient::client_stream(std::string path,
                                                                     std::vector<Req> requests) const {
  std::vector<std::string> encoded;
  encoded.reserve(requests.size());
  for (const auto& request : requests) encoded.push_back(vcs::encode(request));
  return detail::decode_unary<Resp>(client_stream_raw(std::move(path), std::move(encoded)));
}

}  // namespace nolu::sdk
