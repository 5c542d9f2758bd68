#include "nolu/sdk/call.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include "nolu/platform/runtime.hpp"
#include "nolu/platform/thread_hook.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::sdk {

namespace {

constexpr std::string_view kServicePrefix = "/nolu.vcs.VCSService/";
// The most a blob read allocates up front from an expected size; larger
// results grow as the chunks arrive. Keeps a wrong or huge range length
// from reserving memory that will never be filled.
constexpr std::uint64_t kMaxBlobReserve = 256ULL * 1024 * 1024;

Status from_grpc(const grpc::Status& status, const grpc::ClientContext& context) {
  Status out(status_code_from_int(static_cast<int>(status.error_code())), status.error_message());
  // gRPC's own words ("received initial metadata size exceeds limit", or
  // trailing) for a reply it would not take, under a code it also uses for
  // a busy service.
  if (out.code == StatusCode::RESOURCE_EXHAUSTED && out.message.starts_with("received ") &&
      out.message.ends_with(" metadata size exceeds limit")) {
    out.source = std::string(kReplyMetadataOverLimit);
  }
  out.details = status.error_details();
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    out.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok()) {
    std::size_t total = 0;
    for (const auto& slice : slices) total += slice.size();
    out.reserve(total);
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(const grpc::Slice& slice) { return {slice.begin(), slice.size()}; }

// Decodes a response message in place when gRPC delivered it in one piece,
// else after joining its pieces once.
Status decode_reply(const grpc::ByteBuffer& response, const detail::ReplySink& sink) {
  grpc::Slice single;
  Result<void, Status> decoded;
  if (response.TrySingleSlice(&single).ok()) {
    decoded = sink.decode(bytes_of(single), sink.out);
  } else {
    const std::string joined = flatten(response);
    decoded = sink.decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()), sink.out);
  }
  if (!decoded) return std::move(decoded).error();
  return Status();
}

// Authorization, compression by size, and the deadline of a bounded attempt.
void prepare_context(grpc::ClientContext& context, const AuthInterceptor& auth, bool compress,
                     const AttemptBudget& budget) {
  auth.apply(context);
  if (compress) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  if (auto remaining = budget.remaining()) {
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining));
  }
}

grpc::WriteOptions write_options(std::size_t size) {
  grpc::WriteOptions options;
  if (size < kCompressRequestBytes) options.set_no_compression();
  return options;
}

}  // namespace

namespace detail {

// Calls started and not yet released (see active_call_count()).
std::atomic<std::int64_t> g_active_calls{0};

// Counts one call for as long as it lives. Declared before a call's
// ClientContext, so the count drops only once the context is gone.
class CallCount {
 public:
  CallCount() noexcept { g_active_calls.fetch_add(1, std::memory_order_relaxed); }
  ~CallCount() { g_active_calls.fetch_sub(1, std::memory_order_release); }
  CallCount(const CallCount&) = delete;
  CallCount& operator=(const CallCount&) = delete;
};

// One operation of a call finished: what the completion queue hands back.
class QueueTag {
 public:
  // On the queue's thread. `ok` is gRPC's: whether the operation succeeded.
  virtual void on_event(bool ok) = 0;

 protected:
  QueueTag() = default;
  ~QueueTag() = default;
};

// The process's one completion queue, which every call's operations report
// to, and its thread ("nolu-grpc-cq", ours): the thread that polls gRPC's
// sockets, reads the replies and hands each finished operation to its call.
// One thread polls, so no poller hands the sockets over to another on each
// event (gRPC's callback threads did, a few futex wake-ups per event). The
// thread is attached to the runtime: a finished call resumes its task right
// there when that is cheap (see resume_here), else it posts the resumption
// to the workers. Never destroyed; parked with the runtime at exit.
class CallQueue {
 public:
  static CallQueue& get() {
    static CallQueue* queue = new CallQueue();
    return *queue;
  }

  [[nodiscard]] grpc::CompletionQueue* cq() noexcept { return &cq_; }

