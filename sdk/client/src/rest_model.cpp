/*
 * Turns JSON response bodies into typed repository, page and error records, and checks request
 * parameters before they are used. A body goes through two stages: a SAX pass builds a tree of
 * nodes with end offsets, then a decoder walks that tree and copies values into the records while
 * keeping a path for error messages. Both stages report failures as Decode errors naming a path,
 * and the record decoders share one member-walking routine. Date-times are parsed to UTC instants
 * at nanosecond resolution and formatted back with a Z suffix. Service errors are written back out
 * as compact JSON, with a debug form as the fallback.
 */
#include "nolu/sdk/rest_model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nolu::sdk {

namespace {

// ---------------------------------------------------------------------------
// JSON reading. nlohmann's SAX parser does the lexing and syntax checks; the
// handler builds a small tree that keeps, for every value, the offset where
// it ends (so errors can say where), and keeps object members in document
// order with duplicates (records must reject a repeated key).

struct Node {
  // The parser delivers negative integers as Int and non-negative ones as Uint, so both kinds mean
  // a whole number. An integer too large for 64 bits arrives as Float.
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;        // array items, or object member values
  std::vector<std::string> keys;  // object member keys, parallel to items
  std::size_t end = 0;  // offset of the value's last byte
};

// A path step: an object key or an array index.
using Step = std::variant<std::string, std::size_t>;

// Keys are joined with dots and indexes are appended in brackets without one: the steps "repos",
// 2, "tags" give repos[2].tags. The empty path, meaning the root value, becomes a single dot. Keys
// are copied as they are, so a dot inside a key is not told apart from a separator.
std::string path_string(const std::vector<Step>& path) {
  if (path.empty()) return ".";
  std::string out;
  for (const auto& step : path) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(step));
    }
  }
  return out;
}

// "line L column C" of the byte at `offset` (both 1-based).
std::string position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.empty() ? 0 : text.size() - 1);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start + 1);
}

// Renders the path to text at once, so the caller's path may change or unwind afterwards without
// affecting the error.
RestError decode_error(const std::vector<Step>& path, std::string what) {
  return RestError::client(RestClientFailure::Kind::Decode,
                           fmt::format("JSON deserialization error at path '{}': {}", path_string(path), what));
}

// Iterator over the body that records the offset of the last byte read, so
// SAX callbacks know where the parser is.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Forward iterators must be default constructible. Such an instance has null pointers and must
  // not be dereferenced, because reading also writes through last_.
  TrackingIterator() = default;
  // The offset is kept behind a pointer because the parser works on copies of the iterator: each
  // copy writes to the same counter, which must outlive them all.
  TrackingIterator(const char* base, const char* p, std::size_t* last) : base_(base), p_(p), last_(last) {}
  reference operator*() const {
    *last_ = static_cast<std::size_t>(p_ - base_);
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++p_;
    return copy;
  }
  // Compares positions only, which is enough to detect the end; C++20 derives the != operator from
  // this one.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* last_ = nullptr;
};

// Limits how many containers may be open at once, which also bounds the recursion of the functions
// that walk the finished tree.
constexpr std::size_t kMaxDepth = 128;

