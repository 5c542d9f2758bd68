/*
 * Checks URL parsing, serialisation, editing and encoding by comparing exact strings and error
 * codes. Tables of inputs go through Url::parse, whose result holds either a URL or a UrlError and
 * so is tested before it is used. Later tests edit a parsed URL in place by pushing path segments
 * or appending query pairs, then compare its text. Where names are pushed, the text is parsed
 * again to show that the encoding survives a round trip.
 */
#include "nolu/platform/url.hpp"

#include <gtest/gtest.h>

namespace {

using nolu::platform::form_urlencode;
using nolu::platform::percent_encode_path_segment;
using nolu::platform::Url;
using nolu::platform::UrlError;

// One accepted input with its expected serialisation and origin. The origin "null" is how an
// opaque origin is written; a blob URL takes the origin of the URL inside it, so it can go either
// way.
struct ParseCase {
  const char* input;
  const char* href;
  const char* origin;
};

TEST(UrlParse, SerialisesAndDerivesOrigin) {
  // A scheme's default port is dropped, even when written 0080, but grpc has no known default and
  // keeps :80. In 0x7f.1 the last part fills the remaining three bytes, giving 127.0.0.1. Of two
  // equally long zero runs in an IPv6 address the first is shortened. In /a/./b/../c/%2e%2E/d the
  // encoded dots count as "..", so b and c both disappear and /a/d remains.
  const ParseCase cases[] = {
      {"https://api.example.com", "https://api.example.com/", "https://api.example.com"},
      {"HTTPS://API.Example.COM/v1/", "https://api.example.com/v1/", "https://api.example.com"},
      {"https://h:443/v1", "https://h/v1", "https://h"},
      {"https://h:8443/v1", "https://h:8443/v1", "https://h:8443"},
      {"http://h:80/", "http://h/", "http://h"},
      {"http://h:0080", "http://h/", "http://h"},
      {"http://h:8080/v1?x=1#frag", "http://h:8080/v1?x=1#frag", "http://h:8080"},
      {"ws://h:80/s", "ws://h/s", "ws://h"},
      {"wss://h:443", "wss://h/", "wss://h"},
      {"ftp://h:21/f", "ftp://h/f", "ftp://h"},
      {"ftp://h:2121/f", "ftp://h:2121/f", "ftp://h:2121"},
      {"https://user:pw@h/p", "https://user:pw@h/p", "https://h"},
      {"http://[::1]:3000/", "http://[::1]:3000/", "http://[::1]:3000"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/", "http://[::ffff:c0a8:1]"},
      {"http://192.168.0.1:9/", "http://192.168.0.1:9/", "http://192.168.0.1:9"},
      {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
      {"http://%41.com/", "http://a.com/", "http://a.com"},
      {"  https://h/a\tb\n  ", "https://h/ab", "https://h"},
      {"https:h/x", "https://h/x", "https://h"},
      {"https:\\\\h\\a\\b", "https://h/a/b", "https://h"},
      {"https://h/a/./b/../c/%2e%2E/d", "https://h/a/d", "https://h"},
      {"https://h/a/..", "https://h/", "https://h"},
      {"https://h/a b/\"q\"?c d#e f", "https://h/a%20b/%22q%22?c%20d#e%20f", "https://h"},
      {"https://h/?it's", "https://h/?it%27s", "https://h"},
      {"grpc://H:80/x", "grpc://H:80/x", "null"},
      {"foo://h", "foo://h", "null"},
      {"foo:///x", "foo:///x", "null"},
      {"foo:/.//p", "foo:/.//p", "null"},
      {"foo:/a/b", "foo:/a/b", "null"},
      {"localhost:8080", "localhost:8080", "null"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "null"},
      {"file:///tmp/x", "file:///tmp/x", "null"},
      {"file://localhost/tmp", "file:///tmp", "null"},
      {"blob:https://h:8443/uuid", "blob:https://h:8443/uuid", "https://h:8443"},
      {"blob:foo://h/uuid", "blob:foo://h/uuid", "null"},
  };
  for (const auto& c : cases) {
    // The trace adds the input to a failure message, which would otherwise not say which row of
    // the table broke.
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << nolu::platform::url_error_message(url.error());
    EXPECT_EQ(url->to_string(), c.href);
    EXPECT_EQ(url->origin().ascii_serialization(), c.origin);
    // The serialisation is a fixed point of parsing.
    auto again = Url::parse(url->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_string(), c.href);
  }
}

TEST(UrlParse, Components) {
  auto url = Url::parse("https://u:p@Example.org:8443/v1/a%2Fb?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.org");
  EXPECT_EQ(url->host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/v1/a%2Fb");
  // Segments split at literal slashes only and stay encoded, so a%2Fb is one segment and is not
  // confused with a/b.
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"v1", "a%2Fb"}));
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_FALSE(url->cannot_be_a_base());

  auto dflt = Url::parse("https://h/");
  ASSERT_TRUE(dflt.has_value());
  // port() is empty when the URL uses its scheme's default; callers that need a number to connect
  // to use port_or_known_default().
  EXPECT_EQ(dflt->port(), std::nullopt);
  EXPECT_EQ(dflt->port_or_known_default(), 443);

  // With no scheme in front, "localhost" is itself read as the scheme and "8080" as an opaque
  // path. The parse succeeds, so a caller expecting a host has to check for one.
  auto opaque = Url::parse("localhost:8080");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->cannot_be_a_base());
  EXPECT_EQ(opaque->host(), std::nullopt);
  EXPECT_EQ(opaque->path(), "8080");
  EXPECT_TRUE(opaque->origin().is_opaque());
}

