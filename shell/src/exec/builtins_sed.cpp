// sed, as GNU sed 4.9 runs a script (compiled in sed_script.cpp). It
// streams: standard input is read as it arrives, one line ahead of the
// script (which is how `$` knows the last line), and output leaves in
// pieces as it is made, so `yes | sed 1q` ends at once and memory follows
// the pattern and hold spaces, not the input. Files are read whole through
// the filesystem. What sed keeps (the two spaces, output waiting to leave,
// a file edited in place, w files) is held in the run's memory budget, and
// its loops count their work against the deadline.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "builtins.hpp"
#include "nolu/shell/escape.hpp"
#include "nolu/shell/path.hpp"
#include "pipe.hpp"
#include "sed.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

namespace sed {

namespace {

// Output waiting to leave is written once it reaches this size, and before
// sed waits for input: a quarter of a pipe, so that a small budget is not
// spent on it.
constexpr std::size_t kFlushAt = 16 * 1024;
constexpr std::int64_t kDefaultLineLength = 70;

// Grows `s` to hold `size` bytes, holding the new capacity in `held` (which
// holds the capacity of every string it is given) before taking it. The
// new buffer is allocated while the old one is still there, so the budget
// must have room for the whole of it; it doubles, or near the end of the
// budget takes half of what room is left beyond `size`.
Done fit(std::string& s, Held& held, std::size_t size, const char* what) {
  const std::size_t cap = s.capacity();
  if (size <= cap) return {};
  const std::uint64_t room = held.room();
  std::size_t want = std::max(size, cap * 2);
  if (want > room) {
    if (size > room) return held.grow(size, what);  // the memory-limit error
    want = size + static_cast<std::size_t>((room - size) / 2);
  }
  NOLU_TRY_VOID(held.grow(want - cap, what));
  // Exactly `want`: reserve() on the string itself would round up to twice
  // its capacity.
  std::string grown;
  grown.reserve(want);
  grown.append(s);
  s.swap(grown);
  if (s.capacity() > want) NOLU_TRY_VOID(held.grow(s.capacity() - want, what));
  return {};
}

// One stream of sed's output: standard output, written in pieces as it is
// made, or a file's new content (an in-place edit, a w file), kept whole.
// A line read without its delimiter is written without it too, and the
// next output first adds the delimiter, as GNU sed does.
class Output {
 public:
  Output(Executor& ex, Sink* sink, char delimiter, const char* what)
      : held_(ex), sink_(sink), delim_(delimiter), what_(what) {}

  // A line: `text`, then the delimiter unless the line was read without one.
  [[nodiscard]] Done line(std::string_view text, bool delimited) { return line(text, delimited, missing_); }
  // A line of another stream that writes here (w /dev/stdout), which keeps
  // its own delimiter owed in `missing`, as GNU sed keeps one per stream.
  [[nodiscard]] Done line(std::string_view text, bool delimited, bool& missing) {
    NOLU_TRY_VOID(fit(buf_, held_, buf_.size() + text.size() + 2, what_));
    if (missing) buf_ += delim_;
    missing = !delimited;
    buf_.append(text);
    if (delimited) buf_ += delim_;
    return {};
  }
  // Text as it is (a, i, c, =, l, r).
  [[nodiscard]] Done raw(std::string_view text) {
    NOLU_TRY_VOID(fit(buf_, held_, buf_.size() + text.size() + 1, what_));
    close_line();
    buf_.append(text);
    return {};
  }
  // Writes the delimiter an undelimited line lacked, as GNU sed's q does.
  [[nodiscard]] Done end_line() {
    if (!missing_) return {};
    NOLU_TRY_VOID(fit(buf_, held_, buf_.size() + 1, what_));
    close_line();
    return {};
  }
  [[nodiscard]] bool streams() const noexcept { return sink_ != nullptr; }
  [[nodiscard]] std::size_t pending() const noexcept { return buf_.size(); }
  [[nodiscard]] Task<Done> flush() {
    if (!sink_ || buf_.empty()) co_return Done{};
    auto written = co_await write_paced(*sink_, buf_);
    buf_.clear();
    co_return written;
  }
  // The whole content of a kept stream.
  [[nodiscard]] const std::string& content() const noexcept { return buf_; }

 private:
  void close_line() {
    if (!missing_) return;
    buf_ += delim_;
    missing_ = false;
  }

  Held held_;
  Sink* sink_;
  char delim_;
  const char* what_;
  std::string buf_;
  bool missing_ = false;
};

// The lines sed reads: its operands in turn, files read whole through the
// filesystem, standard input as it arrives. The line after the current one
// is staged before the script runs, so `$` is known; a staged line of
// standard input stays unread in it (its position is only moved past the
// lines the script took), so what sed leaves is there for the next reader.
class Feed {
 public:
  Feed(Executor& ex, Io& io, std::vector<std::string> operands, char delim, Output& before_waiting)
      : ex_(ex), io_(io), operands_(std::move(operands)), delim_(delim), before_waiting_(before_waiting) {}
  // One file already read (an in-place edit).
  Feed(Executor& ex, Io& io, std::string name, std::string text, char delim, Output& before_waiting)
      : ex_(ex), io_(io), operands_{std::move(name)}, next_operand_(1), delim_(delim), before_waiting_(before_waiting) {
    source_ = Source::Text;
    text_ = std::move(text);
  }

  // Stages the next line when that needs no waiting; false when only
  // fill() can.
  [[nodiscard]] bool ready() {
    while (!staged_ && !done_) {
      if (source_ == Source::None) {
        if (next_operand_ < operands_.size()) return false;
        done_ = true;
      } else if (source_ == Source::Text) {
        const auto end = text_.find(delim_, pos_);
        if (end != std::string::npos) stage(pos_, end - pos_, true);
        else if (pos_ < text_.size()) stage(pos_, text_.size() - pos_, false);
        else source_ = Source::None;
      } else {
        const std::string_view rest = io_.in->rest();
        const auto end = rest.find(delim_, scanned_);
        if (end != std::string_view::npos) {
          stage(0, end, true);
        } else if (io_.in->is_pipe() && !stdin_ended_) {
          scanned_ = rest.size();
          return false;
        } else if (!rest.empty()) {
          stage(0, rest.size(), false);
        } else {
          source_ = Source::None;
        }
      }
    }
    return true;
  }

  // Stages the next line, reading what it takes (and writing the output
  // waiting before it waits for a pipe).
  [[nodiscard]] Task<Done> fill() {
    while (!ready()) {
      if (source_ == Source::None) {
        NOLU_CO_TRY_VOID(co_await open_next());
        continue;
      }
      if (before_waiting_.streams() && before_waiting_.pending() > 0)
        NOLU_CO_TRY_VOID(co_await before_waiting_.flush());
      NOLU_CO_AWAIT_TRY(bool more, io_.in->more());
      if (!more) stdin_ended_ = true;
    }
    co_return Done{};
  }