// Receives the parser's callbacks in document order and assembles the tree under root_. stack_ and
// path_ grow and shrink together, one entry per open container, and path_.back() is the member or
// item last started in the innermost one. A callback that returns false makes the parser stop.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const std::size_t* last) : last_(last) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.i = v;
    return scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.kind = Node::Kind::Uint;
    n.u = v;
    return scalar(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.kind = Node::Kind::Float;
    n.d = v;
    return scalar(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return scalar(std::move(n));
  }
  // The interface demands this override, although parsing JSON text does not produce binary
  // values.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  bool key(string_t& k) override {
    Node* top = stack_.back();
    top->keys.push_back(std::move(k));
    // Adds a null placeholder for the coming value, so keys and items keep equal lengths and
    // slot() can hand out the last item. The path takes its copy from the stored key because k has
    // already been moved from.
    top->items.emplace_back();
    path_.back() = top->keys.back();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // what(): "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
    std::string_view what = ex.what();
    if (auto close_bracket = what.find("] "); what.rfind("[json.exception", 0) == 0 &&
                                              close_bracket != std::string_view::npos) {
      what.remove_prefix(close_bracket + 2);
    }
    return fail(std::string(what));
  }

  // Moves the tree out, so it may be called once, and only after a successful parse, when no
  // container is open and stack_ holds no pointers into the root.
  [[nodiscard]] Node take_root() { return std::move(root_); }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
  // The path where the parser stood when it failed.
  [[nodiscard]] std::vector<Step> error_path() const {
    // Works on a copy, so asking for the path leaves the builder's state alone. Popping is valid
    // because a non-empty stack_ means path_ has a matching last step.
    std::vector<Step> out = path_;
    // An innermost container that has no member or item yet adds no step.
    if (!stack_.empty() && stack_.back()->items.empty()) out.pop_back();
    return out;
  }

 private:
  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // The slot the next value goes into (root, next array item, or the value
  // of the member whose key was just read).
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      // The index is taken before the new item is appended: with two items present, the step
      // becomes 2 and the third item is created.
      path_.back() = top->items.size();
      top->items.emplace_back();
      return &top->items.back();
    }
    // In an object the slot already exists, since key() runs before the value's callback and
    // creates it.
    return &top->items.back();
  }

  // Replaces the slot's whole node, so the end offset has to be set on n before the move.
  bool scalar(Node n) {
    n.end = *last_;
    *slot() = std::move(n);
    return true;
  }

  bool open(Node::Kind kind) {
    // Checked before slot() is called, so a refused container leaves no empty item behind. With
    // 128 containers open, the 129th is rejected.
    if (stack_.size() >= kMaxDepth) {
      return fail(fmt::format("recursion limit exceeded at {}", position_text()));
    }
    // slot() must run before the new step is pushed, because it writes this container's index into
    // the parent's step, which is still path_.back(). The node is filled in place, not moved in
    // later, since stack_ keeps its address while children are added.
    Node* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    path_.emplace_back(kind == Node::Kind::Array ? Step{std::size_t{0}} : Step{std::string()});
    return true;
  }

  bool close() {
    // The last byte read here is the closing bracket or brace, so errors about a whole container
    // point at its end.
    stack_.back()->end = *last_;
    stack_.pop_back();
    path_.pop_back();
    return true;
  }

  std::string position_text() const { return fmt::format("offset {}", *last_); }

  // Points to the same counter the iterators write, owned by read_json for the duration of the
  // parse.
  const std::size_t* last_;
  Node root_;
  // Open containers. Pointers stay valid: a container's children are only
  // appended to while it is the innermost open one, and a child vector is
  // never touched again once its container is closed.
  std::vector<Node*> stack_;
  std::vector<Step> path_;
  std::optional<std::string> error_;
};

// Parses the whole text into a tree, or returns a Decode error with the path reached. The builder
// and both iterators share the local offset counter, so none of them may leave this function; the
// returned tree owns its strings and does not refer to the text.
Result<Node, RestError> read_json(std::string_view text) {
  std::size_t last = 0;
  TreeBuilder builder(&last);
  TrackingIterator first(text.data(), text.data(), &last);
  TrackingIterator end(text.data(), text.data() + text.size(), &last);
  bool ok = false;
  try {
    // The parser's default strict mode applies, so anything but whitespace after the first
    // complete value is an error.
    ok = nlohmann::json::sax_parse(first, end, &builder);
  } catch (const std::exception& ex) {  // the parser's own failures, kept inside this function
    return make_unexpected(decode_error(builder.error_path(), ex.what()));
  }
  if (!ok) {
    std::string what = builder.error() ? *builder.error() : std::string("invalid JSON");
    // Depth failures are reported as an offset; give them line and column too.
    if (auto at = what.rfind(" at offset "); at != std::string::npos) {
      what = what.substr(0, at) + " at " + position(text, last);
    }
    return make_unexpected(decode_error(builder.error_path(), std::move(what)));
  }
  return builder.take_root();
}