TEST(UrlParse, Failures) {
  const std::pair<const char*, UrlError> cases[] = {
      {"", UrlError::RelativeUrlWithoutBase},
      {"localhost//", UrlError::RelativeUrlWithoutBase},
      {"/v1/repos", UrlError::RelativeUrlWithoutBase},
      {"1http://h/", UrlError::RelativeUrlWithoutBase},
      {"api.example.com", UrlError::RelativeUrlWithoutBase},
      {"http://", UrlError::EmptyHost},
      {"https:///", UrlError::EmptyHost},
      {"http://user@/x", UrlError::EmptyHost},
      {"http://:80/", UrlError::EmptyHost},
      {"foo://user@/", UrlError::EmptyHost},
      {"foo://:1/", UrlError::EmptyHost},
      {"http://h:65536/", UrlError::InvalidPort},
      {"http://h:99999999999999999999/", UrlError::InvalidPort},
      {"http://h:8o/", UrlError::InvalidPort},
      {"http://h:-1/", UrlError::InvalidPort},
      {"http://[::1/", UrlError::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::InvalidIpv6Address},
      {"http://[1::2::3]/", UrlError::InvalidIpv6Address},
      {"http://[::1.2.3]/", UrlError::InvalidIpv6Address},
      {"http://[::1.2.3.256]/", UrlError::InvalidIpv6Address},
      {"http://[g::]/", UrlError::InvalidIpv6Address},
      {"http://1.2.3.4.5/", UrlError::InvalidIpv4Address},
      {"http://256.0.0.1/", UrlError::InvalidIpv4Address},
      {"http://a.b.0x/", UrlError::InvalidIpv4Address},
      {"http://h%20x/", UrlError::InvalidDomainCharacter},
      {"http://a<b/", UrlError::InvalidDomainCharacter},
      {"http://%2F/", UrlError::InvalidDomainCharacter},
      {"foo://a b/", UrlError::InvalidDomainCharacter},
      {"http://b\xC3\xBC" "cher.de/", UrlError::IdnaError},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    // The streamed text is evaluated only when the assertion fails, that is, when a URL exists to
    // print.
    ASSERT_FALSE(url.has_value()) << url->to_string();
    EXPECT_EQ(url.error(), error) << nolu::platform::url_error_name(url.error());
  }
}

