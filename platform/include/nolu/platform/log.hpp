#pragma once
// Structured logging: events (level, target, message, named fields) emitted
// inside nested spans. By default nothing is subscribed and events cost one
// relaxed atomic load; tests install a CaptureSubscriber, the demo and the
// benchmarks an spdlog-backed one. There is deliberately no environment
// variable that configures logging.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace nolu::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// field("attempt", 3) -> {"attempt", "3"}; any fmt-formattable value.
template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

struct SpanRecord {
  std::string name;
  std::string target;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // Enclosing spans, outermost first.
  std::vector<SpanRecord> spans;

  // The value of a named field, if present.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Called on every event when this subscriber is installed. May be called
  // from any thread concurrently.
  virtual void on_event(const Event& event) = 0;
  // Minimum level this subscriber wants; events below are not built at all.
  [[nodiscard]] virtual Level min_level() const noexcept { return Level::Trace; }
};

// Installs (or with nullptr removes) the process-wide subscriber.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
[[nodiscard]] std::shared_ptr<Subscriber> subscriber();

// Whether an event at this level would be delivered anywhere.
[[nodiscard]] bool enabled(Level level) noexcept;

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// The span stack an event sees. One per thread by default; the runtime swaps
// in a task's own stack while that task runs, so spans nest per task.
struct SpanStack {
  std::vector<SpanRecord> frames;
};
// Replaces the current thread's active span stack; returns the previous one.
// nullptr selects the thread's own default stack.
SpanStack* swap_current_span_stack(SpanStack* stack) noexcept;
[[nodiscard]] SpanStack& current_span_stack() noexcept;

// RAII span: entered on construction, left on destruction. Must be destroyed
// on the same task (or thread, outside tasks) that created it.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  SpanStack* stack_ = nullptr;  // null when the span was not recorded
  std::size_t depth_ = 0;
};

// Collects every event for assertions in tests.
class CaptureSubscriber final : public Subscriber {
 public:
  void on_event(const Event& event) override;
  [[nodiscard]] std::vector<Event> events() const;
  // Events matching level, target and message, optionally with the given
  // fields (each must be present with that value).
  [[nodiscard]] std::vector<Event> find(Level level, std::string_view target, std::string_view message,
                                        const std::vector<Field>& fields = {}) const;
  [[nodiscard]] bool contains(Level level, std::string_view target, std::string_view message,
                              const std::vector<Field>& fields = {}) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a CaptureSubscriber for a scope, restoring the previous subscriber.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSubscriber& operator*() const noexcept { return *capture_; }
  CaptureSubscriber* operator->() const noexcept { return capture_.get(); }

 private:
  std::shared_ptr<CaptureSubscriber> capture_;
  std::shared_ptr<Subscriber> previous_;
};

// Writes events through an spdlog logger in our own one-line format:
//   LEVEL target: span{f=v}:span2: message f=v f2=v2
[[nodiscard]] std::shared_ptr<Subscriber> make_spdlog_subscriber(std::shared_ptr<spdlog::logger> logger,
                                                                 Level min_level = Level::Info);
// Formats one event in that format (without the level prefix added by spdlog).
[[nodiscard]] std::string format_event(const Event& event);

}  // namespace nolu::log

// Event macros: fields are only built when someone listens.
#define NOLU_LOG(level_, target_, message_, ...)                               \
  do {                                                                         \
    if (::nolu::log::enabled(level_))                                          \
      ::nolu::log::emit(level_, target_, message_, {__VA_ARGS__});             \
  } while (0)
#define NOLU_TRACE(target_, message_, ...) NOLU_LOG(::nolu::log::Level::Trace, target_, message_ __VA_OPT__(,) __VA_ARGS__)
#define NOLU_DEBUG(target_, message_, ...) NOLU_LOG(::nolu::log::Level::Debug, target_, message_ __VA_OPT__(,) __VA_ARGS__)
#define NOLU_INFO(target_, message_, ...) NOLU_LOG(::nolu::log::Level::Info, target_, message_ __VA_OPT__(,) __VA_ARGS__)
#define NOLU_WARN(target_, message_, ...) NOLU_LOG(::nolu::log::Level::Warn, target_, message_ __VA_OPT__(,) __VA_ARGS__)
#define NOLU_ERROR(target_, message_, ...) NOLU_LOG(::nolu::log::Level::Error, target_, message_ __VA_OPT__(,) __VA_ARGS__)
