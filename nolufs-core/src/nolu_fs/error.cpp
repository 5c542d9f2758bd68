/*
 * Turns the facade's errors into codes and into messages fit to show a user. code() and
 * to_string() each visit the variant held in value_, so a new case needs an overload in both.
 * Every path that goes into a message passes through quote_path(), which keeps odd bytes readable.
 * Inode-layer errors take a second route: to_string_at() hands them to layer_message_at(), which
 * puts the caller's own paths where the layer would name inodes. Nothing here keeps state between
 * calls.
 */
#include "nolu_fs/error.hpp"

#include "nolu/platform/variant_error_impl.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "nolu_fs/normalize.hpp"
#include "nolu_fs/utf8.hpp"

namespace nolu::core {

namespace {

// Characters a reader cannot see: controls, and the invisible formatting
// and separator characters a name could hide behind.
bool vfs_unprintable(char32_t cp) noexcept {
  // The second range takes in DEL and the C1 controls, which decode as valid UTF-8 and so are not
  // caught as bad bytes.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  // Direction overrides such as U+202E matter most here: printed raw, one could make the rest of
  // the message display in another order.
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out;
  // Room for the path and its two quotes; each escape makes the text longer, and the string then
  // grows by itself.
  out.reserve(path.size() + 2);
  out += '"';
  while (!path.empty()) {
    const vfs_utf8::Sequence seq = vfs_utf8::next(path);
    const std::size_t len = seq.len;
    const char32_t cp = seq.cp;
    // Only one byte is dropped before decoding starts again, so a bad byte never swallows the good
    // character after it: 'a', 0xFF, 'b' prints as a\xFFb.
    if (!seq.valid) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(path[0]));
      path.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      // Escaping the backslash itself keeps the output unambiguous: a name holding a real newline
      // prints \n, one holding a backslash and an 'n' prints \\n.
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (vfs_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          // Copies the original bytes, so a character of several bytes stays whole.
          out.append(path.substr(0, len));
        }
    }
    path.remove_prefix(len);
  }
  out += '"';
  return out;
}

VfsError::Code VfsError::code() const noexcept {
  // One overload per variant: a variant without one does not compile.
  struct Visitor {
    Code operator()(const InvalidPath&) const { return Code::InvalidPath; }
    Code operator()(const NonUtf8&) const { return Code::NonUtf8; }
    Code operator()(const NotFound&) const { return Code::NotFound; }
    Code operator()(const AlreadyExists&) const { return Code::AlreadyExists; }
    Code operator()(const IsDirectory&) const { return Code::IsDirectory; }
    Code operator()(const NotDirectory&) const { return Code::NotDirectory; }
    Code operator()(const SymlinkLoop&) const { return Code::SymlinkLoop; }
    Code operator()(const InvalidArgument&) const { return Code::InvalidArgument; }
    Code operator()(const NameTooLong&) const { return Code::NameTooLong; }
    Code operator()(const Unpublished&) const { return Code::Unpublished; }
    Code operator()(const Unsupported&) const { return Code::Unsupported; }
    // All layer errors share this one code; a caller that must tell them apart goes on to
    // layer_error().
    Code operator()(const Ll&) const { return Code::Ll; }
    Code operator()(const Fault&) const { return Code::Fault; }
  };
  return std::visit(Visitor{}, value_);
}

std::string VfsError::to_string() const {
  struct Visitor {
    std::string operator()(const InvalidPath& e) const {
      return fmt::format("invalid path {}: {}", quote_path(e.path), e.reason);
    }
    std::string operator()(const NonUtf8& e) const {
      return fmt::format("path contains non-UTF-8: {}", quote_path(e.path));
    }
    std::string operator()(const NotFound& e) const { return fmt::format("path not found: {}", quote_path(e.path)); }
    std::string operator()(const AlreadyExists& e) const {
      return fmt::format("path already exists: {}", quote_path(e.path));
    }
    std::string operator()(const IsDirectory& e) const {
      return fmt::format("path is a directory: {}", quote_path(e.path));
    }
    std::string operator()(const NotDirectory& e) const {
      return fmt::format("path is not a directory: {}", quote_path(e.path));
    }
    std::string operator()(const SymlinkLoop& e) const {
      return fmt::format("symlink loop resolving {}", quote_path(e.path));
    }
    std::string operator()(const InvalidArgument& e) const { return fmt::format("invalid argument: {}", e.message); }
    std::string operator()(const NameTooLong& e) const { return fmt::format("name too long: {} > {}", e.len, e.max); }
    std::string operator()(const Unpublished& e) const {
      std::string paths;
      for (const std::string& path : e.paths) {
        // An empty `paths` marks the first entry reliably, because quote_path() returns at least
        // the two quotes even for an empty path. Two entries "/a" and "/b" give "/a", "/b" after
        // the count 2.
        if (!paths.empty()) paths += ", ";
        paths += quote_path(path);
      }
      return fmt::format("{} buffered change(s) not published within {} s: {} (last error: {})", e.paths.size(),
                         e.seconds, paths, e.last_error);
    }
    std::string operator()(const Unsupported& e) const { return fmt::format("'{}' is not supported", e.operation); }
    std::string operator()(const Ll& e) const { return e.to_string(); }
    std::string operator()(const Fault& e) const { return e.to_string(); }
  };
  return std::visit(Visitor{}, value_);
}

std::string VfsError::to_string_at(std::string_view path, std::string_view other) const {
  // The facade's own cases yield nullptr here and ignore both arguments, as they already hold what
  // they print.
  const LLError* layer = layer_error();
  return layer != nullptr ? layer_message_at(*layer, path, other) : to_string();
}

// mkdir_recursive_once() relies on this to treat a lost race as a name to look up instead of a
// failure; other errno values answer false.
bool is_name_taken(const LLError& error) noexcept {
  const auto* posix = error.get<LLError::Posix>();
  return posix != nullptr && posix->errno_value == EEXIST;
}

std::string layer_message_at(const LLError& error, std::string_view path, std::string_view other) {
  // The name the error is about, if it is about a name in a directory.
  std::string_view name;
  // The error holds one case, so at most one of these three matches; otherwise `name` stays empty.
  // It views text inside `error`, which must outlive it.
  if (const auto* e = error.get<LLError::PathNotFound>()) name = e->name;
  if (const auto* e = error.get<LLError::NotEmpty>()) name = e->name;
  if (const auto* e = error.get<LLError::NamespaceBusy>()) name = e->name;
  auto ends_in = [&](std::string_view p) {
    auto split = split_parent(p);
    return split && split->name == name;
  };
  // `path` wins when both end in the name. Moving /a/x to /b/y with "y" missing picks /b/y, hence
  // directory /b; moving /a/x to /b/x with "x" missing picks /a/x.
  const std::string_view about = !other.empty() && !ends_in(path) && ends_in(other) ? other : path;
  std::string_view directory = about;
  // A path that cannot be split, or whose parent part is empty, stands in for its own directory.
  if (auto split = split_parent(about); split && !split->parent.empty()) directory = split->parent;
  const std::string node = quote_path(path);
  const std::string parent = quote_path(directory);
  // An operation with a single path names that path here too.
  const std::string second = quote_path(other.empty() ? path : other);
  return error.to_string_naming(LLError::InodeNames{node, parent, second});
}

}  // namespace nolu::core

// Stands outside nolu::core because an explicit instantiation must be in a namespace enclosing its
// template, and it needs the member definitions from variant_error_impl.hpp.
template class nolu::platform::VariantError<nolu::core::VfsErrorCases::Value>;
