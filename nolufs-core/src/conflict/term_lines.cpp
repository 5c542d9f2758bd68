#include "conflict/term_lines.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nolu::core::conflict {

namespace {

// Conflicted files come from repository contents: a per-process seed keeps
// crafted lines from piling into one chain of the table.
std::uint64_t process_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0;
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s)) {
      s = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return s;
  }();
  return seed;
}

constexpr std::uint32_t kEmpty = UINT32_MAX;

// Open addressing over line ids; a slot holds an id, its line's bytes are
// looked up through `lines`.
class LineTable {
 public:
  // Sized for every line distinct, at most about two thirds full.
  explicit LineTable(std::size_t lines) {
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, lines + lines / 2));
    slots_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    lines_.reserve(lines);
  }

  std::uint32_t intern(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t hash = XXH3_64bits_withSeed(data, size, seed_);
    // The table is indexed by the low bits; the high half tells most
    // different lines apart without touching their bytes.
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) {
        slot = Slot{tag, static_cast<std::uint32_t>(lines_.size())};
        lines_.push_back(Line{data, size});
        return slot.id;
      }
      if (slot.tag == tag) {
        const Line& line = lines_[slot.id];
        if (line.size == size && (size == 0 || std::memcmp(line.data, data, size) == 0)) return slot.id;
      }
    }
  }

  [[nodiscard]] std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(lines_.size()); }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t id;
  };
  struct Line {
    const std::uint8_t* data;
    std::size_t size;
  };
  std::vector<Slot> slots_;
  std::vector<Line> lines_;
  std::size_t mask_ = 0;
  std::uint64_t seed_ = process_seed();
};

void split(TermLines& term) {
  const std::uint8_t* const data = term.bytes.data();
  const std::size_t size = term.bytes.size();
  term.starts.push_back(0);
  std::size_t at = 0;
  while (at < size) {
    const void* nl = std::memchr(data + at, '\n', size - at);
    at = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data) + 1;
    term.starts.push_back(at);
  }
}

}  // namespace

InternedTerms intern_lines(std::span<const std::span<const std::uint8_t>> terms) {
  InternedTerms out;
  out.terms.resize(terms.size());
  std::size_t total = 0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    out.terms[t].bytes = terms[t];
    split(out.terms[t]);
    total += out.terms[t].line_count();
  }
  // Line numbers and ids are 32-bit; kEmpty and the diff's "unmatched"
  // stay free.
  if (total >= UINT32_MAX) return out;
  LineTable table(total);
  for (TermLines& term : out.terms) {
    term.ids.resize(term.line_count());
    for (std::size_t i = 0; i < term.line_count(); ++i) {
      term.ids[i] = table.intern(term.bytes.data() + term.starts[i], term.starts[i + 1] - term.starts[i]);
    }
  }
  out.numbered = true;
  out.id_bound = table.size();
  return out;
}

}  // namespace nolu::core::conflict