// Names a value for "invalid type" messages. Scalars show their content, while containers give
// just their kind, which keeps messages short for large bodies.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.u);
    case Node::Kind::Float: return fmt::format("floating point `{}`", n.d);
    case Node::Kind::String: return fmt::format("string {}", debug_quote(n.s));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "?";
}

// Converts a subtree for fields whose shape is left open. The result is an ordinary json object,
// which sorts its keys, so document order is lost here; the recursion is bounded by the parser's
// depth limit.
nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.b;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Uint: return n.u;
    case Node::Kind::Float: return n.d;
    case Node::Kind::String: return n.s;
    case Node::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : n.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      auto out = nlohmann::json::object();
      for (std::size_t k = 0; k < n.keys.size(); ++k) out[n.keys[k]] = to_json(n.items[k]);  // a repeated key: the last wins
      return out;
    }
  }
  return nullptr;
}

// Typed decoding over the tree, tracking the JSON path.
class Decoder {
 public:
  // Keeps a view of the body only to turn offsets into lines and columns, so the body must outlive
  // the decoder.
  explicit Decoder(std::string_view text) : text_(text) {}

  RestError invalid_type(const Node& n, std::string_view expected) {
    return error_at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
  }
  // Combines the current path with the position where the node ends. It must be called while the
  // Scope objects for that node are still alive, otherwise the path would name a parent.
  RestError error_at(const Node& n, std::string what) {
    return decode_error(path_, fmt::format("{} at {}", what, position(text_, n.end)));
  }