  // After ready(): whether the input has ended (no line is staged).
  [[nodiscard]] bool at_end() const noexcept { return !staged_; }
  [[nodiscard]] std::string_view next() const noexcept {
    return staged_source_ == Source::Text ? std::string_view(text_).substr(staged_at_, staged_size_)
                                          : io_.in->rest().substr(0, staged_size_);
  }
  [[nodiscard]] bool next_delimited() const noexcept { return staged_delimited_; }
  // The staged line was taken.
  void consume() noexcept {
    const std::size_t n = staged_size_ + (staged_delimited_ ? 1 : 0);
    if (staged_source_ == Source::Text) pos_ = staged_at_ + n;
    else {
      io_.in->pos += n;
      scanned_ = 0;
    }
    name_ = staged_name_;
    staged_ = false;
  }
  // The text of the file read last (an in-place edit's original).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The operand being read ("-" for standard input): the current line's,
  // or once `$` was asked at the end of a file, the next line's (GNU sed
  // opens the next file to answer).
  [[nodiscard]] const std::string& name() const noexcept { return operands_[name_]; }
  // `$` was asked: whether the current line is the last.
  [[nodiscard]] bool last() noexcept {
    name_ = staged_ ? staged_name_ : opened_;
    return !staged_;
  }
  // 2 once an operand could not be read; 4 when one was a directory (sed
  // stops there).
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] bool stopped() const noexcept { return status_ == 4; }

  // sed is done with standard input. A pipe loses the rest of what was read
  // from it, as with GNU sed reading in blocks, unless -u (which reads no
  // further than it uses); other input keeps it, as sed seeks back a file.
  void leave(bool unbuffered) {
    if (!used_stdin_ || !io_.in->is_pipe() || unbuffered) return;
    io_.in->pos = io_.in->data.size();
  }

 private:
  enum class Source : std::uint8_t { None, Text, Stdin };

  bool is_stdin(const std::string& op) const { return op == "-" || ex_.resolve(op) == "/dev/stdin"; }

  void stage(std::size_t at, std::size_t size, bool delimited) {
    staged_ = true;
    staged_source_ = source_;
    staged_at_ = at;
    staged_size_ = size;
    staged_delimited_ = delimited;
    staged_name_ = next_operand_ - 1;
  }

  Task<Done> open_next() {
    const std::size_t index = next_operand_++;
    const std::string& op = operands_[index];
    if (is_stdin(op)) {
      opened_ = index;
      source_ = Source::Stdin;
      used_stdin_ = true;
      scanned_ = 0;
      co_return Done{};
    }
    auto text = co_await ex_.read_input(io_, op);
    if (!text) {
      const ShellError& e = text.error();
      if (e.kind() != ShellError::Kind::Io) co_return make_unexpected(e);
      const bool dir = e.io_kind() == IoErrorKind::IsADirectory;
      auto st = ex_.fail(io_, "sed", dir ? fmt::format("read error on {}", op) : fmt::format("can't read {}", op), e);
      if (!st) co_return make_unexpected(std::move(st).error());
      status_ = dir ? 4 : std::max(status_, 2);
      if (dir) done_ = true;
      co_return Done{};
    }
    opened_ = index;
    source_ = Source::Text;
    text_ = std::move(*text);
    pos_ = 0;
    co_return Done{};
  }

  Executor& ex_;
  Io& io_;
  std::vector<std::string> operands_;
  std::size_t next_operand_ = 0;
  char delim_;
  Output& before_waiting_;
  Source source_ = Source::None;
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // standard input searched for the delimiter so far
  bool stdin_ended_ = false;
  bool used_stdin_ = false;
  bool done_ = false;
  bool staged_ = false;
  Source staged_source_ = Source::None;
  std::size_t staged_at_ = 0, staged_size_ = 0;
  bool staged_delimited_ = false;
  std::size_t staged_name_ = 0;
  std::size_t opened_ = 0;  // the operand opened last
  std::size_t name_ = 0;
  int status_ = 0;
};

// The matches of an s command's regex in a text, one after another as GNU
// sed goes through them: no empty match right after a match, and after an
// empty one the search goes on where glibc's does (Regex::step_after_empty).
// It reads the text and the regex only, so a stretch of it may run on the
// blocking pool.
class MatchWalk {
 public:
  MatchWalk(const Regex& re, std::string_view text) : re_(re), text_(text) {}

  // The next match into `groups`; false once there is none.
  Result<bool, ShellError> next(std::vector<std::string_view>& groups, const SearchWork& work) {
    while (!done_ && pos_ <= text_.size()) {
      if (!NOLU_TRY(re_.find(text_, pos_, groups, work))) break;
      const auto at = static_cast<std::size_t>(groups[0].data() - text_.data());
      const std::size_t len = groups[0].size();
      if (len == 0 && at == prev_end_) {
        if (at >= text_.size()) break;
        pos_ = at + re_.step_after_empty(text_, at);
        continue;
      }
      prev_end_ = at + len;
      if (len > 0) pos_ = at + len;
      else if (at >= text_.size()) done_ = true;
      else pos_ = at + re_.step_after_empty(text_, at);
      return true;
    }
    done_ = true;
    return false;
  }

 private:
  const Regex& re_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t prev_end_ = std::string::npos;
  bool done_ = false;
};

struct Settings {
  bool quiet = false;
  char delim = '\n';
  std::int64_t line_length = kDefaultLineLength;
};

// How a cycle ends.
enum class Ending : std::uint8_t {
  Cycle,     // the script ran to its end (or n/N found no more input)
  Delete,    // d, c, D without a newline: no autoprint
  Restart,   // D: the rest of the pattern space starts the next cycle
  Quit,      // q: autoprint, then stop
  QuitQuiet, // Q
  Fail,      // an error was reported: stop, status 1
};

// Runs a compiled script over streams of input (all operands, or each file
// with -s and -i), keeping what outlives one stream: w files, the R files'
// positions, the last regular expression used, a q.
class Runner {
 public:
  Runner(Executor& ex, Io& io, const Program& program, const Settings& settings, Output& stdout_out)
      : ex_(ex), io_(io), prog_(program), settings_(settings), stdout_(stdout_out), spaces_(ex), read_held_(ex) {
    for (const auto& name : prog_.files) {
      files_.push_back(name == "/dev/stdout" || name == "/dev/stderr"
                           ? nullptr
                           : std::make_unique<Output>(ex, nullptr, settings.delim, "sed w file"));
    }
  }

