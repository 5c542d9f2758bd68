#include "nolu/sdk/call.hpp"

#include <atomic>
#include <mutex>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::sdk {

namespace {

constexpr std::string_view kServicePrefix = "/nolu.vcs.VCSService/";

Status from_grpc(const grpc::Status& status, const grpc::ClientContext& context) {
  Status out(status_code_from_int(static_cast<int>(status.error_code())), status.error_message());
  out.details = status.error_details();
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    out.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

std::string drain(grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok()) {
    std::size_t total = 0;
    for (const auto& slice : slices) total += slice.size();
    out.reserve(total);
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  buffer.Clear();
  return out;
}

}  // namespace

namespace detail {

// Calls started and not yet released after OnDone (see active_call_count()).
std::atomic<std::int64_t> g_active_calls{0};

// A one-shot, type-erased completion handler of an awaiting coroutine. It is
// completed from gRPC's threads and always resumes its coroutine by posting
// to the coroutine's own executor.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Any thread; at most once.
  void complete(T value) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(value));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(T value) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(T value) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
        // The call is over: its cancellation hook must not outlive it.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(v));
      });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// One call of any kind, driven by gRPC's callback API. Kept alive by itself
// from the start of the call until OnDone, and by its consumer while used.
//
// Single mode (unary and client-stream calls): the request messages are
// written one after another from the reactions, the first response message is
// kept, and the consumer is completed in OnDone with status and message.
//
// Pull mode (server streams): one read at a time, started by the consumer's
// `next()`, which runs outside the reactions and therefore needs a hold.
class CallReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                          public std::enable_shared_from_this<CallReactor> {
 public:
  enum class Mode { Single, Pull };

  CallReactor(Mode mode, std::shared_ptr<grpc::Channel> channel, std::vector<std::string> requests)
      : mode_(mode), channel_(std::move(channel)), requests_(std::move(requests)) {
    // The buffers point into requests_, which lives as long as this reactor.
    buffers_.reserve(requests_.size());
    for (const auto& request : requests_) {
      grpc::Slice slice(request.data(), request.size(), grpc::Slice::STATIC_SLICE);
      buffers_.emplace_back(&slice, 1);
    }
  }

  // Starts the call. Single mode: `done` is completed with the outcome.
  void start(const std::string& path, const AuthInterceptor& auth, Completion<UnaryReply> done = {}) {
    done_waiter_ = std::move(done);
    self_ = shared_from_this();
    g_active_calls.fetch_add(1, std::memory_order_relaxed);
    auth.apply(context_);
    context_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    grpc::GenericStub stub(channel_);
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    write_next();
    if (mode_ == Mode::Single) {
      StartRead(&read_buffer_);
    } else {
      AddHold();
    }
    StartCall();
  }

  // Pull mode: the next message or the final status.
  void next(Completion<RawServerStream::Item> waiter) {
    bool start_read = false;
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        waiter.complete(final_status_);
        return;
      }
      if (abandoned_) {
        waiter.complete(Status(StatusCode::CANCELLED, "stream was dropped"));
        return;
      }
      item_waiter_ = std::move(waiter);
      if (!reads_ended_ && !read_outstanding_) {
        read_outstanding_ = true;
        start_read = true;
      }
    }
    if (start_read) StartRead(&read_buffer_);
  }

  // Any thread; the call ends with CANCELLED unless it is already over.
  void cancel() noexcept { context_.TryCancel(); }

  // Pull mode: the consumer is gone. Cancels the call and gives up the read
  // hold unless a read is in flight (whose completion gives it up).
  void abandon() noexcept {
    bool remove_hold = false;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      if (!read_outstanding_ && !hold_released_) {
        hold_released_ = true;
        remove_hold = true;
      }
    }
    context_.TryCancel();
    if (remove_hold) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    if (ok) write_next();
  }

  void OnReadDone(bool ok) override {
    if (mode_ == Mode::Single) {
      if (ok) message_ = drain(read_buffer_);
      return;
    }
    Completion<RawServerStream::Item> waiter;
    std::optional<std::string> message;
    bool remove_hold = false;
    {
      std::lock_guard lock(mu_);
      read_outstanding_ = false;
      if (ok && !abandoned_) {
        message = drain(read_buffer_);
        waiter = std::move(item_waiter_);
      } else {
        // No more reads: either the stream is over (the status follows in
        // OnDone) or nobody wants them any more.
        reads_ended_ = true;
        if (!hold_released_) {
          hold_released_ = true;
          remove_hold = true;
        }
      }
    }
    if (waiter) waiter.complete(std::move(*message));
    if (remove_hold) RemoveHold();
  }

  void OnDone(const grpc::Status& status) override {
    Status final_status = from_grpc(status, context_);
    if (mode_ == Mode::Single) {
      done_waiter_.complete(UnaryReply{std::move(final_status), std::move(message_)});
    } else {
      Completion<RawServerStream::Item> waiter;
      {
        std::lock_guard lock(mu_);
        finished_ = true;
        final_status_ = final_status;
        waiter = std::move(item_waiter_);
      }
      if (waiter) waiter.complete(std::move(final_status));
    }
    // The library is done with this reactor; it may die now, but not on
    // this thread: it may hold the last reference to the channel, and a
    // channel destroyed on one of gRPC's callback threads tears down the
    // completion queue that thread is still serving (a double free). The
    // call counts as active until the reactor is released.
    asio::post(platform::Runtime::get().blocking_executor(), [keep = std::move(self_)]() mutable {
      keep.reset();
      g_active_calls.fetch_sub(1, std::memory_order_release);
    });
  }

 private:
  // Called before StartCall and from OnWriteDone only, never concurrently.
  void write_next() {
    if (next_write_ == buffers_.size()) {
      if (buffers_.empty()) StartWritesDone();
      return;
    }
    const std::size_t index = next_write_++;
    if (next_write_ == buffers_.size()) {
      StartWriteLast(&buffers_[index], grpc::WriteOptions());
    } else {
      StartWrite(&buffers_[index]);
    }
  }

  const Mode mode_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext context_;
  std::vector<std::string> requests_;
  std::vector<grpc::ByteBuffer> buffers_;
  std::size_t next_write_ = 0;
  grpc::ByteBuffer read_buffer_;
  std::shared_ptr<CallReactor> self_;

  // Single mode; touched by the reactions only, which gRPC serialises.
  std::optional<std::string> message_;
  Completion<UnaryReply> done_waiter_;

  // Pull mode.
  std::mutex mu_;
  bool read_outstanding_ = false;  // guarded by mu_
  bool reads_ended_ = false;       // guarded by mu_
  bool hold_released_ = false;     // guarded by mu_
  bool abandoned_ = false;         // guarded by mu_
  bool finished_ = false;          // guarded by mu_
  Status final_status_;            // guarded by mu_, valid once finished_
  Completion<RawServerStream::Item> item_waiter_;  // guarded by mu_
};

