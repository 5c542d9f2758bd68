#pragma once
// A pipe between two stages of a pipeline. Internal to nolu_shell.
//
// The stages of a pipeline run at the same time, as coroutines on the run's
// strand (nothing here is locked). The writer appends what it writes; once
// `kCapacity` bytes wait unread, it waits for the reader before writing
// more (Pipe::wait_room, at each command and between the pieces of a large
// output), so a pipe holds about one capacity's worth at a time, plus the
// last command's output. When the reader has gone, every write fails with
// the broken-pipe error, as SIGPIPE kills the process that writes: a
// command bash runs as a program (cat, seq, ...) ends with status 141 and
// the stage goes on; a shell built-in (echo, printf) unwinds the whole
// stage, which ends with 141.
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "executor.hpp"

namespace nolu::shell::exec {

class Pipe {
 public:
  // Bytes waiting unread before the writer waits: a Linux pipe's size.
  static constexpr std::size_t kCapacity = 64 * 1024;

  // `ex` holds the unread bytes in the run's memory budget.
  Pipe(Executor& ex, const asio::any_io_executor& strand);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // ---- the writing end ----
  // Appends `data`; the broken-pipe error once the reader has gone.
  [[nodiscard]] Done write(std::string_view data);
  [[nodiscard]] bool full() const noexcept { return buffered_ >= kCapacity; }
  // Waits until the pipe is below its capacity or its reader has gone; the
  // cancelled error when the run is cancelled.
  [[nodiscard]] Task<Done> wait_room();
  // No more writes: the reader sees the end once it has read the rest.
  void close_writer();

  // ---- the reading end ----
  // The next piece of text, waiting for the writer when nothing is
  // buffered; empty at the end (the writer closed, all of it read).
  [[nodiscard]] Task<Result<std::string, ShellError>> read();
  // The reader has gone: what is buffered is dropped, writes fail.
  void close_reader();

 private:
  // Waits for the other end to act on `timer`; the cancelled error when the
  // run is cancelled meanwhile.
  [[nodiscard]] static Task<Done> wait_on(asio::steady_timer& timer);

  Held held_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  bool reader_waiting_ = false;
  bool writer_waiting_ = false;
  // A waiting end sleeps on its timer; the other end cancels it to wake it.
  asio::steady_timer reader_wake_;
  asio::steady_timer writer_wake_;
};

// Output into a pipe.
class PipeSink final : public Sink {
 public:
  explicit PipeSink(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  [[nodiscard]] Done write(std::string_view data) override { return pipe_->write(data); }
  [[nodiscard]] bool backlogged() const override { return pipe_->full(); }
  [[nodiscard]] Task<Done> wait_room() override;

 private:
  std::shared_ptr<Pipe> pipe_;
};

// The error a write into a pipe without a reader fails with, and whether an
// error is that one.
[[nodiscard]] ShellError broken_pipe();
[[nodiscard]] bool is_broken_pipe(const ShellError& error);

// A stage's exit status when a broken pipe ended it: 128 + SIGPIPE.
inline constexpr int kBrokenPipeStatus = 141;

}  // namespace nolu::shell::exec
