#pragma once
// Input line by line as it arrives, output in pieces as it grows: what the
// line tools (grep, cut, uniq, rev, cat -n, tail, ...) share so that they
// stream through a pipeline, stop reading once they are done, and hold no
// more than their longest line. Internal to nolu_shell.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "executor.hpp"

namespace nolu::shell::exec {

// The lines of one input: standard input (a pipe is read piece by piece as
// its writer fills it) or a text read whole (a file). Lines come in
// batches: fill() waits until a whole line is buffered (or the input
// ended), looks at the run's deadline and yields now and then; next() and
// next_block() then hand out buffered lines without suspending, about
// kBatch bytes per fill(), so a tool's loop meets the clock between
// batches however fast its input comes. What they hand out stays valid
// until the next fill().
//
//   while (NOLU_CO_AWAIT_TRY(...) r.fill()) { while (r.next(line)) ...; }
//
// What a pipe buffers is held in the run's budget (Input), so a line
// longer than the budget ends the run with the memory-limit error.
class LineReader {
 public:
  // Lines handed out per fill(), in bytes (a line counts at least 16).
  static constexpr std::size_t kBatch = 64 * 1024;

  // Reads nothing until use() says from where.
  explicit LineReader(Executor& ex) : ex_(&ex) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Standard input, consumed as lines are taken: what a tool leaves stays
  // for the next command of a compound command (see stop()).
  void use(Input& in);
  // A text of its own (a file's content).
  void use(std::string text);
  // Bytes rather than lines (head -c, tail -c): fill() returns once
  // anything is buffered and next_block() hands out what is, newline or not.
  void raw() noexcept { raw_ = true; }

  // Waits until a whole line is buffered or the input ended; false once
  // every line was taken. The timeout error after the deadline.
  [[nodiscard]] Task<Result<bool, ShellError>> fill();
  // The next buffered line, without its newline; false when fill() is due.
  [[nodiscard]] bool next(std::string_view& line);
  // The buffered whole lines (newlines included; the last line of the input
  // may lack one), up to about kBatch bytes, or one longer line; false when
  // fill() is due.
  [[nodiscard]] bool next_block(std::string_view& block);
  // What is buffered and not yet handed out (grep -I looks for a NUL in
  // the input's first buffer, as GNU grep does).
  [[nodiscard]] std::string_view buffered() noexcept { return in().rest(); }
  // Whether the lines come from standard input (rather than a text of
  // their own, which take_text() hands over whole).
  [[nodiscard]] bool from_stdin() const noexcept { return in_ != &own_; }
  [[nodiscard]] std::string take_text() { return std::move(own_.data); }
  // Whether the line next() returned last ended with a newline: only the
  // last line of an input can lack one.
  [[nodiscard]] bool terminated() const noexcept { return terminated_; }
  // Puts back the last `bytes` of what next_block() handed out last, for
  // the next reader (head takes only what it prints).
  void give_back(std::size_t bytes) noexcept { in().pos -= bytes; }

  // The tool is done before the end (grep -m, -q). A pipe loses what was
  // read beyond the lines taken, as with a tool that reads in blocks;
  // other input (a file, a here-document) keeps it for the next reader.
  void stop();

 private:
  [[nodiscard]] Input& in() noexcept { return *in_; }

  Executor* ex_;
  Input own_;
  Input* in_ = &own_;
  // Bytes after in().pos known to hold no newline: the search resumes there.
  std::size_t scanned_ = 0;
  std::size_t batch_ = 0;  // bytes handed out since the last fill()
  bool ended_ = false;     // nothing more will arrive
  bool terminated_ = true;
  bool raw_ = false;
};

// Points `reader` at input operand `operand` as Executor::read_input reads
// it: "-" and /dev/stdin are standard input, /dev/null is empty, anything
// else a file read whole through the filesystem. The read's error when it
// fails.
[[nodiscard]] Task<Done> open_lines(Executor& ex, Io& io, std::string_view operand, LineReader& reader);

// All of one input kept, for the tools that need the whole of it before
// they write (sort, tac): standard input as a list of texts that each end
// where a line ends, so no line is split between two and no single buffer
// grows by copying itself; a file as its one text. What standard input
// brought is held in the run's budget (a file is the filesystem's).
struct WholeInput {
  explicit WholeInput(Executor& ex) : held(ex) {}
  std::vector<std::string> texts;
  Held held;
};

// Reads input operand `operand` (as open_lines() does) to its end into
// `into`, after what it holds. The read's error when the operand cannot be
// read; the memory-limit error when the input outgrows the budget.
[[nodiscard]] Task<Done> read_whole(Executor& ex, Io& io, std::string_view operand, WholeInput& into);

class LineWriter;

// Calls `each(line, terminated)` on the lines of each of `operands` in
// turn, as they arrive, and writes what it leaves in `out` between batches.
// An operand that cannot be read is reported ("{cmd}: {operand}: No such
// file or directory") and makes the status 1.
template <class F>
[[nodiscard]] Task<Result<int, ShellError>> for_each_line(Executor& ex, Io& io, std::string_view cmd,
                                                          const std::vector<std::string>& operands, LineWriter& out,
                                                          F& each);

// The output of a tool, gathered in a buffer held in the run's budget and
// written to `sink` in pieces once it passes a pipe's capacity: a pipe's
// reader gets it while the tool runs, the tool waits while the reader is
// behind, and a reader that stopped ends the tool at its next write (the
// broken-pipe error). Append to text(), then call flush_if_full() between
// batches and flush() at the end.
class LineWriter {
 public:
  LineWriter(Executor& ex, Sink& sink) : sink_(sink), held_(ex) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  [[nodiscard]] std::string& text() noexcept { return buffer_; }
  // Writes what was gathered once it reaches a pipe's capacity; the
  // memory-limit error when the buffer outgrew the budget meanwhile.
  [[nodiscard]] Task<Done> flush_if_full();
  // Writes everything gathered.
  [[nodiscard]] Task<Done> flush();

 private:
  // Holds the buffer's capacity in the budget.
  [[nodiscard]] Done account();

  Sink& sink_;
  Held held_;
  std::string buffer_;
};

}  // namespace nolu::shell::exec

namespace nolu::shell::exec {

template <class F>
Task<Result<int, ShellError>> for_each_line(Executor& ex, Io& io, std::string_view cmd,
                                            const std::vector<std::string>& operands, LineWriter& out, F& each) {
  int status = 0;
  for (const auto& operand : operands) {
    LineReader reader(ex);
    auto opened = co_await open_lines(ex, io, operand, reader);
    if (!opened) {
      status = NOLU_CO_TRY(ex.fail(io, cmd, operand, opened.error()));
      continue;
    }
    while (true) {
      NOLU_CO_AWAIT_TRY(bool more, reader.fill());
      if (!more) break;
      std::string_view line;
      while (reader.next(line)) each(line, reader.terminated());
      NOLU_CO_TRY_VOID(co_await out.flush_if_full());
    }
  }
  co_return status;
}

}  // namespace nolu::shell::exec
