/*
 * Cuts input into lines or blocks without copying and gathers output into larger writes. A reader
 * is pointed at a source by use() or open_lines(), then alternates between fill(), which may
 * suspend and is where pipe data arrives, and next() or next_block(), which only move the position
 * in the Input. scanned_ spares fill() a second search of the same bytes, and ended_ permits a
 * last line without a newline. The writer brings its budget charge up to date before each write.
 */
#include "lines.hpp"

#include <cstring>

#include "pipe.hpp"

namespace nolu::shell::exec {

// Resets neither raw_ nor in.pos: raw mode survives a change of source, and reading starts where
// the last reader of `in` stopped.
void LineReader::use(Input& in) {
  in_ = &in;
  scanned_ = 0;
  batch_ = 0;
  ended_ = false;
  terminated_ = true;
}

void LineReader::use(std::string text) {
  own_.data = std::move(text);
  own_.pos = 0;
  use(own_);
}

Task<Result<bool, ShellError>> LineReader::fill() {
  NOLU_CO_TRY_VOID(co_await ex_->checkpoint());
  batch_ = 0;
  while (true) {
    Input& input = in();
    const std::string_view rest = input.rest();
    if (!rest.empty()) {
      if (ended_ || raw_) co_return true;
      // With 5000 bytes known to hold no newline and 3000 new ones, only the 3000 are searched, so
      // a long line is not rescanned for each piece.
      if (std::memchr(rest.data() + scanned_, '\n', rest.size() - scanned_) != nullptr) co_return true;
      scanned_ = rest.size();
    } else if (ended_) {
      co_return false;
    }
    if (!input.is_pipe()) {
      // Only a pipe can bring more; the next pass returns true for an unterminated tail, false for
      // nothing.
      ended_ = true;
      continue;
    }
    // more() keeps the unread rest in front of what it adds.
    NOLU_CO_AWAIT_TRY(bool got, input.more());
    if (!got) ended_ = true;
  }
}

bool LineReader::next(std::string_view& line) {
  if (batch_ >= kBatch) return false;
  Input& input = in();
  const std::string_view rest = input.rest();
  if (rest.empty()) return false;
  std::size_t take = 0;
  if (const void* nl = std::memchr(rest.data(), '\n', rest.size())) {
    const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
    line = rest.substr(0, len);
    take = len + 1;
    terminated_ = true;
  } else if (ended_) {
    line = rest;
    take = rest.size();
    terminated_ = false;
  } else {
    scanned_ = rest.size();
    return false;
  }
  input.pos += take;
  scanned_ = 0;
  // The 16 bounds runs of short lines: an empty line counts 17, so a batch ends after 3856 of
  // them.
  batch_ += take + 16;
  return true;
}

bool LineReader::next_block(std::string_view& block) {
  if (batch_ >= kBatch) return false;
  Input& input = in();
  const std::string_view rest = input.rest();
  if (rest.empty()) return false;
  // What is left of the batch: after 60000 bytes, 5536. A block ends at the last newline within
  // it, or failing that at the first one beyond.
  const std::size_t window = std::min(kBatch - batch_, rest.size());
  std::size_t take = 0;
  if (raw_ || (ended_ && rest.size() == window)) {
    take = window;
  } else if (auto last = rest.substr(0, window).rfind('\n'); last != std::string_view::npos) {
    take = last + 1;
  } else if (const void* nl = std::memchr(rest.data() + window, '\n', rest.size() - window)) {
    take = static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1;
  } else if (ended_) {
    take = rest.size();
  } else {
    scanned_ = rest.size();
    return false;
  }
  block = rest.substr(0, take);
  input.pos += take;
  scanned_ = 0;
  batch_ += take;
  return true;
}

void LineReader::stop() {
  if (in().is_pipe()) in().pos = in().data.size();
}

Task<Done> open_lines(Executor& ex, Io& io, std::string_view operand, LineReader& reader) {
  if (operand == "-") {
    reader.use(*io.in);
    co_return Done{};
  }
  std::string path = ex.resolve(operand);
  if (path == "/dev/stdin") {
    reader.use(*io.in);
    co_return Done{};
  }
  if (path == "/dev/null") {
    reader.use(std::string());
    co_return Done{};
  }
  auto text = co_await ex.fs().read_file(std::move(path));
  if (!text) co_return make_unexpected(std::move(text).error());
  reader.use(std::move(*text));
  co_return Done{};
}

Task<Done> read_whole(Executor& ex, Io& io, std::string_view operand, WholeInput& into) {
  LineReader reader(ex);
  NOLU_CO_TRY_VOID(co_await open_lines(ex, io, operand, reader));
  if (!reader.from_stdin()) {
    into.texts.push_back(reader.take_text());
    co_return Done{};
  }
  // Texts from 4 KiB, each twice the one before, up to 1 MiB: few enough
  // to cost nothing per text, and the last one's spare room is small beside
  // what the others hold.
  std::size_t next_size = 4 << 10;
  while (true) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (reader.next_block(block)) {
      if (into.texts.empty() || into.texts.back().capacity() - into.texts.back().size() < block.size()) {
        const std::size_t size = std::max(next_size, block.size());
        next_size = std::min<std::size_t>(next_size * 2, 1 << 20);
        // Charged before the allocation, so input over the budget fails here first.
        NOLU_CO_TRY_VOID(into.held.grow(size, "input buffer"));
        into.texts.emplace_back().reserve(size);
      }
      into.texts.back().append(block);
    }
  }
  co_return Done{};
}

Done LineWriter::account() {
  const std::uint64_t capacity = buffer_.capacity();
  // Only the difference is charged: with 4096 held and a capacity of 10000, 5904 more.
  if (capacity > held_.bytes()) return held_.grow(capacity - held_.bytes(), "output buffer");
  held_.shrink(held_.bytes() - capacity);
  return {};
}

Task<Done> LineWriter::flush_if_full() {
  NOLU_CO_TRY_VOID(account());
  if (buffer_.size() < Pipe::kCapacity) co_return Done{};
  co_return co_await flush();
}

Task<Done> LineWriter::flush() {
  NOLU_CO_TRY_VOID(account());
  if (buffer_.empty()) co_return Done{};
  auto written = co_await write_paced(sink_, buffer_);
  // Cleared even when the write failed, so a later flush() does not send the same bytes again.
  buffer_.clear();
  co_return written;
}

}  // namespace nolu::shell::exec