  Result<std::string, RestError> text(const Node& n) {
    if (n.kind != Node::Kind::String) return make_unexpected(invalid_type(n, "a string"));
    return n.s;
  }
  // Null and an absent member end up the same: the record keeps an empty optional in both cases.
  Result<std::optional<std::string>, RestError> optional_text(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::optional<std::string>();
    return text(n);
  }
  Result<bool, RestError> boolean(const Node& n) {
    if (n.kind != Node::Kind::Bool) return make_unexpected(invalid_type(n, "a boolean"));
    return n.b;
  }
  // A wrong JSON type and a malformed string give different errors; the second one quotes the text
  // and adds the reason from parse_rfc3339.
  Result<UtcTime, RestError> date_time(const Node& n) {
    if (n.kind != Node::Kind::String) return make_unexpected(invalid_type(n, "an RFC 3339 date-time string"));
    auto t = parse_rfc3339(n.s);
    if (!t) return make_unexpected(error_at(n, fmt::format("invalid RFC 3339 date-time {}: {}", debug_quote(n.s), t.error())));
    return *t;
  }
  Result<std::map<std::string, std::string>, RestError> text_map(const Node& n) {
    if (n.kind != Node::Kind::Object) return make_unexpected(invalid_type(n, "a map"));
    std::map<std::string, std::string> out;
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      Scope scope(*this, n.keys[k]);
      // The scope adds the map key to the path, so a number under tags.env is reported at tags.env
      // and fails the whole map. A repeated key overwrites the earlier value instead of being
      // rejected as in record().
      out[n.keys[k]] = NOLU_TRY(text(n.items[k]));
    }
    return out;
  }
  // Accepts null or an object and nothing else. The contents are taken over without checks.
  Result<std::optional<nlohmann::json>, RestError> optional_object(const Node& n) {
    if (n.kind == Node::Kind::Null) return std::optional<nlohmann::json>();
    if (n.kind != Node::Kind::Object) return make_unexpected(invalid_type(n, "a map"));
    return std::optional<nlohmann::json>(to_json(n));
  }

  // Walks the members of a record, calling `field(index, value)` for each
  // known key (unknown keys are skipped). Rejects a repeated known key and,
  // at the end, a missing required one.
  template <std::size_t N, class Fn>
  Result<void, RestError> record(const Node& n, std::string_view record_name,
                                 const std::array<std::string_view, N>& fields,
                                 const std::array<bool, N>& required, Fn&& field) {
    // fields and required are parallel arrays, and the index passed to the callback is the
    // position in them. Adding or reordering a field means changing both arrays and the callback's
    // switch together.
    if (n.kind != Node::Kind::Object) {
      return make_unexpected(invalid_type(n, fmt::format("struct {}", record_name)));
    }
    std::array<bool, N> seen{};
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      const std::string& key = n.keys[m];
      const Node& value = n.items[m];
      auto it = std::find(fields.begin(), fields.end(), key);
      // Skipping happens before the duplicate test, so an unknown key may appear more than once,
      // and new members sent by the service do not break decoding.
      if (it == fields.end()) continue;
      auto index = static_cast<std::size_t>(it - fields.begin());
      // Pushed after the lookup and before the duplicate check, so that both a duplicate and a bad
      // value are reported under the field's own path.
      Scope scope(*this, key);
      if (seen[index]) return make_unexpected(error_at(value, fmt::format("duplicate field `{}`", key)));
      seen[index] = true;
      NOLU_TRY_VOID(field(index, value));
    }
    for (std::size_t k = 0; k < N; ++k) {
      // Required means present, not non-null: a null still counts as seen and is left to the
      // field's decoder to refuse. The error carries the record's path and its closing brace's
      // position, and the first missing field in array order is the one named.
      if (required[k] && !seen[k]) return make_unexpected(error_at(n, fmt::format("missing field `{}`", fields[k])));
    }
    return {};
  }

  // Pushes a path step for its lifetime.
  class Scope {
   public:
    // Holds a reference to the decoder and pops in the destructor, so early error returns also
    // restore the path. Copying is disabled because a copy would pop a second time.
    Scope(Decoder& d, Step step) : d_(d) { d_.path_.push_back(std::move(step)); }
    ~Scope() { d_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Decoder& d_;
  };

 private:
  std::string_view text_;
  std::vector<Step> path_;
};

// Decodes one repository, used both for a single-repository body and for each item of a page. The
// case numbers below are positions in kFields.
Result<Repo200ResponseRepo, RestError> decode_repo_node(Decoder& d, const Node& n) {
  static constexpr std::array<std::string_view, 8> kFields{"id", "org", "name", "default_bookmark",
                                                            "head_change_id", "upstream", "created_at", "tags"};
  static constexpr std::array<bool, 8> kRequired{true, true, true, true, true, false, true, true};
  Repo200ResponseRepo out;
  auto r = d.record(n, "Repo200ResponseRepo", kFields, kRequired,
                    [&](std::size_t field, const Node& v) -> Result<void, RestError> {
                      switch (field) {
                        case 0: out.id = NOLU_TRY(d.text(v)); break;
                        case 1: out.org = NOLU_TRY(d.text(v)); break;
                        case 2: out.name = NOLU_TRY(d.text(v)); break;
                        case 3: out.default_bookmark = NOLU_TRY(d.text(v)); break;
                        case 4: out.head_change_id = NOLU_TRY(d.text(v)); break;
                        case 5:
                          // This field is taken as raw JSON of whatever shape it has. Null is
                          // stored as absent, so callers need not tell an empty optional from a
                          // JSON null.
                          if (v.kind == Node::Kind::Null) {
                            out.upstream.reset();
                          } else {
                            out.upstream = to_json(v);
                          }
                          break;
                        case 6: out.created_at = NOLU_TRY(d.date_time(v)); break;
                        case 7: out.tags = NOLU_TRY(d.text_map(v)); break;
                        default: break;
                      }
                      return {};
                    });
  if (!r) return make_unexpected(std::move(r).error());
  return out;
}