  // A call that resumes its task once over (a unary call, a frame-owned
  // stream) began; `call_ended` says it is over.
  static void call_began() noexcept {
    g_resumable_calls.fetch_add(1, std::memory_order_relaxed);
    if (t_on_queue_thread) ++t_began_in_step;
  }
  // Whether the task of a call just over, whose reply holds `reply_bytes`,
  // is resumed on this thread: only from the queue's thread, with no other
  // such call in flight (whose reply would wait behind the task's step) and
  // a small reply (its decoding is the step's bulk). Else the workers
  // resume it, one hand-off.
  [[nodiscard]] static bool call_ended(std::size_t reply_bytes) noexcept {
    const bool alone = g_resumable_calls.fetch_sub(1, std::memory_order_acq_rel) == 1;
    return alone && t_on_queue_thread && reply_bytes <= kResumeHereBytes;
  }
  // Whether a stream's message of `bytes` is handed to its reader here: a
  // small one is, whatever else is in flight. Its reader's steps are short
  // (a watch's message noted), where handing them to a worker costs a
  // wake-up; a reply that arrives meanwhile waits for them alone.
  [[nodiscard]] static bool deliver_here(std::size_t bytes) noexcept {
    const bool here = t_on_queue_thread && bytes <= kResumeHereBytes;
    if (here) t_delivered_in_step = true;
    return here;
  }

 private:
  // Replies larger than this are decoded on a worker: a large listing's
  // decoding would hold up every other call's events meanwhile.
  static constexpr std::size_t kResumeHereBytes = 64 * 1024;

  CallQueue() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "nolu-grpc-cq");
      platform::run_thread_start_hook();
      serve();
    }).detach();
  }

  void serve() {
    platform::Runtime::get().serve_attached([this] {
      t_on_queue_thread = true;
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) {
        platform::Runtime::AttachedStep step;
        t_began_in_step = 0;
        t_delivered_in_step = false;
        static_cast<QueueTag*>(tag)->on_event(ok);
        // What the resumed task woke or started (a joiner, a task started
        // near) runs here too while no other call waits for this thread,
        // and so does what a stream's small message woke. A call the step
        // itself began does not count: its reply is a round trip away, and
        // the steps run here are few.
        step.run_posted(t_delivered_in_step ||
                        g_resumable_calls.load(std::memory_order_acquire) - t_began_in_step <= 0);
      }
    });
  }

  static inline std::atomic<std::int64_t> g_resumable_calls{0};
  static inline thread_local bool t_on_queue_thread = false;
  // Calls begun by the step the queue's thread is running.
  static inline thread_local std::int64_t t_began_in_step = 0;
  // Whether that step handed a stream's message to its reader here.
  static inline thread_local bool t_delivered_in_step = false;
  grpc::CompletionQueue cq_;
};

// A one-shot, type-erased completion handler of an awaiting coroutine,
// completed from the completion queue's thread (or, for a stream whose end
// is already known, from the consumer's own). Resuming the coroutine right
// there is a dispatch to its strand (the queue's thread is attached to the
// runtime); otherwise it is posted to the coroutine's executor.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // At most once. `here`: resume on the calling thread if the coroutine's
  // strand is free (the completion queue's thread only). After it returns,
  // whatever the resumed coroutine owns may already be gone.
  void complete(T value, bool here = false) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(value), here);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(T value, bool here) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(T value, bool here) override {
      auto executor = asio::get_associated_executor(handler);
      auto resume = [h = std::move(handler), v = std::move(value)]() mutable {
        // The call is over: its cancellation hook must not outlive it.
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(v));
      };
      if (here)
        asio::dispatch(executor, std::move(resume));
      else
        asio::post(executor, std::move(resume));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

using Wakeup = Completion<std::monostate>;

// Hooks the awaiting coroutine's cancellation onto a call. The hook runs on
// the coroutine's strand while it is suspended, and the completion clears
// it on that strand before resuming, so `cancel` may refer to the frame.
template <class Handler, class Cancel>
void on_cancellation(Handler& handler, Cancel cancel) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([cancel = std::move(cancel)](asio::cancellation_type) mutable { cancel(); });
  }
}

// Suspends the calling coroutine until `start` has been given the wakeup and
// the call has fired it.
template <class Start>
platform::Task<void> suspend_for_call(Start start, grpc::ClientContext* context) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::monostate)>(
      [&](auto handler) {
        on_cancellation(handler, [context] { context->TryCancel(); });
        start(Wakeup(std::move(handler)));
      },
      asio::use_awaitable);
}

// A QueueTag calling a member of its owner.
template <class Owner>
class MemberTag final : public QueueTag {
 public:
  using Handler = void (Owner::*)(bool);
  MemberTag(Owner* owner, Handler handler) noexcept : owner_(owner), handler_(handler) {}
  void on_event(bool ok) override { (owner_->*handler_)(ok); }

 private:
  Owner* owner_;
  Handler handler_;
};

