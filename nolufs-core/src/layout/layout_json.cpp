// The layout document reader: nlohmann's SAX parser drives a small
// schema-aware state machine, so that unknown, repeated and missing keys are
// reported with the place they were found, and nothing but the layout
// structure is ever built.
#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "layout/layout.hpp"

namespace nolu::core {

namespace {

// Nesting deeper than this is refused. The layout structure is recursive
// (mounts hold "subPaths" that hold mounts) and so are the walks over it;
// a bound keeps a hostile document from exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

constexpr std::array<std::string_view, 7> kFields = {"kind", "name", "mode", "bookmark", "changeId", "alias",
                                                    "subPaths"};
enum Field : std::size_t { kKind, kName, kMode, kBookmark, kChangeId, kAlias, kSubPaths, kNone };

constexpr std::string_view kUntagged = "data did not match any variant of untagged enum MountEntry";

// An input iterator over the text that publishes how far the parser has
// read, so errors raised from SAX callbacks can say where they happened.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *cursor_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

class LayoutSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  LayoutSax(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  LayoutSpec take_result() && { return std::move(result_); }
  [[nodiscard]] const std::optional<LayoutReadError>& error() const noexcept { return error_; }

  bool null() override { return scalar("null", true); }
  bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v), false); }
  bool number_integer(number_integer_t v) override { return scalar(fmt::format("integer `{}`", v), false); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(fmt::format("integer `{}`", v), false); }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", v), false);
  }
  bool binary(binary_t&) override { return fail("invalid type: byte array"); }

  bool string(string_t& v) override {
    if (frames_.empty()) return fail(invalid_type(quoted(v), kTopExpected));
    Frame& top = frames_.back();
    if (top.kind != FrameKind::Spec) return fail(std::string(kUntagged));
    switch (top.field) {
      case kKind:
        if (v != "repo") return fail(fmt::format("unknown variant `{}`, expected `repo`", v));
        top.spec.kind = MountKind::Repo;
        break;
      case kName:
        top.spec.name = std::move(v);
        break;
      case kMode:
        if (v == "ro") {
          top.spec.mode = MountMode::ReadOnly;
        } else if (v == "rw") {
          top.spec.mode = MountMode::ReadWrite;
        } else {
          return fail(fmt::format("unknown variant `{}`, expected `ro` or `rw`", v));
        }
        break;
      case kBookmark:
        top.spec.bookmark = std::move(v);
        break;
      case kChangeId:
        top.spec.change_id = std::move(v);
        break;
      case kAlias:
        top.spec.alias = std::move(v);
        break;
      default:
        return fail(invalid_type(quoted(v), kSubPathsExpected));
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    if (frames_.empty()) {
      if (started_) return fail("trailing data");
      started_ = true;
      frames_.push_back(Frame::path_map(&result_.entries));
      return true;
    }
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::PathMap:
      case FrameKind::EntryArray:
        frames_.push_back(Frame::spec_frame());
        return true;
      case FrameKind::Spec:
        if (top.field != kSubPaths) return fail(invalid_type("map", field_expected(top.field)));
        frames_.push_back(Frame::path_map(&top.spec.sub_paths));
        return true;
    }
    return true;
  }

  bool key(string_t& k) override {
    Frame& top = frames_.back();
    if (top.kind == FrameKind::PathMap) {
      // Each path names one mount point; a repeated path would silently
      // drop the earlier mount, so it is refused.
      if (top.paths->contains(k)) return fail(fmt::format("duplicate layout path `{}`", k));
      top.pending_key = std::move(k);
      return true;
    }
    std::size_t field = kNone;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == k) field = i;
    }
    if (field == kNone) {
      return fail(fmt::format(
          "unknown field `{}`, expected one of `kind`, `name`, `mode`, `bookmark`, `changeId`, `alias`, `subPaths`", k));
    }
    if (top.seen[field]) return fail(fmt::format("duplicate field `{}`", k));
    top.seen[field] = true;
    top.field = static_cast<Field>(field);
    return true;
  }

  bool end_object() override {
    --depth_;
    Frame& top = frames_.back();
    if (top.kind == FrameKind::PathMap) {
      frames_.pop_back();
      if (!frames_.empty()) frames_.back().field = kNone;  // back in the mount object holding "subPaths"
      return true;
    }
    for (std::size_t f : {kKind, kName, kMode}) {
      if (!top.seen[f]) return fail(fmt::format("missing field `{}`", kFields[f]));
    }
    MountSpec spec = std::move(top.spec);
    frames_.pop_back();
    Frame& parent = frames_.back();
    if (parent.kind == FrameKind::EntryArray) {
      parent.list.push_back(std::move(spec));
    } else {
      parent.paths->emplace(std::move(parent.pending_key), MountEntry{std::move(spec)});
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    if (frames_.empty()) return fail(invalid_type("sequence", kTopExpected));
    Frame& top = frames_.back();
    switch (top.kind) {
      case FrameKind::PathMap:
        frames_.push_back(Frame::entry_array());
        return true;
      case FrameKind::EntryArray:
        return fail(std::string(kUntagged));
      case FrameKind::Spec:
        return fail(invalid_type("sequence", field_expected(top.field)));
    }
    return true;
  }

  bool end_array() override {
    --depth_;
    std::vector<MountSpec> list = std::move(frames_.back().list);
    frames_.pop_back();
    Frame& parent = frames_.back();
    parent.paths->emplace(std::move(parent.pending_key), MountEntry{std::move(list)});
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann's own description, without its internal error-id tag. Its
    // syntax errors already name the line and column; its other errors (a
    // number too large for a double) do not, so the place is added.
    std::string message = ex.what();
    if (!message.empty() && message.front() == '[') {
      if (const auto close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
    }
    const bool names_place = dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr;
    if (!error_) error_ = with_position(std::move(message), position, !names_place);
    return false;
  }

 private:
  enum class FrameKind { PathMap, EntryArray, Spec };

  struct Frame {
    FrameKind kind;
    LayoutPaths* paths = nullptr;  // PathMap: where entries go
    std::string pending_key;       // PathMap: the key whose value is being read
    std::vector<MountSpec> list;   // EntryArray
    MountSpec spec;                // Spec
    std::array<bool, kFields.size()> seen{};
    Field field = kNone;  // Spec: the key whose value is being read

    explicit Frame(FrameKind k) : kind(k) {}

    static Frame path_map(LayoutPaths* paths) {
      Frame f(FrameKind::PathMap);
      f.paths = paths;
      return f;
    }
    static Frame entry_array() { return Frame(FrameKind::EntryArray); }
    static Frame spec_frame() { return Frame(FrameKind::Spec); }
  };

  static constexpr std::string_view kTopExpected = "a layout object mapping absolute paths to mounts";
  static constexpr std::string_view kSubPathsExpected = "a map of relative paths to mounts";

  static std::string_view field_expected(Field field) {
    switch (field) {
      case kKind: return "`repo`";
      case kMode: return "`ro` or `rw`";
      case kSubPaths: return kSubPathsExpected;
      default: return "a string";
    }
  }

  static std::string quoted(std::string_view v) { return fmt::format("string \"{}\"", v); }

  static std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
  }

  // A null, boolean or number value.
  bool scalar(const std::string& found, bool is_null) {
    if (frames_.empty()) return fail(invalid_type(found, kTopExpected));
    Frame& top = frames_.back();
    if (top.kind != FrameKind::Spec) return fail(std::string(kUntagged));
    const bool optional = top.field == kBookmark || top.field == kChangeId || top.field == kAlias ||
                          top.field == kSubPaths;
    if (is_null && optional) return true;  // null means absent
    return fail(invalid_type(found, field_expected(top.field)));
  }

  bool enter() {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }

  LayoutReadError with_position(std::string message, std::size_t position, bool append) const {
    // The parser counts the end of input as one more character read.
    const std::size_t clamped = std::min(position, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < clamped; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = position - line_start;
    if (append) message += fmt::format(" at line {} column {}", line, column);
    return LayoutReadError{std::move(message), line, column};
  }

  bool fail(std::string message) {
    const auto position = static_cast<std::size_t>(*cursor_ - text_.data());
    if (!error_) error_ = with_position(std::move(message), position, true);
    return false;
  }

  std::string_view text_;
  const char** cursor_;
  LayoutSpec result_;
  // A deque keeps references to frames stable while deeper frames are
  // pushed (a PathMap frame points into the Spec frame below it).
  std::deque<Frame> frames_;
  std::size_t depth_ = 0;
  bool started_ = false;
  std::optional<LayoutReadError> error_;
};

}  // namespace

Result<LayoutSpec, LayoutReadError> parse_layout_json(std::string_view text) {
  const char* cursor = text.data();
  LayoutSax sax(text, &cursor);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &cursor),
                                   TrackingIterator(text.data() + text.size(), &cursor), &sax);
  } catch (const nlohmann::json::exception& e) {
    return make_unexpected(LayoutReadError{e.what(), 0, 0});
  }
  if (!ok) {
    if (sax.error()) return make_unexpected(*sax.error());
    return make_unexpected(LayoutReadError{"invalid layout document", 0, 0});
  }
  return std::move(sax).take_result();
}

}  // namespace nolu::core
