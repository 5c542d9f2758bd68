/*
 * Works on '/'-separated paths purely as text, without asking the filesystem, so symbolic links
 * play no part. normalize_path is the base: it yields an absolute path with single slashes and no
 * "." or "..", and resolve_path hands it the joined text. The basename, dirname and containment
 * helpers look only at slashes and so expect that normalized form.
 */
#include "nolu/shell/path.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace nolu::shell {

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view comp = path.substr(start, i - start);
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // With nothing left to pop, ".." stays at the root: "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (!is_valid_utf8(comp)) continue;
    kept.push_back(comp);
  }
  if (kept.empty()) return "/";
  // One slash per component: "/a/bc" needs 2 + 3 = 5 bytes. The buffer starts out full of slashes,
  // so the loop below copies in just the names.
  std::size_t size = 0;
  for (auto comp : kept) size += comp.size() + 1;
  std::string out(size, '/');
  std::size_t at = 0;
  for (auto comp : kept) {
    comp.copy(out.data() + at + 1, comp.size());
    at += comp.size() + 1;
  }
  return out;
}

std::string resolve_path(std::string_view cwd, std::string_view path) {
  // An empty path falls through and resolves to cwd itself.
  if (!path.empty() && path.front() == '/') return normalize_path(path);
  std::string joined;
  joined.reserve(cwd.size() + 1 + path.size());
  joined += cwd;
  joined += '/';
  joined += path;
  return normalize_path(joined);
}

std::string_view path_basename(std::string_view normalized) {
  auto slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

std::string_view path_dirname(std::string_view normalized) {
  auto slash = normalized.rfind('/');
  // A slash at index 0 is the root, so the parent of "/a" is "/" and not an empty view.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string path_join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool path_within(std::string_view outer, std::string_view inner) noexcept {
  if (outer == "/") return true;
  if (inner.size() < outer.size() || inner.substr(0, outer.size()) != outer) return false;
  // The slash test keeps "/ab" out of "/a" while "/a/b" passes.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII, the usual text, eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // `min` refuses overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace nolu::shell
