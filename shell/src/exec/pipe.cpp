#include "pipe.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

namespace nolu::shell::exec {

namespace {

// The text of the broken-pipe error. It never leaves the run: the stage
// that wrote turns it into its exit status.
constexpr std::string_view kBrokenPipe = "write error: Broken pipe";

// Small writes (a loop of echos) join the piece before them up to this
// size, so a pipe does not keep one allocation per line.
constexpr std::size_t kJoinBelow = 4096;

}  // namespace

ShellError broken_pipe() { return ShellError::execution(std::string(kBrokenPipe)); }

bool is_broken_pipe(const ShellError& error) {
  return error.kind() == ShellError::Kind::Execution && error.message() == kBrokenPipe;
}

Task<Done> write_paced(Sink& sink, std::string_view data) {
  while (!data.empty()) {
    if (sink.backlogged()) NOLU_CO_TRY_VOID(co_await sink.wait_room());
    const std::size_t n = std::min(data.size(), Pipe::kCapacity);
    NOLU_CO_TRY_VOID(sink.write(data.substr(0, n)));
    data.remove_prefix(n);
  }
  co_return Done{};
}

Pipe::Pipe(Executor& ex, const asio::any_io_executor& strand)
    : held_(ex),
      reader_wake_(strand, std::chrono::steady_clock::time_point::max()),
      writer_wake_(strand, std::chrono::steady_clock::time_point::max()) {}

Done Pipe::write(std::string_view data) {
  if (reader_closed_) return make_unexpected(broken_pipe());
  if (data.empty()) return {};
  // Held by capacity, which is what the pieces cost. A piece has room for
  // at least kJoinBelow bytes, so joining never reallocates it.
  if (!chunks_.empty() && chunks_.back().size() + data.size() <= kJoinBelow) {
    chunks_.back().append(data);
  } else {
    std::string piece;
    piece.reserve(std::max(data.size(), kJoinBelow));
    NOLU_TRY_VOID(held_.grow(piece.capacity(), "pipe buffer"));
    piece.append(data);
    chunks_.push_back(std::move(piece));
  }
  buffered_ += data.size();
  if (reader_waiting_) reader_wake_.cancel();
  return {};
}

Task<Done> Pipe::wait_on(asio::steady_timer& timer) {
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The other end wakes the waiter by cancelling the timer; a cancellation
  // of the run shows in the coroutine's own state.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return make_unexpected(ShellError::cancelled());
  co_return Done{};
}

Task<Done> Pipe::wait_room() {
  while (!reader_closed_ && full()) {
    writer_waiting_ = true;
    auto woke = co_await wait_on(writer_wake_);
    writer_waiting_ = false;
    if (!woke) co_return woke;
  }
  // Without a reader there is room: the next write fails, and only a
  // command that writes is ended by it.
  co_return Done{};
}

void Pipe::close_writer() {
  writer_closed_ = true;
  if (reader_waiting_) reader_wake_.cancel();
}

Task<Result<std::string, ShellError>> Pipe::read() {
  while (chunks_.empty() && !writer_closed_) {
    reader_waiting_ = true;
    auto woke = co_await wait_on(reader_wake_);
    reader_waiting_ = false;
    if (!woke) co_return make_unexpected(std::move(woke).error());
  }
  if (chunks_.empty()) co_return std::string();
  std::string piece = std::move(chunks_.front());
  chunks_.pop_front();
  buffered_ -= piece.size();
  held_.shrink(piece.capacity());
  if (writer_waiting_ && !full()) writer_wake_.cancel();
  co_return piece;
}

void Pipe::close_reader() {
  reader_closed_ = true;
  chunks_.clear();
  buffered_ = 0;
  held_.shrink(held_.bytes());
  if (writer_waiting_) writer_wake_.cancel();
}

Task<Done> PipeSink::wait_room() { co_return co_await pipe_->wait_room(); }

// ---- the reading end as a command's standard input ----

Input::Input(Executor& ex, std::shared_ptr<Pipe> pipe) : source_(std::move(pipe)) { held_.emplace(ex); }

Task<Result<bool, ShellError>> Input::more() {
  if (!source_) co_return false;
  NOLU_CO_AWAIT_TRY(std::string piece, source_->read());
  if (piece.empty()) co_return false;
  if (pos >= data.size()) {
    // Nothing unread: the piece the pipe gave back becomes the buffer.
    data = std::move(piece);
  } else {
    // The unread rest and the piece: a long line ends the run before a
    // buffer for it exists.
    data.erase(0, pos);
    NOLU_CO_TRY_VOID(reserve_within(*held_, data, piece.size(), "pipe buffer"));
    data.append(piece);
  }
  pos = 0;
  // The buffer is held by capacity.
  const std::uint64_t cap = data.capacity();
  if (cap > held_->bytes()) NOLU_CO_TRY_VOID(held_->grow(cap - held_->bytes(), "pipe buffer"));
  else held_->shrink(held_->bytes() - cap);
  co_return true;
}

Task<Result<std::string, ShellError>> Input::take() {
  while (true) {
    NOLU_CO_AWAIT_TRY(bool got, more());
    if (!got) break;
  }
  // What was taken stays held until the input goes, as with any buffer.
  if (pos == 0) {
    std::string out = std::move(data);
    data.clear();
    co_return out;
  }
  std::string out = data.substr(std::min(pos, data.size()));
  pos = data.size();
  co_return out;
}

}  // namespace nolu::shell::exec