  // Creates (or empties) the w files before any input is read, as GNU sed
  // opens them, and reads the R files then (later edits do not change what
  // R reads); false after reporting a w file it cannot write.
  [[nodiscard]] Task<Result<bool, ShellError>> open_files() {
    for (const auto& c : prog_.commands) {
      if (c.name != 'R' || rfiles_.contains(c.text)) continue;
      auto content = co_await read_whole(c.text);
      if (!content) co_return make_unexpected(std::move(content).error());
      ReadFile file;
      if (*content) {
        NOLU_CO_TRY_VOID(read_held_.grow((*content)->size(), "sed R file"));
        file.text = std::move(**content);
      }
      rfiles_.emplace(c.text, std::move(file));
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i]) continue;
      auto made = co_await ex_.write_path(ex_.resolve(prog_.files[i]), std::string(), false);
      if (!made) {
        auto st = ex_.fail(io_, "sed", fmt::format("couldn't open file {}", prog_.files[i]), made.error());
        if (!st) co_return make_unexpected(std::move(st).error());
        co_return false;
      }
    }
    co_return true;
  }

  // Writes what the w commands wrote; false after reporting a failure.
  [[nodiscard]] Task<Result<bool, ShellError>> close_files() {
    bool ok = true;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!files_[i] || files_[i]->content().empty()) continue;
      auto written = co_await ex_.write_path(ex_.resolve(prog_.files[i]), files_[i]->content(), false);
      if (!written) {
        auto st = ex_.fail(io_, "sed", fmt::format("couldn't write {}", prog_.files[i]), written.error());
        if (!st) co_return make_unexpected(std::move(st).error());
        ok = false;
      }
    }
    co_return ok;
  }

  [[nodiscard]] bool quit() const noexcept { return quit_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] int exit_code() const noexcept { return exit_code_; }

  // Runs the script over one stream of input, into `out`. A new stream
  // starts afresh: line numbers, ranges, the hold space.
  [[nodiscard]] Task<Done> run(Feed& feed, Output& out) {
    feed_ = &feed;
    out_ = &out;
    line_ = 0;
    hold_.clear();
    hold_delimited_ = true;
    appends_.clear();
    // R reads its files from the start again (GNU sed, per file of -s, -i).
    for (auto& [name, file] : rfiles_) file.pos = 0;
    ranges_.assign(prog_.commands.size(), Range{});
    for (std::size_t i = 0; i < ranges_.size(); ++i)
      ranges_[i].active = ranges_[i].started = prog_.commands[i].a1.kind == Address::Kind::Zero;
    const std::size_t count = prog_.commands.size();
    while (!quit_) {
      if (!feed.ready()) NOLU_CO_TRY_VOID(co_await feed.fill());
      if (feed.stopped()) {
        quit_ = true;
        break;
      }
      if (feed.at_end()) break;
      NOLU_CO_TRY_VOID(take_line(false));
      if (!feed.ready()) NOLU_CO_TRY_VOID(co_await feed.fill());
      replaced_ = false;
      Ending ending = Ending::Cycle;
      bool restart = true;
      while (restart) {
        restart = false;
        ending = Ending::Cycle;
        std::size_t pc = 0;
        while (pc < count) {
          const Command& c = prog_.commands[pc];
          NOLU_CO_TRY_VOID(ex_.work(1));
          NOLU_CO_TRY_VOID(co_await search_long_addresses(c));
          const bool chosen = selected(pc);
          searched_.clear();
          if (stopped_) co_return make_unexpected(std::move(*stopped_));
          if (refused_) {
            ending = Ending::Fail;
            break;
          }
          if (!chosen) {
            pc = c.name == '{' ? c.jump : pc + 1;
            continue;
          }
          if (c.name == 'n' || c.name == 'N') {
            // With no next line, GNU sed ends here, printing the pattern
            // space unless -n (POSIX would have N print nothing).
            if (feed.at_end()) break;
            if (c.name == 'n' && !settings_.quiet) NOLU_CO_TRY_VOID(out_->line(ps_, delimited_));
            if (!appends_.empty()) NOLU_CO_TRY_VOID(co_await flush_appends());
            NOLU_CO_TRY_VOID(take_line(c.name == 'N'));
            if (!feed.ready()) NOLU_CO_TRY_VOID(co_await feed.fill());
            replaced_ = false;
            ++pc;
            continue;
          }
          Step step;
          if (c.name == 's' && long_search(c.re)) {
            // A search that may be long runs on the blocking pool.
            NOLU_CO_AWAIT_TRY(const bool done, substitute_long(c));
            step = NOLU_CO_TRY(substituted(pc, done));
          } else {
            step = NOLU_CO_TRY(execute(pc));
          }
          if (step.ends) {
            ending = step.ending;
            break;
          }
          pc = step.next;
          // A cycle may print a lot (a loop of p): it leaves as it is made.
          if (out_->streams() && out_->pending() >= kFlushAt) NOLU_CO_TRY_VOID(co_await out_->flush());
        }
        if (ending == Ending::Restart) restart = true;
      }
      switch (ending) {
        case Ending::Cycle:
        case Ending::Quit:
          if (!settings_.quiet) NOLU_CO_TRY_VOID(out_->line(ps_, delimited_));
          [[fallthrough]];
        case Ending::Delete:
          if (!appends_.empty()) NOLU_CO_TRY_VOID(co_await flush_appends());
          if (ending == Ending::Quit) NOLU_CO_TRY_VOID(out_->end_line());
          break;
        case Ending::Restart:
        case Ending::QuitQuiet:
          break;
        case Ending::Fail:
          failed_ = true;
          break;
      }
      if (ending == Ending::Quit || ending == Ending::QuitQuiet || ending == Ending::Fail) quit_ = true;
      if (out_->streams() && out_->pending() >= kFlushAt) NOLU_CO_TRY_VOID(co_await out_->flush());
      // w /dev/stdout while editing in place.
      if (&stdout_ != out_ && stdout_.pending() >= kFlushAt) NOLU_CO_TRY_VOID(co_await stdout_.flush());
      if (++cycles_ % 256 == 0 || ex_.slice_over()) NOLU_CO_TRY_VOID(co_await ex_.checkpoint());
    }
    co_return Done{};
  }

 private:
  struct Range {
    bool active = false;
    bool started = false;  // in this stream
    bool closed = false;   // ended, and addr1 a line number: never again
    std::int64_t end = 0;  // +N, ~N: the last line
  };
  struct Step {
    bool ends = false;
    Ending ending = Ending::Cycle;
    std::size_t next = 0;
  };
  // Output queued for the end of the cycle: a, r, R.
  struct Append {
    const Command* command = nullptr;  // a (its text), r or R (the file name)
  };
  // A file R reads a line at a time.
  struct ReadFile {
    std::string text;
    std::size_t pos = 0;
  };

  // Takes the staged line into the pattern space (after a newline: N).
  Done take_line(bool append) {
    const std::string_view line = feed_->next();
    const std::size_t size = append ? ps_.size() + 1 + line.size() : line.size();
    NOLU_TRY_VOID(fit(ps_, spaces_, size, "sed pattern space"));
    if (append) {
      ps_ += settings_.delim;
      ps_.append(line);
    } else {
      ps_.assign(line);
    }
    delimited_ = feed_->next_delimited();
    NOLU_TRY_VOID(ex_.work(line.size()));
    feed_->consume();
    ++line_;
    return {};
  }

  // Reports why the script cannot go on as GNU sed would (once); the
  // cycle then ends with Ending::Fail.
  void refuse(std::string_view why) {
    if (refused_) return;
    refused_ = true;
    (void)ex_.fail(io_, "sed", why);
  }

  // The regular expression `re` stands for (null: the last one used), which
  // becomes the last one used; null, refused, when there is none.
  const Regex* use(const Regex* re) {
    if (!re) re = last_re_;
    if (!re) {
      refuse("no previous regular expression");
      return nullptr;
    }
    last_re_ = re;
    return re;
  }


  // Whether `re` matches in the pattern space as the UTF-8 locale would;
  // refused when a character there is beyond what it can decide.
  bool decided(const Regex& re) {
    const auto undecided = re.undecided(ps_);
    if (!undecided) return true;
    refuse(Regex::undecided_message(*undecided));
    return false;
  }

  bool matches(const Address& a) {
    switch (a.kind) {
      case Address::Kind::None: return true;
      case Address::Kind::Line: return line_ == a.line;
      case Address::Kind::Last: return feed_->last();
      case Address::Kind::Zero: return false;
      case Address::Kind::Step:
        return a.step <= 0 ? line_ == a.line : line_ >= a.line && (line_ - a.line) % a.step == 0;
      case Address::Kind::Regex: {
        const Regex* re = use(a.re);
        if (!re || !decided(*re)) return false;
        for (const auto& [long_re, hit] : searched_)
          if (long_re == re) return hit;
        auto found = re->search(ps_, work_);
        if (!found && !stopped_) stopped_ = std::move(found).error();
        return found && *found;
      }
    }
    return false;
  }

  // Whether command `pc` applies to this line, its range moving on as GNU
  // sed moves it: a range starts where addr1 matches; addr2 is looked at
  // from the next line on, except a line number at or before the start,
  // which ends the range at once, and first~step and `$`, which may end it
  // on its first line. A range whose end line went by (N took it) ends on
  // the next line it sees: without it for addr2 a line number, with it for
  // +N and ~N. An addr1 line number that went by while the command was not looked
  // at (a branch or a block passed over it) starts the range on the line
  // where it is, unless a line-number addr2 went by too. A range whose addr1
  // is a line number is over for good once it ends: D restarts the cycle on
  // the same line, and starting it again there would loop where GNU moves on.
  bool selected(std::size_t pc) {
    const Command& c = prog_.commands[pc];
    bool chosen;
    if (c.range == RangeEnd::None) {
      chosen = matches(c.a1);
    } else {
      Range& r = ranges_[pc];
      if (r.closed) {
        chosen = false;
      } else if (!r.active) {
        chosen = matches(c.a1);
        if (!chosen && !r.started && c.a1.kind == Address::Kind::Line && line_ > c.a1.line)
          chosen = !(c.range == RangeEnd::Address && c.a2.kind == Address::Kind::Line && line_ > c.a2.line);
        if (chosen) {
          r.started = true;
          switch (c.range) {
            case RangeEnd::Address:
              if (c.a2.kind == Address::Kind::Line) r.active = c.a2.line > line_;
              else if (c.a2.kind == Address::Kind::Step || c.a2.kind == Address::Kind::Last) r.active = !matches(c.a2);
              else r.active = true;
              break;
            case RangeEnd::Plus:
              r.end = line_ + c.range_count;
              r.active = c.range_count > 0;
              break;
            case RangeEnd::Multiple:
              r.active = c.range_count > 0;
              if (r.active) r.end = (line_ / c.range_count + 1) * c.range_count;
              break;
            case RangeEnd::None: break;
          }
        }
      } else if (c.range == RangeEnd::Address && c.a2.kind == Address::Kind::Line) {
        chosen = line_ <= c.a2.line;
        r.active = line_ < c.a2.line;
      } else if (c.range == RangeEnd::Address) {
        chosen = true;
        r.active = !matches(c.a2);
      } else {
        chosen = true;
        r.active = line_ < r.end;
      }
      if (chosen && !r.active && c.a1.kind == Address::Kind::Line) r.closed = true;
    }
    return chosen != c.negate;
  }


  // The text of a, i or c, ended by `end`: a newline after a's, the line
  // delimiter after i's and c's (GNU sed's way with -z). Without a text
  // nothing is written, but a line written without its delimiter gets it.
  Done text(const Command& c, char end) {
    NOLU_TRY_VOID(out_->raw(c.text));
    return c.has_text ? out_->raw(std::string_view(&end, 1)) : Done{};
  }

  // A line into a w file (or standard output, standard error).
  Done write_file(std::size_t file, std::string_view text, bool delimited) {
    const std::string& name = prog_.files[file];
    if (files_[file]) return files_[file]->line(text, delimited);
    if (name == "/dev/stdout") return stdout_.line(text, delimited, stdout_w_missing_);
    NOLU_TRY_VOID(io_.err().write(text));
    return delimited ? io_.err().write(std::string_view(&settings_.delim, 1)) : Done{};
  }

  // The commands that never wait (n and N are run in run()).
  Result<Step, ShellError> execute(std::size_t pc) {
    const Command& c = prog_.commands[pc];
    auto end = [](Ending e) { return Step{true, e, 0}; };
    Step next{false, Ending::Cycle, pc + 1};
    const char delim = settings_.delim;
    switch (c.name) {
      case '{': case '}': case ':': case 'v':
        break;
      case '=': {
        const std::string number = fmt::format("{}{}", line_, delim);
        NOLU_TRY_VOID(out_->raw(number));
        break;
      }
      case 'a': case 'r': case 'R':
        appends_.push_back({&c});
        break;
      case 'i':
        NOLU_TRY_VOID(text(c, delim));
        break;
      case 'c':
        // In a range, the text goes out once, at its end.
        if (c.range == RangeEnd::None || !ranges_[pc].active) NOLU_TRY_VOID(text(c, delim));
        return end(Ending::Delete);
      case 'b':
        return Step{false, Ending::Cycle, c.jump};
      case 't':
        if (replaced_) {
          replaced_ = false;
          return Step{false, Ending::Cycle, c.jump};
        }
        break;
      case 'T':
        if (!replaced_) return Step{false, Ending::Cycle, c.jump};
        replaced_ = false;
        break;
      case 'd':
        return end(Ending::Delete);
      case 'D': {
        const auto nl = ps_.find(delim);
        if (nl == std::string::npos) return end(Ending::Delete);
        ps_.erase(0, nl + 1);
        return end(Ending::Restart);
      }
      case 'F': {
        NOLU_TRY_VOID(out_->raw(feed_->name()));
        NOLU_TRY_VOID(out_->raw(std::string_view(&delim, 1)));
        break;
      }
      case 'g': case 'G':
        NOLU_TRY_VOID(copy_space(ps_, delimited_, hold_, hold_delimited_, c.name == 'G', "sed pattern space"));
        break;
      case 'h': case 'H':
        NOLU_TRY_VOID(copy_space(hold_, hold_delimited_, ps_, delimited_, c.name == 'H', "sed hold space"));
        break;
      case 'x':
        std::swap(ps_, hold_);
        std::swap(delimited_, hold_delimited_);
        break;
      case 'l':
        NOLU_TRY_VOID(unambiguous(c.number >= 0 ? c.number : settings_.line_length));
        NOLU_TRY_VOID(out_->raw(scratch_));
        break;
      case 'p':
        NOLU_TRY_VOID(out_->line(ps_, delimited_));
        break;
      case 'P': {
        const auto nl = ps_.find(delim);
        NOLU_TRY_VOID(out_->line(std::string_view(ps_).substr(0, nl), nl != std::string::npos || delimited_));
        break;
      }
      case 'q':
        exit_code_ = static_cast<int>(c.number);
        return end(Ending::Quit);
      case 'Q':
        exit_code_ = static_cast<int>(c.number);
        return end(Ending::QuitQuiet);
      case 's': {
        const bool done = NOLU_TRY(substitute(c));
        return substituted(pc, done);
      }
      case 'w':
        NOLU_TRY_VOID(write_file(c.file, ps_, delimited_));
        break;
      case 'W': {
        const auto nl = ps_.find(delim);
        NOLU_TRY_VOID(write_file(c.file, std::string_view(ps_).substr(0, nl), nl != std::string::npos || delimited_));
        break;
      }
      case 'y':
        NOLU_TRY_VOID(transliterate(c));
        break;
      case 'z':
        ps_.clear();
        break;
      default:
        break;
    }
    return next;
  }

  // g G h H: one space copied to the other, or appended after a newline;
  // whether it goes out with a delimiter comes with the text.
  Done copy_space(std::string& to, bool& to_delimited, const std::string& from, bool from_delimited, bool append,
                  const char* what) {
    NOLU_TRY_VOID(fit(to, spaces_, (append ? to.size() + 1 : 0) + from.size(), what));
    if (append) to += settings_.delim;
    else to.clear();
    to.append(from);
    to_delimited = from_delimited;
    return {};
  }

  // The pattern space as `l` shows it, into scratch_: C escapes, other
  // unprintable bytes in octal, lines broken before `width` characters
  // with a backslash (0: never), and `$` at the end.
  Done unambiguous(std::int64_t width) {
    NOLU_TRY_VOID(fit(scratch_, spaces_, ps_.size() * 6 + 4, "sed pattern space"));
    scratch_.clear();
    std::size_t column = 0;
    char octal[8];
    for (unsigned char ch : ps_) {
      std::string_view shown;
      switch (ch) {
        case '\\': shown = "\\\\"; break;
        case '\a': shown = "\\a"; break;
        case '\b': shown = "\\b"; break;
        case '\f': shown = "\\f"; break;
        case '\n': shown = "\\n"; break;
        case '\r': shown = "\\r"; break;
        case '\t': shown = "\\t"; break;
        case '\v': shown = "\\v"; break;
        default:
          if (ch >= 32 && ch < 127) {
            octal[0] = static_cast<char>(ch);
            shown = std::string_view(octal, 1);
          } else {
            octal[0] = '\\';
            octal[1] = static_cast<char>('0' + (ch >> 6));
            octal[2] = static_cast<char>('0' + ((ch >> 3) & 7));
            octal[3] = static_cast<char>('0' + (ch & 7));
            shown = std::string_view(octal, 4);
          }
      }
      if (width > 0 && column + shown.size() > static_cast<std::size_t>(width - 1)) {
        scratch_ += '\\';
        scratch_ += settings_.delim;
        column = 0;
      }
      scratch_.append(shown);
      column += shown.size();
    }
    scratch_ += '$';
    scratch_ += settings_.delim;
    return {};
  }

  Done transliterate(const Command& c) {
    if (c.y_wide.empty()) {
      // ASCII to ASCII: in place, other bytes as they are.
      for (char& ch : ps_)
        if (static_cast<unsigned char>(ch) < 0x80) ch = static_cast<char>(c.y_ascii[static_cast<unsigned char>(ch)]);
      return {};
    }
    scratch_.clear();
    for (std::size_t i = 0; i < ps_.size();) {
      const auto b = static_cast<unsigned char>(ps_[i]);
      const std::size_t size = b < 0x80 ? 1 : utf8_step(ps_, i);
      std::string_view piece = std::string_view(ps_).substr(i, size);
      char ascii = 0;
      if (b < 0x80 && c.y_ascii[b] != kYWide) {
        ascii = static_cast<char>(c.y_ascii[b]);
        piece = std::string_view(&ascii, 1);
      } else {
        // A byte that is no character is taken, as GNU sed takes it, by
        // the first character of the command that starts with it.
        const bool lone = size == 1;
        auto it = std::find_if(c.y_wide.begin(), c.y_wide.end(), [&](const auto& m) {
          return lone ? m.first[0] == piece[0] : m.first == piece;
        });
        if (it != c.y_wide.end()) piece = it->second;
      }
      NOLU_TRY_VOID(fit(scratch_, spaces_, scratch_.size() + piece.size(), "sed pattern space"));
      scratch_.append(piece);
      i += size;
    }
    std::swap(ps_, scratch_);
    return {};
  }

  // Appends `text` to scratch_ under the case conversion in force: each
  // character as C.UTF-8 converts it; a byte that is no character stays.
  Done put(std::string_view text, ReplacePart::Kind& mode, ReplacePart::Kind& next) {
    NOLU_TRY_VOID(fit(scratch_, spaces_, scratch_.size() + text.size(), "sed pattern space"));
    if (mode == ReplacePart::Kind::EndCase && next == ReplacePart::Kind::EndCase) {
      scratch_.append(text);
      return {};
    }
    for (std::size_t i = 0; i < text.size();) {
      std::size_t size = 1;
      const auto ch = decode_utf8(text, i, size);
      const std::string_view piece = text.substr(i, size);
      i += size;
      const ReplacePart::Kind how = next != ReplacePart::Kind::EndCase ? next : mode;
      next = ReplacePart::Kind::EndCase;
      const bool upper = how == ReplacePart::Kind::UpperNext || how == ReplacePart::Kind::Upper;
      const bool lower = how == ReplacePart::Kind::LowerNext || how == ReplacePart::Kind::Lower;
      if (!ch || (!upper && !lower)) {
        scratch_.append(piece);
        continue;
      }
      const char32_t to = upper ? to_upper(*ch) : to_lower(*ch);
      if (to == *ch) {
        scratch_.append(piece);
        continue;
      }
      // A conversion may change the length (ı to I): room for the longest.
      NOLU_TRY_VOID(fit(scratch_, spaces_, scratch_.size() + 4 + (text.size() - i), "sed pattern space"));
      append_utf8(scratch_, static_cast<std::uint32_t>(to));
    }
    return {};
  }

  // Whether a search of `re` (the last regex used when null, as use()
  // picks it) over the pattern space may be long (Regex::may_be_long).
  [[nodiscard]] bool long_search(const Regex* re) const {
    if (!re) re = last_re_;
    return re && re->may_be_long(ps_);
  }

  // Searches, on the blocking pool, the address regexes of `c` whose search
  // over the pattern space may be long, into searched_, where matches()
  // finds them: the regex of an address, or for an empty one the last
  // regex used, whichever selected() comes to use.
  Task<Done> search_long_addresses(const Command& c) {
    if (c.a1.kind != Address::Kind::Regex && c.a2.kind != Address::Kind::Regex) co_return Done{};
    const Regex* first = c.a1.re ? c.a1.re : last_re_;
    std::vector<const Regex*> wanted;
    if (c.a1.kind == Address::Kind::Regex) wanted.push_back(first);
    if (c.a2.kind == Address::Kind::Regex) {
      wanted.push_back(c.a2.re ? c.a2.re : last_re_);
      if (!c.a2.re && c.a1.kind == Address::Kind::Regex) wanted.push_back(first);
    }
    for (const Regex* re : wanted) {
      if (!re || !re->may_be_long(ps_) || re->undecided(ps_)) continue;
      if (std::any_of(searched_.begin(), searched_.end(), [&](const auto& s) { return s.first == re; })) continue;
      bool hit = false;
      std::function<Done(const SearchWork&)> job = [&](const SearchWork& work) -> Done {
        hit = NOLU_TRY(re->search(ps_, work));
        return {};
      };
      NOLU_CO_TRY_VOID(co_await ex_.run_blocking(std::move(job)));
      searched_.emplace_back(re, hit);
    }
    co_return Done{};
  }

  // What follows an s command that replaced something (`done`) or not.
  Result<Step, ShellError> substituted(std::size_t pc, bool done) {
    const Command& c = prog_.commands[pc];
    if (refused_) return Step{true, Ending::Fail, 0};
    if (done) {
      replaced_ = true;
      if (c.print) NOLU_TRY_VOID(out_->line(ps_, delimited_));
      if (c.file != kNoFile) NOLU_TRY_VOID(write_file(c.file, ps_, delimited_));
    }
    return Step{false, Ending::Cycle, pc + 1};
  }

  // s: whether it replaced anything. Empty matches right after a match do
  // not count, as in GNU sed; after an empty match the search goes on where
  // GNU's does (the next byte, even inside a character, for most patterns).
  Result<bool, ShellError> substitute(const Command& c) {
    const Regex* re = use(c.re);
    if (!re || !decided(*re)) return false;
    MatchWalk walk(*re, ps_);
    std::size_t copied = 0;
    std::int64_t seen = 0;
    bool any = false;
    scratch_.clear();
    while (NOLU_TRY(walk.next(groups_, work_))) {
      NOLU_TRY_VOID(ex_.work(groups_[0].size()));
      if (++seen < c.number) continue;
      NOLU_TRY_VOID(replace(c, groups_, copied));
      any = true;
      if (!c.global) break;
    }
    if (!any) return false;
    NOLU_TRY_VOID(replaced_all(copied));
    return true;
  }

  // substitute() where the search may be long: the matches are found on
  // the blocking pool, a batch at a time, and replaced here.
  Task<Result<bool, ShellError>> substitute_long(const Command& c) {
    const Regex* re = use(c.re);
    if (!re || !decided(*re)) co_return false;
    constexpr std::size_t kBatch = 1024;
    const std::size_t stride = static_cast<std::size_t>(re->group_count()) + 1;
    MatchWalk walk(*re, ps_);
    std::size_t copied = 0;
    std::int64_t seen = 0;
    bool any = false;
    bool more = true;
    scratch_.clear();
    std::vector<std::string_view> batch;
    while (more) {
      batch.clear();
      std::size_t bytes = 0;
      std::function<Done(const SearchWork&)> job = [&](const SearchWork& work) -> Done {
        std::vector<std::string_view> groups;
        while (batch.size() < kBatch * stride) {
          if (!NOLU_TRY(walk.next(groups, work))) {
            more = false;
            break;
          }
          bytes += groups[0].size() + 16;
          if (++seen < c.number) continue;
          groups.resize(stride);
          batch.insert(batch.end(), groups.begin(), groups.end());
          if (!c.global) {
            more = false;
            break;
          }
        }
        return {};
      };
      NOLU_CO_TRY_VOID(co_await ex_.run_blocking(std::move(job)));
      NOLU_CO_TRY_VOID(ex_.work(bytes));
      for (std::size_t k = 0; k < batch.size(); k += stride) {
        groups_.assign(batch.begin() + static_cast<std::ptrdiff_t>(k),
                       batch.begin() + static_cast<std::ptrdiff_t>(k + stride));
        NOLU_CO_TRY_VOID(replace(c, groups_, copied));
        any = true;
      }
    }
    if (!any) co_return false;
    NOLU_CO_TRY_VOID(replaced_all(copied));
    co_return true;
  }

  // Writes into scratch_ the pattern space from `copied` up to the match
  // groups[0] and the replacement of it; `copied` moves past the match.
  Done replace(const Command& c, const std::vector<std::string_view>& groups, std::size_t& copied) {
    const auto at = static_cast<std::size_t>(groups[0].data() - ps_.data());
    NOLU_TRY_VOID(fit(scratch_, spaces_, scratch_.size() + (at - copied), "sed pattern space"));
    scratch_.append(ps_, copied, at - copied);
    ReplacePart::Kind mode = ReplacePart::Kind::EndCase, next = ReplacePart::Kind::EndCase;
    // \u or \l before an empty group waits for what follows it, but only
    // across that one group: a second empty group drops it (GNU).
    bool carried = false;
    for (const auto& part : c.replacement) {
      switch (part.kind) {
        case ReplacePart::Kind::Text:
          NOLU_TRY_VOID(put(part.text, mode, next));
          carried = false;
          break;
        case ReplacePart::Kind::Group: {
          const auto g = static_cast<std::size_t>(part.group);
          if (g < groups.size() && groups[g].data() != nullptr && !groups[g].empty()) {
            NOLU_TRY_VOID(put(groups[g], mode, next));
            carried = false;
          } else if (next != ReplacePart::Kind::EndCase) {
            if (carried) next = ReplacePart::Kind::EndCase;
            carried = !carried;
          }
          break;
        }
        case ReplacePart::Kind::Upper:
        case ReplacePart::Kind::Lower:
          mode = part.kind;
          next = ReplacePart::Kind::EndCase;
          carried = false;
          break;
        case ReplacePart::Kind::UpperNext:
        case ReplacePart::Kind::LowerNext:
          next = part.kind;
          carried = false;
          break;
        case ReplacePart::Kind::EndCase:
          mode = ReplacePart::Kind::EndCase;
          next = ReplacePart::Kind::EndCase;
          carried = false;
          break;
      }
    }
    copied = at + groups[0].size();
    return {};
  }

  // The rest of the pattern space after the last replacement, and scratch_
  // becomes the pattern space.
  Done replaced_all(std::size_t copied) {
    NOLU_TRY_VOID(fit(scratch_, spaces_, scratch_.size() + ps_.size() - copied, "sed pattern space"));
    scratch_.append(ps_, copied, std::string::npos);
    std::swap(ps_, scratch_);
    return {};
  }

  Task<Done> flush_appends() {
    for (const Append& a : appends_) {
      if (a.command->name == 'a') {
        NOLU_CO_TRY_VOID(text(*a.command, '\n'));
        continue;
      }
      const std::string& name = a.command->text;
      if (a.command->name == 'r') {
        // A file that cannot be read adds nothing, as in GNU sed.
        auto content = co_await read_whole(name);
        if (!content) co_return make_unexpected(std::move(content).error());
        if (*content) NOLU_CO_TRY_VOID(out_->raw(**content));
        continue;
      }
      auto it = rfiles_.find(name);
      if (it == rfiles_.end()) continue;
      ReadFile& file = it->second;
      if (file.pos >= file.text.size()) continue;
      auto end = file.text.find(settings_.delim, file.pos);
      end = end == std::string::npos ? file.text.size() : end + 1;
      NOLU_CO_TRY_VOID(out_->raw(std::string_view(file.text).substr(file.pos, end - file.pos)));
      file.pos = end;
    }
    appends_.clear();
    co_return Done{};
  }

  // The content of a file r or R reads (standard input for /dev/stdin);
  // nullopt when it cannot be read.
  Task<Result<std::optional<std::string>, ShellError>> read_whole(const std::string& name) {
    const std::string path = ex_.resolve(name);
    Result<std::string, ShellError> content;
    if (path == "/dev/stdin") content = co_await io_.in->take();
    else content = co_await ex_.fs().read_file(path);
    if (content) co_return std::optional<std::string>(std::move(*content));
    if (content.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(content).error());
    co_return std::optional<std::string>();
  }

  Executor& ex_;
  Io& io_;
  const Program& prog_;
  const Settings& settings_;
  Output& stdout_;
  Output* out_ = nullptr;
  Feed* feed_ = nullptr;
  // The pattern space, the hold space and the scratch string a command
  // builds a new pattern space in, held together.
  Held spaces_;
  std::string ps_, hold_, scratch_;
  // Whether the pattern space (the hold space) goes out with a delimiter:
  // false for a last line read without one, and what h, H, g, G and x copy
  // or swap with the text, as in GNU sed.
  bool delimited_ = true;
  bool hold_delimited_ = true;
  std::int64_t line_ = 0;
  std::vector<Range> ranges_;
  const Regex* last_re_ = nullptr;
  bool refused_ = false;
  // What stopped an address's search (the deadline): the run ends with it.
  std::optional<ShellError> stopped_;
  // The answers of the address searches search_long_addresses() ran for
  // the command being looked at, by regex.
  std::vector<std::pair<const Regex*, bool>> searched_;
  // A long search counts its work against the run's deadline.
  SearchWork work_ = [this](std::size_t steps) { return ex_.work(steps); };
  bool replaced_ = false;  // t, T: a substitution since the last line read
  std::vector<Append> appends_;
  std::vector<std::unique_ptr<Output>> files_;
  bool stdout_w_missing_ = false;  // w /dev/stdout owes a delimiter
  std::map<std::string, ReadFile, std::less<>> rfiles_;
  Held read_held_;
  std::vector<std::string_view> groups_;
  bool quit_ = false;
  bool failed_ = false;
  int exit_code_ = 0;
  std::uint64_t cycles_ = 0;
};