// Decodes one page of a listing. The cursor may be missing or null whatever has_more says; no
// consistency between the two is checked here.
Result<Repo200Response, RestError> decode_page_node(Decoder& d, const Node& n) {
  static constexpr std::array<std::string_view, 3> kFields{"next_cursor", "has_more", "repos"};
  static constexpr std::array<bool, 3> kRequired{false, true, true};
  Repo200Response out;
  auto r = d.record(n, "Repo200Response", kFields, kRequired,
                    [&](std::size_t field, const Node& v) -> Result<void, RestError> {
                      switch (field) {
                        case 0: out.next_cursor = NOLU_TRY(d.optional_text(v)); break;
                        case 1: out.has_more = NOLU_TRY(d.boolean(v)); break;
                        case 2: {
                          if (v.kind != Node::Kind::Array) return make_unexpected(d.invalid_type(v, "a sequence"));
                          out.repos.clear();
                          out.repos.reserve(v.items.size());
                          for (std::size_t k = 0; k < v.items.size(); ++k) {
                            // Adds the index to the path, so a bad name in the second repository
                            // is reported at repos[1].name. One bad item fails the page; no
                            // partial list is returned.
                            Decoder::Scope scope(d, k);
                            out.repos.push_back(NOLU_TRY(decode_repo_node(d, v.items[k])));
                          }
                          break;
                        }
                        default: break;
                      }
                      return {};
                    });
  if (!r) return make_unexpected(std::move(r).error());
  return out;
}

// Only code and message must be there. When details is given it has to be an object or null, so a
// plain string in it makes the decoding fail.
Result<ErrorResponseItem, RestError> decode_error_item_node(Decoder& d, const Node& n) {
  static constexpr std::array<std::string_view, 4> kFields{"code", "message", "details", "trace_id"};
  static constexpr std::array<bool, 4> kRequired{true, true, false, false};
  ErrorResponseItem out;
  auto r = d.record(n, "ErrorResponseItem", kFields, kRequired,
                    [&](std::size_t field, const Node& v) -> Result<void, RestError> {
                      switch (field) {
                        case 0: out.code = NOLU_TRY(d.text(v)); break;
                        case 1: out.message = NOLU_TRY(d.text(v)); break;
                        case 2: out.details = NOLU_TRY(d.optional_object(v)); break;
                        case 3: out.trace_id = NOLU_TRY(d.optional_text(v)); break;
                        default: break;
                      }
                      return {};
                    });
  if (!r) return make_unexpected(std::move(r).error());
  return out;
}

Result<ErrorResponse, RestError> decode_error_node(Decoder& d, const Node& n) {
  static constexpr std::array<std::string_view, 1> kFields{"error"};
  static constexpr std::array<bool, 1> kRequired{true};
  ErrorResponse out;
  // With a single known field the index is always 0, so the callback ignores it. A body without
  // the "error" member fails here with a missing field error.
  auto r = d.record(n, "ErrorResponse", kFields, kRequired,
                    [&](std::size_t, const Node& v) -> Result<void, RestError> {
                      out.error = NOLU_TRY(decode_error_item_node(d, v));
                      return {};
                    });
  if (!r) return make_unexpected(std::move(r).error());
  return out;
}

// Runs both stages for one body. T has to be named by the caller because it cannot be deduced from
// fn. The decoders copy what they keep, so the result stays valid after the tree and the body are
// gone.
template <class T, class Fn>
Result<T, RestError> decode_body(std::string_view body, Fn&& fn) {
  auto root = read_json(body);
  if (!root) return make_unexpected(std::move(root).error());
  Decoder d(body);
  return fn(d, *root);
}