// Ends a streamed attempt that receives nothing for `limit`: the transport
// answers keepalive pings by itself, so a live service that accepts a call
// and then says nothing would otherwise hold it for ever. A timer on the
// runtime wakes when the limit may have passed since the last message and
// cancels the call if it has; each message only records its time.
//
// Shared by the timer's pending wait and the attempt; `stop` (the attempt,
// once the call is over) detaches it from the call under `mu_`, so a late
// timer never touches a finished call.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  IdleWatch(grpc::ClientContext& context, RetryDuration limit)
      : context_(&context),
        timer_(platform::Runtime::get().executor()),
        limit_(std::chrono::duration_cast<Clock::duration>(limit)),
        last_(Clock::now().time_since_epoch().count()) {}

  // Arms the first wait. Call once, right after making it.
  void start() {
    std::lock_guard lock(mu_);
    arm(Clock::now() + limit_);
  }

  // A message arrived (any thread).
  void touch() noexcept { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // The call is over: detaches the watch. Returns whether the limit ended
  // the call.
  bool stop() {
    std::lock_guard lock(mu_);
    context_ = nullptr;
    timer_.cancel();
    return fired_;
  }

  [[nodiscard]] Status expired_status() const {
    return Status(StatusCode::DEADLINE_EXCEEDED,
                  fmt::format("no message from the service within {}", format_retry_duration(limit_)));
  }

 private:
  // Requires mu_.
  void arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->on_timer(); });
  }

  void on_timer() {
    std::lock_guard lock(mu_);
    if (context_ == nullptr) return;
    const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
    if (Clock::now() - last >= limit_) {
      fired_ = true;
      context_->TryCancel();
      context_ = nullptr;
      return;
    }
    arm(last + limit_);
  }

  std::mutex mu_;
  grpc::ClientContext* context_;  // guarded by mu_; null once stopped or fired
  asio::steady_timer timer_;      // guarded by mu_
  const Clock::duration limit_;
  std::atomic<Clock::rep> last_;  // the last message's time
  bool fired_ = false;            // guarded by mu_
};

// A streaming call owned by the coroutine that awaits it: it lives in (or
// is owned by) that coroutine's frame; its operations report to the
// completion queue, and once the call is over and every operation has
// reported, the last event fires the wakeup. Requests are written one after
// another, the first with the call's initial metadata (corked); replies are
// read until on_message says stop; then the status is fetched.
class FrameCall {
 public:
  FrameCall(const FrameCall&) = delete;
  FrameCall& operator=(const FrameCall&) = delete;

  grpc::ClientContext& context() noexcept { return context_; }
  const grpc::Status& status() const noexcept { return status_; }

  // Bounds the call's silences by `limit`; before start.
  void watch_idle(RetryDuration limit) { idle_ = std::make_shared<IdleWatch>(context_, limit); }
  // After the call is over: whether its idle limit ended it.
  bool idle_expired() { return idle_ && idle_->stop(); }
  [[nodiscard]] Status idle_status() const { return idle_->expired_status(); }