namespace {

// Hooks the awaiting coroutine's cancellation onto the call.
template <class Handler>
void cancel_call_on_cancellation(Handler& handler, const std::shared_ptr<CallReactor>& reactor) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<CallReactor>(reactor)](asio::cancellation_type) {
      if (auto r = weak.lock()) r->cancel();
    });
  }
}

platform::Task<UnaryReply> run_single(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth, std::string path,
                                      std::vector<std::string> requests) {
  auto reactor = std::make_shared<CallReactor>(CallReactor::Mode::Single, std::move(channel), std::move(requests));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(UnaryReply)>(
      [&](auto handler) {
        cancel_call_on_cancellation(handler, reactor);
        reactor->start(path, auth, Completion<UnaryReply>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace
}  // namespace detail

AuthInterceptor AuthInterceptor::from_api_key(const std::optional<platform::SecretString>& api_key) {
  return AuthInterceptor(grpc_authorization_value(api_key));
}

void AuthInterceptor::apply(grpc::ClientContext& context) const {
  context.AddMetadata("authorization", std::string(value_.expose_secret()));
}

bool is_valid_grpc_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

RawServerStream::RawServerStream(std::shared_ptr<detail::CallReactor> reactor) : reactor_(std::move(reactor)) {}
RawServerStream::RawServerStream(RawServerStream&&) noexcept = default;
RawServerStream& RawServerStream::operator=(RawServerStream&& other) noexcept {
  if (this != &other) {
    reset();
    reactor_ = std::move(other.reactor_);
  }
  return *this;
}
RawServerStream::~RawServerStream() { reset(); }

void RawServerStream::reset() noexcept {
  if (reactor_) {
    reactor_->abandon();
    reactor_.reset();
  }
}

platform::Task<RawServerStream::Item> RawServerStream::next() {
  if (!reactor_) co_return Item(Status(StatusCode::CANCELLED, "stream was dropped"));
  auto reactor = reactor_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Item)>(
      [&](auto handler) {
        detail::cancel_call_on_cancellation(handler, reactor);
        reactor->next(detail::Completion<Item>(std::move(handler)));
      },
      asio::use_awaitable);
}

VcsServiceClient::VcsServiceClient(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth)
    : channel_(std::move(channel)), auth_(std::move(auth)) {}

platform::Task<UnaryReply> VcsServiceClient::unary_raw(std::string path, std::string request) const {
  std::vector<std::string> requests;
  requests.push_back(std::move(request));
  return detail::run_single(channel_, auth_, std::move(path), std::move(requests));
}

platform::Task<UnaryReply> VcsServiceClient::client_stream_raw(std::string path,
                                                                std::vector<std::string> requests) const {
  return detail::run_single(channel_, auth_, std::move(path), std::move(requests));
}

RawServerStream VcsServiceClient::server_stream_raw(std::string path, std::string request) const {
  std::vector<std::string> requests;
  requests.push_back(std::move(request));
  auto reactor = std::make_shared<detail::CallReactor>(detail::CallReactor::Mode::Pull, channel_, std::move(requests));
  reactor->start(path, auth_);
  return RawServerStream(std::move(reactor));
}

std::int64_t active_call_count() noexcept { return detail::g_active_calls.load(std::memory_order_acquire); }

std::string method_path(std::string_view method_name) {
  std::string path(kServicePrefix);
  path.append(method_name);
  return path;
}

Status decode_failure_status(const vcs::DecodeError& error) {
  return Status(StatusCode::INTERNAL, error.to_string());
}

}  // namespace nolu::sdk