// ---------------------------------------------------------------------------
// RFC 3339

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counts years from March, so the leap day falls at the end of a year and January and February
  // belong to the year before. 1970-01-01 becomes year 1969, era 4, year-of-era 369 and
  // day-of-year 306; the sum 584388 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get a floor: year -1
  // falls in era -1 with year-of-era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly; callers check that first.
unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count, unsigned& out) {
  // On failure neither pos nor out is changed; they are written after all digits have passed. The
  // widths used are 2 and 4, so the value cannot overflow.
  if (pos + count > s.size()) return false;
  unsigned v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Consumes one character if it is among chars, so "Tt" accepts either case. pos stays put on
// failure.
bool expect(std::string_view s, std::size_t& pos, std::string_view chars) {
  if (pos >= s.size() || chars.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Writes `v` in decimal into a fixed-width field with leading zeros.
std::string two(unsigned v) { return fmt::format("{:02}", v); }

}  // namespace

// Reads left to right with one cursor, each helper advancing it on success. Date and time ranges
// are checked after the whole string has been read, so a malformed string is reported as such
// before an impossible date. An offset or Z is required.
Result<UtcTime, std::string> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, "-") || !digits(s, pos, 2, month) || !expect(s, pos, "-") ||
      !digits(s, pos, 2, day)) {
    return make_unexpected(std::string("malformed date"));
  }
  if (!expect(s, pos, "Tt")) return make_unexpected(std::string("expected 'T' between date and time"));
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ":") || !digits(s, pos, 2, minute) || !expect(s, pos, ":") ||
      !digits(s, pos, 2, second)) {
    return make_unexpected(std::string("malformed time"));
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are truncated, not
      // rounded.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return make_unexpected(std::string("empty fraction of a second"));
    // Scales short fractions up to nanoseconds: ".5" reads 5 with count 1, and eight
    // multiplications give 500000000. Nine or more digits skip the loop.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ":") || !digits(s, pos, 2, om)) {
      return make_unexpected(std::string("malformed offset"));
    }
    if (oh > 23 || om > 59) return make_unexpected(std::string("offset out of range"));
    // The cast comes before the sign is applied, because multiplying an unsigned value by -1 would
    // wrap. "-05:30" gives -330.
    offset_minutes = (negative ? -1 : 1) * static_cast<std::int64_t>(oh * 60 + om);
  } else {
    return make_unexpected(std::string("missing offset"));
  }
  if (pos != s.size()) return make_unexpected(std::string("trailing characters"));
  // The order of the tests matters: the month is known to be 1 to 12 by the time days_in_month
  // uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return make_unexpected(std::string("date out of range"));
  }
  // A leap second (":60") is the same instant as the next second's start.
  if (hour > 23 || minute > 59 || second > 60) return make_unexpected(std::string("time out of range"));

  const std::int64_t days = days_from_civil(year, month, day);
  // The offset is subtracted to reach UTC. 1970-01-02T01:00:00+02:00 gives 86400 + 3600 - 7200 =
  // 82800, which is 23:00 on the first.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // Keep within what a 64-bit nanosecond count holds.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return make_unexpected(std::string("date-time out of range"));
  return UtcTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

std::string format_rfc3339(UtcTime t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the time of day is non-negative before 1970 too. One second
  // before the epoch gives 1969-12-31 and 86399 seconds, printed as 23:59:59.
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const auto since_midnight = t - day_point;
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto ns = (since_midnight - h - m - s).count();
  std::string out = fmt::format("{:04}-{}-{}T{}:{}:{}", static_cast<int>(ymd.year()),
                                two(static_cast<unsigned>(ymd.month())), two(static_cast<unsigned>(ymd.day())),
                                two(static_cast<unsigned>(h.count())), two(static_cast<unsigned>(m.count())),
                                two(static_cast<unsigned>(s.count())));
  // The fraction is left out when zero and otherwise has nine digits, so half a second prints as
  // .500000000. The output is in UTC, so a parsed offset does not come back, though the instant is
  // the same.
  if (ns != 0) out += fmt::format(".{:09}", ns);
  out += 'Z';
  return out;
}