// ---- the command line ----

constexpr std::string_view kUsage = "Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...";

constexpr std::string_view kHelp =
    "Usage: sed [OPTION]... {script-only-if-no-other-script} [input-file]...\n"
    "\n"
    "  -n, --quiet, --silent\n"
    "                 suppress automatic printing of pattern space\n"
    "  -e script, --expression=script\n"
    "                 add the script to the commands to be executed\n"
    "  -f script-file, --file=script-file\n"
    "                 add the contents of script-file to the commands to be executed\n"
    "  --follow-symlinks\n"
    "                 follow symlinks when processing in place\n"
    "  -i[SUFFIX], --in-place[=SUFFIX]\n"
    "                 edit files in place (makes backup if SUFFIX supplied)\n"
    "  -l N, --line-length=N\n"
    "                 specify the desired line-wrap length for the `l' command\n"
    "  -E, -r, --regexp-extended\n"
    "                 use extended regular expressions in the script\n"
    "  -s, --separate\n"
    "                 consider files as separate rather than as a single,\n"
    "                 continuous long stream.\n"
    "      --sandbox\n"
    "                 operate in sandbox mode (disable r/w commands).\n"
    "  -u, --unbuffered\n"
    "                 load minimal amounts of data from the input files\n"
    "  -z, --null-data\n"
    "                 separate lines by NUL characters\n"
    "      --help     display this help and exit\n"
    "\n"
    "Not supported: the e command and s///e, --posix, --debug.\n";