  // Writes `requests` (then the end of the request stream) and reads until
  // on_message says stop. `path` must outlive the call's start only.
  void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
             std::vector<std::string> requests, Wakeup done) {
    done_ = std::move(done);
    requests_ = std::move(requests);
    buffers_.reserve(requests_.size());
    for (const auto& request : requests_) {
      // The buffers point into requests_, which lives as long as the call.
      grpc::Slice slice(request.data(), request.size(), grpc::Slice::STATIC_SLICE);
      buffers_.emplace_back(&slice, 1);
    }
    // The initial metadata goes out with the first message.
    context_.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel);
    stream_ = stub.PrepareCall(&context_, path, CallQueue::get().cq());
    CallQueue::call_began();
    std::lock_guard lock(mu_);
    stream_->StartCall(nullptr);  // corked: no operation, no event
    write_next_locked();
    ++pending_;
    stream_->Read(&read_buffer_, &read_tag_);
    if (idle_) idle_->start();
  }

 protected:
  FrameCall() = default;
  ~FrameCall() = default;

  // One response message (the completion queue's thread). Returns whether
  // to read another.
  virtual bool on_message(grpc::ByteBuffer& message) = 0;
  // What the reply holds, to weigh where the task resumes.
  [[nodiscard]] virtual std::size_t reply_bytes() const noexcept = 0;

 private:
  // Issues the next write, the end of an empty request stream, or notes
  // that writing is over. Requires mu_.
  void write_next_locked() {
    if (next_write_ < buffers_.size()) {
      const std::size_t index = next_write_++;
      const auto options = write_options(requests_[index].size());
      ++pending_;
      if (next_write_ == buffers_.size()) {
        stream_->WriteLast(buffers_[index], options, &write_tag_);
      } else {
        stream_->Write(buffers_[index], options, &write_tag_);
      }
      return;
    }
    if (buffers_.empty() && !closed_sent_) {
      closed_sent_ = true;
      ++pending_;
      stream_->WritesDone(&write_tag_);
      return;
    }
    writes_over_ = true;
  }

  // Asks for the status once nothing is read or written any more. Requires mu_.
  void finish_if_idle_locked() {
    if (!reads_over_ || !writes_over_ || finish_asked_) return;
    finish_asked_ = true;
    ++pending_;
    stream_->Finish(&status_, &finish_tag_);
  }

  void on_written(bool ok) {
    std::unique_lock lock(mu_);
    --pending_;
    if (ok)
      write_next_locked();
    else
      writes_over_ = true;
    finish_if_idle_locked();
    wake_if_over(lock);
  }

  void on_read(bool ok) {
    // Only this thread touches the read buffer while a read is out.
    if (ok && idle_) idle_->touch();
    const bool more = ok && on_message(read_buffer_);
    std::unique_lock lock(mu_);
    --pending_;
    if (more) {
      ++pending_;
      stream_->Read(&read_buffer_, &read_tag_);
    } else {
      reads_over_ = true;
      finish_if_idle_locked();
    }
    wake_if_over(lock);
  }

  void on_finished(bool) {
    std::unique_lock lock(mu_);
    --pending_;
    finished_ = true;
    wake_if_over(lock);
  }

  // Fires the wakeup once the status is in and no operation is out: the
  // last touch of this object, which the awaiting coroutine may free at once.
  void wake_if_over(std::unique_lock<std::mutex>& lock) {
    if (!finished_ || pending_ != 0) return;
    auto done = std::move(done_);
    lock.unlock();
    const bool here = CallQueue::call_ended(reply_bytes());
    done.complete({}, here);
  }

  grpc::ClientContext context_;
  std::vector<std::string> requests_;
  std::vector<grpc::ByteBuffer> buffers_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;  // in the call's arena
  grpc::ByteBuffer read_buffer_;
  grpc::Status status_;
  MemberTag<FrameCall> write_tag_{this, &FrameCall::on_written};
  MemberTag<FrameCall> read_tag_{this, &FrameCall::on_read};
  MemberTag<FrameCall> finish_tag_{this, &FrameCall::on_finished};

  std::mutex mu_;
  std::size_t next_write_ = 0;  // guarded by mu_
  int pending_ = 0;             // operations out; guarded by mu_
  bool closed_sent_ = false;    // guarded by mu_
  bool writes_over_ = false;    // guarded by mu_
  bool reads_over_ = false;     // guarded by mu_
  bool finish_asked_ = false;   // guarded by mu_
  bool finished_ = false;       // guarded by mu_
  Wakeup done_;                 // guarded by mu_ once started
  std::shared_ptr<IdleWatch> idle_;
};

// A client stream answered by one message (ApplyOps).
class ClientStreamCall final : public FrameCall {
 public:
  grpc::ByteBuffer& reply() noexcept { return reply_; }

 private:
  bool on_message(grpc::ByteBuffer& message) override {
    reply_.Swap(&message);
    return false;  // a client stream has exactly one response message
  }
  std::size_t reply_bytes() const noexcept override { return reply_.Valid() ? reply_.Length() : 0; }
  grpc::ByteBuffer reply_;
};

// --- reading BlobChunk messages straight from gRPC's slices -------------------

// A run of bytes inside one of a message's slices.
struct Piece {
  std::size_t slice;
  std::size_t offset;
  std::size_t size;
};

// Reads the two fields of a BlobChunk (data = 1, eof = 2) across the slices
// of one message without copying the data. Anything else (another field, a
// malformed or unusually encoded one) is left to the full decoder: returns
// false.
class ChunkScanner {
 public:
  explicit ChunkScanner(const std::vector<grpc::Slice>& slices) : slices_(slices) {
    for (const auto& slice : slices_) left_ += slice.size();
  }

