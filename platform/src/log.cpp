/*
 * Routes log events to one process-wide subscriber and keeps a stack of open spans per thread.
 * emit() filters by a cached level, fetches the subscriber under the registry's mutex and calls it
 * after unlocking, with a copy of the current spans. One subscriber here records events for later
 * queries, the other forwards a formatted line to spdlog.
 */
#include "nolu/platform/log.hpp"

#include <spdlog/logger.h>

namespace nolu::log {

namespace {

// Threshold while no subscriber is set. Level values must stay below it for enabled() to refuse
// them without taking the mutex.
constexpr int kNobody = 255;

struct Registry {
  std::mutex mu;
  std::shared_ptr<Subscriber> subscriber;
  std::atomic<int> min_level{kNobody};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: usable during static teardown
  return *r;
}

thread_local SpanStack t_default_stack;
// Null selects the thread's own default stack. Whoever swaps in another gets the previous pointer
// back and needs it to restore the old state.
thread_local SpanStack* t_current_stack = nullptr;

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::optional<std::string> Event::get(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

void set_subscriber(std::shared_ptr<Subscriber> s) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // The level is cached here, so a subscriber whose min_level() changes later must be set again.
  // Relaxed order is enough because the atomic only filters; the pointer itself is read under the
  // mutex.
  r.min_level.store(s ? static_cast<int>(s->min_level()) : kNobody, std::memory_order_relaxed);
  r.subscriber = std::move(s);
}

std::shared_ptr<Subscriber> subscriber() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.subscriber;
}

bool enabled(Level level) noexcept {
  return static_cast<int>(level) >= registry().min_level.load(std::memory_order_relaxed);
}

SpanStack* swap_current_span_stack(SpanStack* stack) noexcept {
  SpanStack* prev = t_current_stack;
  t_current_stack = stack;
  return prev;
}

SpanStack& current_span_stack() noexcept { return t_current_stack ? *t_current_stack : t_default_stack; }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  auto s = subscriber();
  // The subscriber may have been cleared since the level check. Holding the shared pointer keeps
  // it alive through on_event() even if another thread replaces it.
  if (!s) return;
  Event ev{level, std::string(target), std::move(message), std::move(fields), current_span_stack().frames};
  s->on_event(ev);
}

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields) {
  if (!enabled(level)) return;
  // Remembered so that the destructor cuts the stack the span was pushed on, even if another has
  // been swapped in since.
  stack_ = &current_span_stack();
  depth_ = stack_->frames.size();
  stack_->frames.push_back(SpanRecord{std::move(name), std::string(target), std::move(fields)});
}

Span::~Span() {
  // Drops this span and whatever was pushed after it: with depth 2 and four frames, two remain. If
  // the stack was already cut that low, nothing happens.
  if (stack_ && stack_->frames.size() > depth_) stack_->frames.resize(depth_);
}

void CaptureSubscriber::on_event(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CaptureSubscriber::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> CaptureSubscriber::find(Level level, std::string_view target, std::string_view message,
                                           const std::vector<Field>& fields) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.level != level || e.target != target || e.message != message) continue;
    bool all = true;
    for (const auto& f : fields) {
      // Fields the event has beyond the wanted ones don't matter. With duplicate names, get()
      // answers with the first.
      auto v = e.get(f.name);
      if (!v || *v != f.value) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(e);
  }
  return out;
}

bool CaptureSubscriber::contains(Level level, std::string_view target, std::string_view message,
                                 const std::vector<Field>& fields) const {
  return !find(level, target, message, fields).empty();
}

void CaptureSubscriber::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

// The old subscriber is fetched before the capture replaces it, so nested captures unwind
// correctly when destroyed in reverse order.
ScopedCapture::ScopedCapture() : capture_(std::make_shared<CaptureSubscriber>()), previous_(subscriber()) {
  set_subscriber(capture_);
}

ScopedCapture::~ScopedCapture() { set_subscriber(previous_); }

namespace {

void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
}

class SpdlogSubscriber final : public Subscriber {
 public:
  SpdlogSubscriber(std::shared_ptr<spdlog::logger> logger, Level min) : logger_(std::move(logger)), min_(min) {}
  void on_event(const Event& event) override {
    if (event.level < min_) return;
    spdlog::level::level_enum lvl = spdlog::level::info;
    switch (event.level) {
      case Level::Trace: lvl = spdlog::level::trace; break;
      case Level::Debug: lvl = spdlog::level::debug; break;
      case Level::Info: lvl = spdlog::level::info; break;
      case Level::Warn: lvl = spdlog::level::warn; break;
      case Level::Error: lvl = spdlog::level::err; break;
    }
    // Passed as an argument, so braces in a message are not read as placeholders.
    logger_->log(lvl, "{}", format_event(event));
  }
  Level min_level() const noexcept override { return min_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  Level min_;
};

}  // namespace

// Target "net", span "a" with x=1, message "up" and field n=2 give "net: a{x=1}: up n=2". Values
// are not quoted or escaped.
std::string format_event(const Event& event) {
  std::string out = event.target;
  out += ": ";
  for (const auto& span : event.spans) {
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      bool first = true;
      for (const auto& f : span.fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        out += f.value;
      }
      out += '}';
    }
    out += ": ";
  }
  out += event.message;
  append_fields(out, event.fields);
  return out;
}

std::shared_ptr<Subscriber> make_spdlog_subscriber(std::shared_ptr<spdlog::logger> logger, Level min_level) {
  // Opens the caller's logger to every level, so that min_level decides what gets through to it.
  logger->set_level(spdlog::level::trace);
  return std::make_shared<SpdlogSubscriber>(std::move(logger), min_level);
}

}  // namespace nolu::log