struct CommandLine {
  bool quiet = false, in_place = false, separate = false, null_data = false, unbuffered = false;
  bool sandbox = false, follow_symlinks = false, help = false;
  std::string suffix;
  RegexSyntax syntax = RegexSyntax::Basic;
  std::int64_t line_length = kDefaultLineLength;
  struct Script {
    bool file = false;  // -f: `text` names the file
    std::string text;
  };
  std::vector<Script> scripts;
  std::vector<std::string> operands;
};

// GNU sed's long options, read by sed's own getopt below (prefixes, an
// optional value only after '='). The key is the short option's letter (or
// a letter of its own); 0 marks the ones this sed refuses.
constexpr auto kNone = LongArg::None, kNeeded = LongArg::Required, kAfterEquals = LongArg::Optional;
constexpr LongOption kLongOptions[] = {
    {"quiet", 'n', kNone},          {"silent", 'n', kNone},          {"expression", 'e', kNeeded},
    {"file", 'f', kNeeded},         {"in-place", 'i', kAfterEquals}, {"line-length", 'l', kNeeded},
    {"null-data", 'z', kNone},      {"zero-terminated", 'z', kNone}, {"regexp-extended", 'E', kNone},
    {"separate", 's', kNone},       {"unbuffered", 'u', kNone},      {"binary", 'b', kNone},
    {"sandbox", 'S', kNone},        {"follow-symlinks", 'F', kNone}, {"help", 'h', kNone},
    {"posix", 0, kNone},            {"debug", 0, kNone},             {"version", 0, kNone},
};