  bool scan(std::vector<Piece>& data, bool& eof) {
    data.clear();
    eof = false;
    while (left_ > 0) {
      std::uint64_t key = 0;
      if (!varint(key)) return false;
      if (key == 0x0A) {  // field 1, length-delimited
        std::uint64_t size = 0;
        if (!varint(size) || size > left_) return false;
        data.clear();  // a repeated singular field: the last one counts
        take(static_cast<std::size_t>(size), data);
      } else if (key == 0x10) {  // field 2, varint
        std::uint64_t value = 0;
        if (!varint(value)) return false;
        eof = value != 0;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  bool byte(std::uint8_t& out) {
    while (slice_ < slices_.size() && offset_ == slices_[slice_].size()) {
      ++slice_;
      offset_ = 0;
    }
    if (slice_ == slices_.size()) return false;
    out = slices_[slice_].begin()[offset_++];
    --left_;
    return true;
  }

  // Varints of up to 9 bytes; longer ones go to the full decoder.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (unsigned i = 0; i < 9; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }

  void take(std::size_t size, std::vector<Piece>& out) {
    left_ -= size;
    while (size > 0) {
      const std::size_t available = slices_[slice_].size() - offset_;
      if (available == 0) {
        ++slice_;
        offset_ = 0;
        continue;
      }
      const std::size_t n = std::min(available, size);
      out.push_back(Piece{slice_, offset_, n});
      offset_ += n;
      size -= n;
    }
  }

  const std::vector<grpc::Slice>& slices_;
  std::size_t slice_ = 0;
  std::size_t offset_ = 0;
  std::size_t left_ = 0;
};

// One GetBlob attempt. The chunks are taken apart in the reactions, as they
// arrive, and their data goes from gRPC's slices to the result in one copy:
// straight into a buffer allocated once when the size is known, else kept as
// slice references and joined once at the end.
class BlobCall final : public FrameCall {
 public:
  explicit BlobCall(BlobReadPlan plan) : plan_(std::move(plan)) {
    if (plan_.expected_size) {
      data_.reserve(static_cast<std::size_t>(std::min(*plan_.expected_size, kMaxBlobReserve)));
      if (plan_.verify_id) hasher_.emplace(*plan_.expected_size);
    }
  }

  // The attempt's outcome, once the call is done (the awaiting coroutine).
  Result<vcs::Bytes, Status> finish() {
    const bool idle = idle_expired();
    if (failure_) return make_unexpected(std::move(*failure_));
    if (!eof_) {
      if (idle) return make_unexpected(idle_status());
      if (!status().ok()) return make_unexpected(from_grpc(status(), context()));
      // Ended cleanly but short of the chunk that says it is complete: what
      // arrived may be a truncated range, which nothing else could detect.
      // INTERNAL, so the read is tried again like a blob that fails its id.
      return make_unexpected(Status(StatusCode::INTERNAL, std::string(kBlobEndedBeforeEof)));
    }
    if (plan_.exact_size && plan_.expected_size && received_ != *plan_.expected_size) {
      return make_unexpected(Status(StatusCode::INTERNAL, std::string(kBlobEndedShortOfItsSize)));
    }
    if (!plan_.expected_size) join_pieces();
    if (plan_.verify_id) {
      vcs::BlobOid actual;
      if (hasher_ && received_ == *plan_.expected_size) {
        actual = hasher_->finish();
      } else if (joined_hash_) {
        actual = *joined_hash_;
      } else {
        actual = vcs::git_blob_id(std::span<const std::uint8_t>(data_.data(), data_.size()));
      }
      if (actual != *plan_.verify_id) {
        return make_unexpected(Status(
            StatusCode::INTERNAL, fmt::format("blob content does not match its id {}: received {} bytes hashing to {}",
                                              plan_.verify_id->to_string(), data_.size(), actual.to_string())));
      }
    }
    return std::move(data_);
  }

 private:
  bool on_message(grpc::ByteBuffer& message) override {
    slices_.clear();
    if (!message.Dump(&slices_).ok()) return stop(Status(StatusCode::INTERNAL, "unreadable blob chunk"));
    bool eof = false;
    if (ChunkScanner(slices_).scan(pieces_, eof)) {
      std::uint64_t size = 0;
      for (const Piece& piece : pieces_) size += piece.size;
      if (auto refused = over_limit(size)) return stop(std::move(*refused));
      for (const Piece& piece : pieces_) keep(slices_[piece.slice], piece.offset, piece.size);
    } else {
      // Not in the common form: the full decoder has the last word, and
      // reports the failure exactly as for any other message.
      const std::string joined = flatten(message);
      auto chunk = vcs::decode<vcs::BlobChunk>(joined);
      if (!chunk) return stop(decode_failure_status(chunk.error()));
      eof = chunk->eof;
      if (auto refused = over_limit(chunk->data.size())) return stop(std::move(*refused));
      if (!chunk->data.empty()) {
        grpc::Slice owned(chunk->data.data(), chunk->data.size());
        keep(owned, 0, owned.size());
      }
    }
    message.Clear();
    if (eof) {
      // The rest of the stream, its status included, is not read.
      eof_ = true;
      context().TryCancel();
      return false;
    }
    return true;
  }

  std::size_t reply_bytes() const noexcept override { return static_cast<std::size_t>(received_); }

  bool stop(Status failure) {
    failure_ = std::move(failure);
    context().TryCancel();
    return false;
  }

  // Refuses a chunk that would take the read past what it expects (or,
  // with no size expected, past the cap) before any of it is kept: a
  // service can make this read hold no more than that.
  std::optional<Status> over_limit(std::uint64_t size) const {
    if (plan_.expected_size) {
      if (size > *plan_.expected_size - received_) {
        return Status(StatusCode::INTERNAL, std::string(kBlobSentMoreThanRequested));
      }
    } else if (size > plan_.max_size - received_) {
      return Status(StatusCode::OUT_OF_RANGE,
                    fmt::format("blob stream exceeded the client's limit of {} bytes for a blob of unknown size",
                                plan_.max_size));
    }
    return std::nullopt;
  }

  void keep(const grpc::Slice& slice, std::size_t offset, std::size_t size) {
    if (size == 0) return;
    received_ += size;
    if (plan_.expected_size) {
      const std::uint8_t* begin = slice.begin() + offset;
      data_.insert(data_.end(), begin, begin + size);
      if (hasher_) hasher_->update(std::span<const std::uint8_t>(begin, size));
    } else {
      held_.push_back(slice.sub(offset, offset + size));
    }
  }

  // Size unknown up front: one allocation of the final size, one copy, and
  // the id hashed from each piece as it is copied (while it is in cache).
  void join_pieces() {
    data_.reserve(static_cast<std::size_t>(received_));
    std::optional<vcs::GitBlobHasher> hasher;
    if (plan_.verify_id) hasher.emplace(received_);
    for (const auto& slice : held_) {
      if (hasher) hasher->update(bytes_of(slice));
      data_.insert(data_.end(), slice.begin(), slice.end());
    }
    held_.clear();
    if (hasher) joined_hash_ = hasher->finish();
  }

  BlobReadPlan plan_;
  // Touched by the reactions (one read at a time), then by finish().
  vcs::Bytes data_;
  std::optional<vcs::GitBlobHasher> hasher_;
  std::optional<vcs::BlobOid> joined_hash_;
  std::vector<grpc::Slice> held_;
  std::vector<grpc::Slice> slices_;
  std::vector<Piece> pieces_;
  std::uint64_t received_ = 0;
  bool eof_ = false;
  std::optional<Status> failure_;
};

// A server stream pulled one read at a time by its consumer (the watch
// streams), which may drop it at any moment.
//
// Ownership: the consumer's RawServerStream holds one reference; the call
// holds itself (self_) from its start until it is over (status in, no
// operation out) and the consumer has let go: whichever comes second
// releases self_ (on the completion queue's thread, or the consumer's).
class PullCall final : public std::enable_shared_from_this<PullCall> {
 public:
  explicit PullCall(std::string request) : request_(std::move(request)) {
    grpc::Slice slice(request_.data(), request_.size(), grpc::Slice::STATIC_SLICE);
    request_buffer_ = grpc::ByteBuffer(&slice, 1);
  }

  void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const AuthInterceptor& auth) {
    prepare_context(context_, auth, request_.size() >= kCompressRequestBytes, AttemptBudget());
    context_.set_initial_metadata_corked(true);
    grpc::GenericStub stub(channel);
    stream_ = stub.PrepareCall(&context_, path, CallQueue::get().cq());
    std::lock_guard lock(mu_);
    self_ = shared_from_this();
    stream_->StartCall(nullptr);  // corked: no operation, no event
    ++pending_;
    stream_->WriteLast(request_buffer_, write_options(request_.size()), &write_tag_);
  }

  // The next message or the final status.
  void next(Completion<RawServerStream::Item> waiter) {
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
    if (!reads_over_ && !read_outstanding_) {
      read_outstanding_ = true;
      ++pending_;
      stream_->Read(&read_buffer_, &read_tag_);
    }
  }

  // Any thread; the call ends with CANCELLED unless it is already over.
  void cancel() noexcept { context_.TryCancel(); }

  // The consumer is gone (its thread). Cancels the call, stops reading, and
  // releases the call here if it is already over.
  void abandon() noexcept {
    std::shared_ptr<PullCall> release;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      if (!read_outstanding_) reads_over_ = true;
      finish_if_idle_locked();
      release = release_if_over_locked();
    }
    if (!release) context_.TryCancel();
  }

 private:
  void on_written(bool) {
    std::shared_ptr<PullCall> release;
    {
      std::lock_guard lock(mu_);
      --pending_;
      written_ = true;
      finish_if_idle_locked();
      release = release_if_over_locked();
    }
  }

  void on_read(bool ok) {
    Completion<RawServerStream::Item> waiter;
    std::string message;
    std::shared_ptr<PullCall> release;
    {
      std::lock_guard lock(mu_);
      --pending_;
      read_outstanding_ = false;
      if (ok && !abandoned_) {
        message = flatten(read_buffer_);
        read_buffer_.Clear();
        waiter = std::move(item_waiter_);
      } else {
        // No more reads: either the stream is over (the status follows) or
        // nobody wants them any more.
        reads_over_ = true;
        finish_if_idle_locked();
        release = release_if_over_locked();
      }
    }
    if (waiter) {
      const bool here = CallQueue::deliver_here(message.size());
      waiter.complete(std::move(message), here);
    }
  }

  void on_finished(bool) {
    Status final_status = from_grpc(status_, context_);
    Completion<RawServerStream::Item> waiter;
    std::shared_ptr<PullCall> release;
    {
      std::lock_guard lock(mu_);
      --pending_;
      finished_ = true;
      final_status_ = final_status;
      waiter = std::move(item_waiter_);
      release = release_if_over_locked();
    }
    if (waiter) waiter.complete(std::move(final_status), CallQueue::deliver_here(0));
  }

  // Asks for the status once nothing is read or written any more. Requires mu_.
  void finish_if_idle_locked() {
    if (!reads_over_ || !written_ || finish_asked_) return;
    finish_asked_ = true;
    ++pending_;
    stream_->Finish(&status_, &finish_tag_);
  }

  // The call's own reference, once it is over and its consumer gone, for
  // the caller to drop outside the lock. Requires mu_.
  std::shared_ptr<PullCall> release_if_over_locked() {
    if (finished_ && pending_ == 0 && abandoned_) return std::move(self_);
    return nullptr;
  }

  CallCount counted_;
  grpc::ClientContext context_;
  std::string request_;
  grpc::ByteBuffer request_buffer_;
  grpc::ByteBuffer read_buffer_;
  grpc::Status status_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;  // in the call's arena
  MemberTag<PullCall> write_tag_{this, &PullCall::on_written};
  MemberTag<PullCall> read_tag_{this, &PullCall::on_read};
  MemberTag<PullCall> finish_tag_{this, &PullCall::on_finished};

  std::mutex mu_;
  std::shared_ptr<PullCall> self_;  // guarded by mu_
  int pending_ = 0;                 // operations out; guarded by mu_
  bool written_ = false;            // the request went out (or failed); guarded by mu_
  bool read_outstanding_ = false;   // guarded by mu_
  bool reads_over_ = false;         // guarded by mu_
  bool finish_asked_ = false;       // guarded by mu_
  bool abandoned_ = false;          // guarded by mu_
  bool finished_ = false;           // guarded by mu_
  Status final_status_;             // guarded by mu_, valid once finished_
  Completion<RawServerStream::Item> item_waiter_;  // guarded by mu_
};

}  // namespace detail

