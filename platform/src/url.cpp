#include "nolu/platform/url.hpp"

#include <array>
#include <cstddef>

namespace nolu::platform {

namespace {

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_hex(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) noexcept {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char to_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

// The percent-encode sets of the standard, each a superset of the previous
// one where the standard defines them that way.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, PathSegment, Userinfo };

bool in_c0_control_set(unsigned char b) noexcept { return b < 0x20 || b > 0x7E; }

bool in_set(EncodeSet set, unsigned char b) noexcept {
  if (in_c0_control_set(b)) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(EncodeSet::Query, b) || b == '\'';
    case EncodeSet::Path:
      return in_set(EncodeSet::Query, b) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::PathSegment:
      return in_set(EncodeSet::Path, b) || b == '/' || b == '%';
    case EncodeSet::Userinfo:
      return in_set(EncodeSet::Path, b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void append_encoded_byte(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHexUpper[b >> 4]);
  out.push_back(kHexUpper[b & 0x0F]);
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(set, b)) {
      append_encoded_byte(out, b);
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, set);
  return out;
}

bool is_forbidden_host_code_point(char c) noexcept {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b < 0x20 || c == '%' || b == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One number of an IPv4 address: decimal, 0x-hexadecimal or 0-octal.
// Saturates far above any valid value so huge inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of at least two zero pieces.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct ParsedHost {
  Url::HostKind kind;
  std::string text;
};

[[nodiscard]] Result<ParsedHost, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return make_unexpected(UrlError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return make_unexpected(UrlError::InvalidIpv6Address);
    return ParsedHost{Url::HostKind::Ipv6, serialize_ipv6(*v6)};
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return make_unexpected(UrlError::InvalidDomainCharacter);
    }
    return ParsedHost{input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque,
                      percent_encode(input, EncodeSet::C0Control)};
  }
  const std::string decoded = percent_decode(input);
  for (char c : decoded) {
    if (static_cast<unsigned char>(c) >= 0x80) return make_unexpected(UrlError::IdnaError);
  }
  std::string domain = lower(decoded);
  if (domain.empty()) return make_unexpected(UrlError::EmptyHost);
  for (char c : domain) {
    if (is_forbidden_domain_code_point(c)) return make_unexpected(UrlError::InvalidDomainCharacter);
  }
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return make_unexpected(UrlError::InvalidIpv4Address);
    return ParsedHost{Url::HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return ParsedHost{Url::HostKind::Domain, std::move(domain)};
}

bool is_single_dot(std::string_view s) noexcept { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) noexcept {
  if (s == "..") return true;
  const std::string l = lower(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string_view url_error_message(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
  }
  return "invalid URL";
}

std::string_view url_error_name(UrlError error) noexcept {
  switch (error) {
    case UrlError::EmptyHost: return "EmptyHost";
    case UrlError::IdnaError: return "IdnaError";
    case UrlError::InvalidPort: return "InvalidPort";
    case UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
  }
  return "Unknown";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

std::string percent_encode_path_segment(std::string_view segment, bool special_scheme) {
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(EncodeSet::PathSegment, b) || (special_scheme && c == '\\')) {
      append_encoded_byte(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_encoded_byte(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin o;
  o.opaque_ = false;
  o.scheme_ = std::move(scheme);
  o.host_ = std::move(host);
  o.port_ = port;
  return o;
}

std::string Origin::ascii_serialization() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += fmt::format(":{}", *port_);
  return out;
}

// The basic URL parser for absolute URLs, written as straight-line code over
// the cleaned input rather than the standard's state machine; the branches
// follow its states (scheme, special authority, authority, host, port,
// path, opaque path, query, fragment).
class UrlParser {
 public:
  [[nodiscard]] static Result<Url, UrlError> parse(std::string_view raw) {
    // Strip leading and trailing C0 controls and blanks; drop tabs and newlines.
    std::size_t b = 0;
    std::size_t e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    input.reserve(e - b);
    for (std::size_t i = b; i < e; ++i) {
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);
    }

    Url url;
    std::string_view rest = input;

    // Scheme.
    if (rest.empty() || !is_ascii_alpha(rest.front())) return make_unexpected(UrlError::RelativeUrlWithoutBase);
    std::size_t i = 1;
    while (i < rest.size() && (is_ascii_alnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    if (i >= rest.size() || rest[i] != ':') return make_unexpected(UrlError::RelativeUrlWithoutBase);
    url.scheme_ = lower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    const bool special = is_special_scheme(url.scheme_);

    // Split off fragment and query first: neither may hold the other's
    // delimiter in a way that matters for the parts before them.
    std::string_view before_fragment = rest;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
      url.fragment_ = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
      before_fragment = rest.substr(0, hash);
    }
    std::string_view head = before_fragment;
    std::optional<std::string_view> query;
    if (const auto q = before_fragment.find('?'); q != std::string_view::npos) {
      query = before_fragment.substr(q + 1);
      head = before_fragment.substr(0, q);
    }
    if (query) url.query_ = percent_encode(*query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    if (url.scheme_ == "file") {
      url.host_kind_ = Url::HostKind::Empty;
      if (head.size() >= 2 && is_slash(head[0]) && is_slash(head[1])) {
        head.remove_prefix(2);
        std::size_t end = 0;
        while (end < head.size() && !is_slash(head[end])) ++end;
        const std::string_view host_in = head.substr(0, end);
        head.remove_prefix(end);
        if (!host_in.empty()) {
          auto host = parse_host(host_in, true);
          if (!host) return make_unexpected(host.error());
          if (host->text != "localhost") {
            url.host_kind_ = host->kind;
            url.host_ = std::move(host->text);
          }
        }
      }
      parse_path(url, head, special);
      return url;
    }

    bool has_authority = false;
    if (special) {
      while (!head.empty() && is_slash(head.front())) head.remove_prefix(1);
      has_authority = true;
    } else if (head.size() >= 2 && head[0] == '/' && head[1] == '/') {
      head.remove_prefix(2);
      has_authority = true;
    }

    if (has_authority) {
      std::size_t end = 0;
      while (end < head.size() && !is_slash(head[end])) ++end;
      std::string_view authority = head.substr(0, end);
      head.remove_prefix(end);

      bool at_sign_seen = false;
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        at_sign_seen = true;
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = userinfo.find(':');
        url.username_ = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
          url.password_ = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
      }

      // Host and port: the port starts at the first ':' outside brackets.
      bool in_brackets = false;
      std::size_t colon = std::string_view::npos;
      for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) {
          colon = k;
          break;
        }
      }
      const std::string_view host_in = authority.substr(0, colon);
      if (host_in.empty() && (special || at_sign_seen || colon != std::string_view::npos)) {
        return make_unexpected(UrlError::EmptyHost);
      }
      auto host = parse_host(host_in, special);
      if (!host) return make_unexpected(host.error());
      url.host_kind_ = host->kind;
      url.host_ = std::move(host->text);

      if (colon != std::string_view::npos) {
        const std::string_view port_in = authority.substr(colon + 1);
        if (!port_in.empty()) {
          std::uint32_t port = 0;
          for (char c : port_in) {
            if (!is_ascii_digit(c)) return make_unexpected(UrlError::InvalidPort);
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return make_unexpected(UrlError::InvalidPort);
          }
          if (default_port(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
      }
      parse_path(url, head, special);
      return url;
    }

    if (!head.empty() && head.front() == '/') {
      parse_path(url, head, special);
      return url;
    }

    // Opaque path: the URL cannot be a base.
    url.opaque_path_ = percent_encode(head, EncodeSet::C0Control);
    return url;
  }

 private:
  // The path after the authority (or after the scheme for host-less URLs).
  // `head` is either empty or begins with a slash (or, for file URLs
  // without "//", with the first path character).
  static void parse_path(Url& url, std::string_view head, bool special) {
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (!head.empty() && is_slash(head.front())) {
      head.remove_prefix(1);
    } else if (head.empty() && !special) {
      return;  // non-special URL without a path: the path list stays empty
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < head.size() && !is_slash(head[end])) ++end;
      const std::string_view segment = head.substr(start, end - start);
      const bool last = end >= head.size();
      if (is_double_dot(segment)) {
        if (!url.segments_.empty()) url.segments_.pop_back();
        if (last) url.segments_.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) url.segments_.emplace_back();
      } else {
        url.segments_.push_back(percent_encode(segment, EncodeSet::Path));
      }
      if (last) return;
      start = end + 1;
    }
  }
};

Result<Url, UrlError> Url::parse(std::string_view input) { return UrlParser::parse(input); }

std::optional<std::string_view> Url::host() const noexcept {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& s : segments_) {
    out += '/';
    out += s;
  }
  return out;
}

std::string Url::to_string() const {
  std::string out = scheme_ + ":";
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_.front().empty()) {
    // A host-less path starting with "//" would read back as an authority.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    if (!opaque_path_) return Origin::opaque();
    auto inner = Url::parse(*opaque_path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    return Origin::tuple(scheme_, host_, port_);
  }
  return Origin::opaque();
}

Result<void, Url::PushError> Url::push_path_segment(std::string_view segment) {
  if (opaque_path_) return make_unexpected(PushError::CannotBeABase);
  if (segment == "." || segment == "..") return make_unexpected(PushError::DotSegment);
  segments_.push_back(percent_encode_path_segment(segment, is_special()));
  return {};
}

void Url::pop_path_if_empty() noexcept {
  if (!segments_.empty() && segments_.back().empty()) segments_.pop_back();
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
  if (!query_) query_.emplace();
  if (!query_->empty()) *query_ += '&';
  *query_ += form_urlencode(key);
  *query_ += '=';
  *query_ += form_urlencode(value);
}

}  // namespace nolu::platform