// A usage error as GNU sed reports it: the message and the usage line,
// status 1.
Status bad_usage(Io& io, std::string_view message) {
  if (!message.empty()) NOLU_TRY_VOID(io.err().write(fmt::format("sed: {}\n", message)));
  NOLU_TRY_VOID(io.err().write(fmt::format("{}\n", kUsage)));
  return 1;
}

// Takes option `id` with its value; an error message when the value is bad.
std::optional<std::string> apply_option(char id, std::string value, CommandLine& cl) {
  switch (id) {
    case 'n': cl.quiet = true; break;
    case 'e': cl.scripts.push_back({false, std::move(value)}); break;
    case 'f': cl.scripts.push_back({true, std::move(value)}); break;
    case 'i':
      cl.in_place = true;
      cl.suffix = std::move(value);
      break;
    case 'l': {
      auto n = parse_int(value);
      if (!n || *n < 0) return fmt::format("invalid line length: {}", value);
      cl.line_length = *n;
      break;
    }
    case 'z': cl.null_data = true; break;
    case 'E': case 'r': cl.syntax = RegexSyntax::Extended; break;
    case 's': cl.separate = true; break;
    case 'u': cl.unbuffered = true; break;
    case 'b': break;  // binary: Linux has no text mode to leave
    case 'S': cl.sandbox = true; break;
    case 'F': cl.follow_symlinks = true; break;
    case 'h': cl.help = true; break;
    default: break;
  }
  return std::nullopt;
}