Result<Repo200ResponseRepo, RestError> decode_repo(std::string_view body) {
  return decode_body<Repo200ResponseRepo>(body, decode_repo_node);
}

Result<Repo200Response, RestError> decode_repo_page(std::string_view body) {
  return decode_body<Repo200Response>(body, decode_page_node);
}

Result<ErrorResponse, RestError> decode_error_response(std::string_view body) {
  return decode_body<ErrorResponse>(body, decode_error_node);
}

// Uses ordered_json to keep the members in the order they are added; plain json would sort them
// and put details before message. Absent optionals are written as explicit nulls, not left out.
std::optional<std::string> ErrorResponse::to_compact_json() const {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["code"] = error.code;
  item["message"] = error.message;
  item["details"] = error.details ? nlohmann::ordered_json(*error.details) : nlohmann::ordered_json(nullptr);
  item["trace_id"] = error.trace_id ? nlohmann::ordered_json(*error.trace_id) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["error"] = std::move(item);
  try {
    return doc.dump();
  } catch (const nlohmann::json::exception&) {  // invalid UTF-8 in a text: the caller falls back
    return std::nullopt;
  }
}

// Replaces invalid UTF-8 in details when dumping instead of throwing, which matters because this
// text is the fallback for when to_compact_json could not encode the response.
std::string ErrorResponse::debug_string() const {
  auto json_debug = [](const std::optional<nlohmann::json>& v) -> std::string {
    if (!v) return "None";
    return fmt::format("Some({})", v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  return fmt::format(
      "ErrorResponse {{ error: ErrorResponseItem {{ code: {}, message: {}, details: {}, trace_id: {} }} }}",
      debug_quote(error.code), debug_quote(error.message), json_debug(error.details),
      error.trace_id ? fmt::format("Some({})", debug_quote(*error.trace_id)) : std::string("None"));
}

RestError RestError::api_error(std::uint16_t status, const ErrorResponse& response) {
  auto body = response.to_compact_json();
  // The body is rebuilt from the decoded record, so members the decoder skipped do not appear in
  // it.
  return http(status, body ? std::move(*body) : response.debug_string());
}

namespace {

RestError validation_error(std::string cause) {
  return RestError::client(RestClientFailure::Kind::Validation, "parameter validation", std::move(cause));
}

std::string length_violation(std::string_view where, std::string_view value) {
  return fmt::format("{}: code \"length\", min = 1, value = {}", where, debug_quote(value));
}

}  // namespace

Result<void, RestError> GetRepoRequest::validate() const {
  // Problems are collected before returning, so one error lists them all, joined with "; ". The
  // test is for emptiness alone; a name made of spaces passes.
  std::vector<std::string> problems;
  if (org.empty()) problems.push_back(length_violation("path.org", org));
  if (repo.empty()) problems.push_back(length_violation("path.repo", repo));
  if (!problems.empty()) return make_unexpected(validation_error(fmt::format("{}", fmt::join(problems, "; "))));
  return {};
}

Result<void, RestError> ListReposRequest::validate() const {
  std::vector<std::string> problems;
  if (org.empty()) problems.push_back(length_violation("path.org", org));
  // An unset limit is accepted, and so are both bounds: 1 and 100 pass, 0 and 101 do not. The
  // cursor is not checked.
  if (query.limit && (*query.limit < 1 || *query.limit > 100)) {
    problems.push_back(fmt::format("query.limit: code \"range\", min = 1, max = 100, value = {}", *query.limit));
  }
  if (!problems.empty()) return make_unexpected(validation_error(fmt::format("{}", fmt::join(problems, "; "))));
  return {};
}

}  // namespace nolu::sdk