TEST(UrlParse, ErrorTexts) {
  EXPECT_EQ(fmt::format("{}", UrlError::RelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(fmt::format("{}", UrlError::InvalidPort), "invalid port number");
  EXPECT_EQ(fmt::format("{}", UrlError::EmptyHost), "empty host");
  EXPECT_EQ(fmt::format("{}", UrlError::InvalidIpv6Address), "invalid IPv6 address");
}

TEST(UrlPathSegments, PushKeepsEachNameInOneSegment) {
  auto url = Url::parse("https://api.example.com/v1");
  ASSERT_TRUE(url.has_value());
  // These names hold characters that would end or split a segment or start an escape: slash,
  // backslash, question mark, hash and percent. Three dots are an ordinary name, unlike one or
  // two.
  for (const char* name : {"my org/x", "100%", "a\\b?c#d", "..."}) {
    ASSERT_TRUE(url->push_path_segment(name).has_value()) << name;
  }
  EXPECT_EQ(url->to_string(), "https://api.example.com/v1/my%20org%2Fx/100%25/a%5Cb%3Fc%23d/...");
  // Each name reads back as exactly one segment.
  auto again = Url::parse(url->to_string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path_segments(),
            (std::vector<std::string>{"v1", "my%20org%2Fx", "100%25", "a%5Cb%3Fc%23d", "..."}));

  auto trailing = Url::parse("https://h/v1/");
  ASSERT_TRUE(trailing.has_value());
  // The path /v1/ ends in an empty segment; removing it first lets "acme" take its place without a
  // doubled slash.
  trailing->pop_path_if_empty();
  ASSERT_TRUE(trailing->push_path_segment("acme").has_value());
  EXPECT_EQ(trailing->to_string(), "https://h/v1/acme");
}

TEST(UrlPathSegments, RefusesWhatCannotStayOneSegment) {
  auto url = Url::parse("https://h/v1");
  ASSERT_TRUE(url.has_value());
  // Encoding the dots would not help, since %2e%2E is also resolved as ".." when the text is
  // parsed again. The push is refused and the URL stays as it was.
  EXPECT_EQ(url->push_path_segment(".."), nolu::unexpected(Url::PushError::DotSegment));
  EXPECT_EQ(url->push_path_segment("."), nolu::unexpected(Url::PushError::DotSegment));
  EXPECT_EQ(url->to_string(), "https://h/v1");

  auto opaque = Url::parse("mailto:x");
  ASSERT_TRUE(opaque.has_value());
  // The path of a mailto URL is opaque text, not a list of segments, so there is nothing to append
  // to.
  EXPECT_EQ(opaque->push_path_segment("a"), nolu::unexpected(Url::PushError::CannotBeABase));
  EXPECT_EQ(opaque->to_string(), "mailto:x");
}

TEST(UrlQuery, AppendsFormEncodedPairsInOrder) {
  auto url = Url::parse("https://h/v1/acme/repos");
  ASSERT_TRUE(url.has_value());
  // Form encoding turns the space into a plus and escapes & and =, which would otherwise split the
  // pair. The é becomes its two UTF-8 bytes, %C3%A9. The second pair is joined with &.
  url->append_query_pair("cursor", "a b&c=d/é");
  url->append_query_pair("limit", "100");
  EXPECT_EQ(url->to_string(), "https://h/v1/acme/repos?cursor=a+b%26c%3Dd%2F%C3%A9&limit=100");
  // Clearing removes the question mark along with the pairs.
  url->clear_query();
  EXPECT_EQ(url->to_string(), "https://h/v1/acme/repos");
}

TEST(UrlEncoding, Helpers) {
  EXPECT_EQ(percent_encode_path_segment("a b/c%d"), "a%20b%2Fc%25d");
  // The second argument decides whether a backslash is escaped. That matters for schemes such as
  // https, where the parser reads a backslash as a slash.
  EXPECT_EQ(percent_encode_path_segment("a\\b", true), "a%5Cb");
  EXPECT_EQ(percent_encode_path_segment("a\\b", false), "a\\b");
  // Form encoding differs from path encoding: a space becomes a plus instead of %20, and the tilde
  // is escaped.
  EXPECT_EQ(form_urlencode("*-._ ~!"), "*-._+%7E%21");
  // Decoding passes malformed escapes through unchanged: zz is not hexadecimal and %4 lacks its
  // second digit.
  EXPECT_EQ(nolu::platform::percent_decode("a%2Fb%zz%4"), "a/b%zz%4");
}

}  // namespace