// GNU getopt's reading of sed's options: anywhere among the operands until
// "--", long ones by any unambiguous prefix. A status when sed must stop.
std::optional<Status> parse_sed_command_line(Executor& ex, Io& io, const std::vector<std::string>& args,
                                             CommandLine& cl) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      cl.operands.insert(cl.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* found = nullptr;
      std::vector<const LongOption*> candidates;
      for (const auto& o : kLongOptions) {
        if (o.name == name) {
          found = &o;
          break;
        }
        if (o.name.starts_with(name)) candidates.push_back(&o);
      }
      if (!found && candidates.size() == 1) found = candidates[0];
      if (!found && candidates.size() > 1) {
        std::string list;
        for (const auto* o : candidates) list += fmt::format(" '--{}'", o->name);
        return bad_usage(io, fmt::format("option '{}' is ambiguous; possibilities:{}", a.substr(0, eq), list));
      }
      if (!found) return bad_usage(io, fmt::format("unrecognized option '{}'", a));
      if (found->key == 0) return unsupported_option(ex, io, "sed", fmt::format("--{}", found->name));
      std::string value;
      if (eq != std::string::npos) {
        if (found->arg == LongArg::None) return bad_usage(io, fmt::format("option '--{}' doesn't allow an argument", found->name));
        value = a.substr(eq + 1);
      } else if (found->arg == LongArg::Required) {
        if (i + 1 >= args.size()) return bad_usage(io, fmt::format("option '--{}' requires an argument", found->name));
        value = args[++i];
      }
      if (auto bad = apply_option(found->key, std::move(value), cl)) return ex.fail(io, "sed", *bad, 1);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      cl.operands.push_back(a);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'e' || c == 'f' || c == 'l') {
        std::string value;
        if (k + 1 < a.size()) value = a.substr(k + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else return bad_usage(io, fmt::format("option requires an argument -- '{}'", c));
        if (auto bad = apply_option(c, std::move(value), cl)) return ex.fail(io, "sed", *bad, 1);
        break;
      }
      if (c == 'i') {
        (void)apply_option(c, a.substr(k + 1), cl);
        break;
      }
      if (std::string_view("nrEszub").find(c) == std::string_view::npos)
        return bad_usage(io, fmt::format("invalid option -- '{}'", c));
      (void)apply_option(c, {}, cl);
    }
  }
  return std::nullopt;
}