struct VcsServiceClient::Connection {
  std::shared_ptr<grpc::Channel> channel;
  AuthInterceptor auth;
};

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

RawServerStream::RawServerStream(std::shared_ptr<detail::PullCall> call) : call_(std::move(call)) {}
RawServerStream::RawServerStream(RawServerStream&&) noexcept = default;
RawServerStream& RawServerStream::operator=(RawServerStream&& other) noexcept {
  if (this != &other) {
    reset();
    call_ = std::move(other.call_);
  }
  return *this;
}
RawServerStream::~RawServerStream() { reset(); }

void RawServerStream::reset() noexcept {
  if (call_) {
    call_->abandon();
    call_.reset();
  }
}

platform::Task<RawServerStream::Item> RawServerStream::next() {
  if (!call_) co_return Item(Status(StatusCode::CANCELLED, "stream was dropped"));
  auto call = call_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Item)>(
      [&](auto handler) {
        detail::on_cancellation(handler, [weak = std::weak_ptr<detail::PullCall>(call)] {
          if (auto c = weak.lock()) c->cancel();
        });
        call->next(detail::Completion<Item>(std::move(handler)));
      },
      asio::use_awaitable);
}

VcsServiceClient::VcsServiceClient(std::shared_ptr<grpc::Channel> channel, AuthInterceptor auth)
    : connection_(std::make_shared<const Connection>(Connection{std::move(channel), std::move(auth)})) {}