// Where -i keeps the original: SUFFIX after the file's name, or SUFFIX
// with each '*' standing for the name; beside the file unless it names a
// directory.
std::string backup_path(Executor& ex, const std::string& path, const std::string& suffix) {
  const std::string base(path_basename(path));
  std::string name;
  if (suffix.find('*') == std::string::npos) {
    name = base + suffix;
  } else {
    for (char ch : suffix) {
      if (ch == '*') name += base;
      else name += ch;
    }
  }
  if (name.find('/') != std::string::npos) return ex.resolve(name);
  return path_join(path_dirname(path), name);
}

// sed -i: each file edited on its own, its new content written once the
// script is done with it (unless it did not change). A file is left as it
// was when the script fails on it. As GNU sed, a symbolic link is replaced
// by a file unless --follow-symlinks, which edits what it points to.
Task<Status> edit_in_place(Executor& ex, Io& io, Runner& runner, const CommandLine& cl, const Settings& settings) {
  int status = 0;
  for (const auto& op : cl.operands) {
    if (runner.quit()) break;
    NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    const std::string path = ex.resolve(op);
    auto cannot_read = [&](const ShellError& e) -> Result<void, ShellError> {
      auto st = ex.fail(io, "sed", fmt::format("can't read {}", op), e);
      if (!st) return make_unexpected(std::move(st).error());
      status = std::max(status, 2);
      return {};
    };
    if (op == "-" || path == "/dev/stdin") {
      co_return ex.fail(io, "sed", fmt::format("couldn't edit {}: not a regular file", op), 4);
    }
    auto meta = co_await ex.fs().status(path);
    if (!meta) {
      NOLU_CO_TRY_VOID(cannot_read(meta.error()));
      continue;
    }
    const bool link = meta->type == FileType::Symlink;
    Metadata file = *meta;
    std::string target = path;
    if (link) {
      auto followed = co_await ex.stat_follow(path);
      if (!followed) {
        NOLU_CO_TRY_VOID(cannot_read(followed.error()));
        continue;
      }
      file = *followed;
      if (cl.follow_symlinks) {
        for (int hops = 0; hops < 40; ++hops) {
          auto m = co_await ex.fs().status(target);
          if (!m || m->type != FileType::Symlink) break;
          auto to = co_await ex.fs().read_link(target);
          if (!to) break;
          target = resolve_path(path_dirname(target), *to);
        }
      }
    }
    if (file.type != FileType::File)
      co_return ex.fail(io, "sed", fmt::format("couldn't edit {}: not a regular file", op), 4);
    auto text = co_await ex.fs().read_file(path);
    if (!text) {
      NOLU_CO_TRY_VOID(cannot_read(text.error()));
      continue;
    }
    Output edited(ex, nullptr, settings.delim, "sed output");
    Output unused(ex, nullptr, settings.delim, "sed output");
    Feed feed(ex, io, op, std::move(*text), settings.delim, unused);
    NOLU_CO_TRY_VOID(co_await runner.run(feed, edited));
    if (runner.failed()) break;
    const std::string& original = feed.text();
    auto failed_write = [&](const ShellError& e) -> Status {
      auto st = ex.fail(io, "sed", fmt::format("couldn't edit {}", op), e);
      if (!st) return st;
      return 4;
    };
    if (!cl.suffix.empty()) {
      auto saved = co_await ex.write_path(backup_path(ex, target, cl.suffix), original, false);
      if (!saved) co_return failed_write(saved.error());
    }
    if (link && !cl.follow_symlinks) {
      auto removed = co_await ex.fs().remove(path, false);
      if (!removed) co_return failed_write(removed.error());
      auto written = co_await ex.write_path(path, edited.content(), false);
      if (!written) co_return failed_write(written.error());
      auto moded = co_await ex.fs().set_mode(path, file.mode);
      if (!moded) co_return failed_write(moded.error());
    } else if (edited.content() != original) {
      auto written = co_await ex.write_path(target, edited.content(), false);
      if (!written) co_return failed_write(written.error());
    }
  }
  co_return status;
}

}  // namespace

}  // namespace sed

NOLU_SHELL_BUILTIN(builtin_sed) {
  using namespace sed;
  CommandLine cl;
  if (auto st = parse_sed_command_line(ex, io, args, cl)) co_return std::move(*st);
  if (cl.help) {
    NOLU_CO_TRY_VOID(io.out().write(kHelp));
    co_return 0;
  }
  std::vector<ScriptPiece> pieces;
  for (auto& script : cl.scripts) {
    if (!script.file) {
      pieces.push_back({std::move(script.text), {}});
      continue;
    }
    auto text = co_await ex.read_input(io, script.text);
    if (!text) {
      auto st = ex.fail(io, "sed", fmt::format("couldn't open file {}", script.text), text.error());
      if (!st) co_return st;
      co_return 4;
    }
    if (text->ends_with('\n')) text->pop_back();
    pieces.push_back({std::move(*text), script.text});
  }
  if (pieces.empty()) {
    if (cl.operands.empty()) co_return bad_usage(io, {});
    pieces.push_back({cl.operands.front(), {}});
    cl.operands.erase(cl.operands.begin());
  }
  CompileOptions options;
  options.syntax = cl.syntax;
  options.sandbox = cl.sandbox;
  options.null_data = cl.null_data;
  auto program = compile(pieces, options);
  if (!program) co_return ex.fail(io, "sed", program.error().message, program.error().status);
  Settings settings;
  settings.quiet = cl.quiet || program->quiet;
  settings.delim = cl.null_data ? '\0' : '\n';
  settings.line_length = cl.line_length;
  if (cl.in_place && cl.operands.empty()) co_return ex.fail(io, "sed", "no input files", 4);
  if (cl.operands.empty()) cl.operands.emplace_back("-");
  if (program->reads_files) {
    // r and R of /dev/stdin would take the input the script is reading.
    const bool input_stdin = std::any_of(cl.operands.begin(), cl.operands.end(), [&](const std::string& op) {
      return op == "-" || ex.resolve(op) == "/dev/stdin";
    });
    for (const auto& c : program->commands) {
      if ((c.name == 'r' || c.name == 'R') && input_stdin && ex.resolve(c.text) == "/dev/stdin")
        co_return ex.fail(io, "sed", "r or R of /dev/stdin while reading standard input is not supported", 1);
    }
  }

  Output out(ex, &io.out(), settings.delim, "sed output");
  Runner runner(ex, io, *program, settings, out);
  NOLU_CO_AWAIT_TRY(const bool opened, runner.open_files());
  if (!opened) co_return 4;
  int status = 0;
  if (cl.in_place) {
    NOLU_CO_AWAIT_TRY(status, edit_in_place(ex, io, runner, cl, settings));
  } else if (cl.separate) {
    for (const auto& op : cl.operands) {
      if (runner.quit()) break;
      Feed feed(ex, io, {op}, settings.delim, out);
      NOLU_CO_TRY_VOID(co_await runner.run(feed, out));
      feed.leave(cl.unbuffered);
      status = std::max(status, feed.status());
      if (feed.stopped()) break;
    }
  } else {
    Feed feed(ex, io, cl.operands, settings.delim, out);
    NOLU_CO_TRY_VOID(co_await runner.run(feed, out));
    feed.leave(cl.unbuffered);
    status = feed.status();
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  NOLU_CO_AWAIT_TRY(const bool closed, runner.close_files());
  if (runner.failed()) co_return 1;
  if (!closed) status = 4;
  if (runner.quit() && runner.exit_code() != 0) co_return runner.exit_code();
  co_return status;
}

}  // namespace nolu::shell::exec