const std::shared_ptr<grpc::Channel>& VcsServiceClient::channel() const noexcept {
  static const std::shared_ptr<grpc::Channel> none;
  return connection_ ? connection_->channel : none;
}

const AuthInterceptor& VcsServiceClient::auth() const noexcept {
  static const AuthInterceptor none;
  return connection_ ? connection_->auth : none;
}

platform::Task<Status> VcsServiceClient::unary_bytes(std::string path, std::string request, AttemptBudget budget,
                                                     detail::ReplySink sink) const {
  // Everything of the call lives in this frame: its one operation reports to
  // the completion queue, whose thread fires the wakeup and touches nothing
  // of the frame afterwards, so the context (and with it a reference to the
  // channel) is released here, on the caller's task.
  detail::CallCount counted;
  grpc::ClientContext context;
  prepare_context(context, auth(), request.size() >= kCompressRequestBytes, budget);
  grpc::Slice slice(request.data(), request.size(), grpc::Slice::STATIC_SLICE);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  struct Finished final : detail::QueueTag {
    detail::Wakeup wakeup;
    const grpc::ByteBuffer* response = nullptr;
    void on_event(bool) override {
      const bool here = detail::CallQueue::call_ended(response->Valid() ? response->Length() : 0);
      auto done = std::move(wakeup);
      done.complete({}, here);
    }
  } finished;
  finished.response = &response;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;  // in the call's arena
  auto start = [&](detail::Wakeup done) {
    finished.wakeup = std::move(done);
    grpc::GenericStub stub(channel());
    reader = stub.PrepareUnaryCall(&context, path, request_buffer, detail::CallQueue::get().cq());
    detail::CallQueue::call_began();
    reader->StartCall();
    reader->Finish(&response, &status, &finished);
  };
  co_await detail::suspend_for_call(start, &context);
  reader.reset();
  if (!status.ok()) co_return from_grpc(status, context);
  if (!response.Valid()) co_return Status(StatusCode::INTERNAL, "Missing response message.");
  co_return decode_reply(response, sink);
}

platform::Task<Status> VcsServiceClient::client_stream_bytes(std::string path, std::vector<std::string> requests,
                                                             AttemptBudget budget, detail::ReplySink sink) const {
  // One request, then the end of the stream, is on the wire exactly a unary
  // call: gRPC's unary path sends and receives it in one operation each way,
  // where a stream reports its write, its read and its status one by one
  // (three events on the completion queue's thread instead of one).
  if (requests.size() == 1) co_return co_await unary_bytes(std::move(path), std::move(requests.front()), budget, sink);
  detail::CallCount counted;
  detail::ClientStreamCall call;
  const bool compress = std::any_of(requests.begin(), requests.end(),
                                    [](const std::string& r) { return r.size() >= kCompressRequestBytes; });
  prepare_context(call.context(), auth(), compress, budget);
  auto start = [&](detail::Wakeup done) { call.start(channel(), path, std::move(requests), std::move(done)); };
  co_await detail::suspend_for_call(start, &call.context());
  if (!call.status().ok()) co_return from_grpc(call.status(), call.context());
  if (!call.reply().Valid()) co_return Status(StatusCode::INTERNAL, "Missing response message.");
  co_return decode_reply(call.reply(), sink);
}

platform::Task<Result<vcs::Bytes, Status>> VcsServiceClient::read_blob(std::string path, std::string request,
                                                                       BlobReadPlan plan, AttemptBudget budget) const {
  detail::CallCount counted;
  detail::BlobCall call(std::move(plan));
  // No deadline: a large blob may take long, so only silence ends it.
  prepare_context(call.context(), auth(), request.size() >= kCompressRequestBytes, AttemptBudget());
  if (auto limit = budget.remaining()) call.watch_idle(*limit);
  std::vector<std::string> requests;
  requests.push_back(std::move(request));
  auto start = [&](detail::Wakeup done) { call.start(channel(), path, std::move(requests), std::move(done)); };
  co_await detail::suspend_for_call(start, &call.context());
  co_return call.finish();
}

RawServerStream VcsServiceClient::server_stream_raw(std::string path, std::string request) const {
  auto call = std::make_shared<detail::PullCall>(std::move(request));
  call->start(channel(), path, auth());
  return RawServerStream(std::move(call));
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
