// Building the organisation client: endpoints, user agent, authorization
// rules, header hooks and the plaintext-key warning.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/api_client.hpp"
#include "nolu/sdk/client.hpp"

namespace {

using nolu::platform::SecretString;
using nolu::sdk::BuildError;
using nolu::sdk::NoluClient;
using nolu::sdk::NoluClientBuilder;
namespace nlog = nolu::log;

TEST(NoluClientBuilder, EndpointsAndTransport) {
  struct Case {
    std::optional<std::string> base_url;
    std::optional<std::string> grpc_endpoint;
    std::string expected_base;
    std::string expected_endpoint;
    bool tls;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://api.nolu.dev/v1", "https://api.nolu.dev", true},
      {"http://localhost:8080/v1", std::nullopt, "http://localhost:8080/v1", "http://localhost:8080", false},
      {"https://api.example.com:443/v1", std::nullopt, "https://api.example.com:443/v1", "https://api.example.com",
       true},
      {"HTTPS://API.Example.com:8443/v1/", std::nullopt, "HTTPS://API.Example.com:8443/v1/",
       "https://api.example.com:8443", true},
      // An explicit endpoint is used unchanged, whatever the base URL says.
      {"https://api.example.com/v1", "http://127.0.0.1:9000", "https://api.example.com/v1", "http://127.0.0.1:9000",
       false},
      {"https://api.example.com/v1", "HTTPS://grpc.example.com", "https://api.example.com/v1",
       "HTTPS://grpc.example.com", true},
  };
  for (const auto& c : cases) {
    auto builder = NoluClient::builder();
    if (c.base_url) builder.with_base_url(*c.base_url);
    if (c.grpc_endpoint) builder.with_grpc_endpoint(*c.grpc_endpoint);
    // The builder is a named object here, so it is moved into build() and not touched again.
    auto client = std::move(builder).build();
    // The checks below dereference the client, so a failed build must end the test here. The
    // streamed text is evaluated only on failure, which is why error() may be called in it.
    ASSERT_TRUE(client) << client.error().debug_string();
    EXPECT_EQ(client->base_url(), c.expected_base);
    EXPECT_EQ(client->grpc_endpoint(), c.expected_endpoint);
    EXPECT_EQ(client->uses_tls(), c.tls) << c.expected_endpoint;
    // GetState() is called through this pointer next. It gets false because passing true would
    // itself ask the channel to start connecting.
    ASSERT_NE(client->channel(), nullptr);
    // Building opens no connection.
    EXPECT_EQ(client->channel()->GetState(false), GRPC_CHANNEL_IDLE);
    EXPECT_EQ(client->retry(), nolu::sdk::RetryConfig{});
  }
}

// Every row must fail in build(), and the kind tells which step refused the input.
TEST(NoluClientBuilder, Failures) {
  struct Case {
    std::string name;
    NoluClientBuilder builder;
    BuildError::Kind kind;
  };
  std::vector<Case> cases;
  // Without an explicit endpoint the builder has to derive one from the base URL, so the bad text
  // is reported as InvalidBaseUrl.
  cases.push_back({"bad base, derived endpoint", NoluClient::builder().with_base_url("not a url"),
                   BuildError::Kind::InvalidBaseUrl});
  // The same bad text, but nothing needs deriving from it, so it gets as far as the REST client
  // and is reported as RestClient.
  cases.push_back({"bad base, given endpoint",
                   NoluClient::builder().with_base_url("not a url").with_grpc_endpoint("http://localhost:1"),
                   BuildError::Kind::RestClient});
  cases.push_back({"line feed in key", NoluClient::builder().with_api_key(SecretString("ab\ncd")),
                   BuildError::Kind::InvalidHeaderValue});
  cases.push_back({"DEL in key", NoluClient::builder().with_api_key(SecretString("ab\x7f")),
                   BuildError::Kind::InvalidHeaderValue});
  // The user agent ends with the same kind as a bad key, so the kind alone does not say which
  // header value was refused.
  cases.push_back({"control in user agent", NoluClient::builder().with_user_agent("agent\r"),
                   BuildError::Kind::InvalidHeaderValue});
  // This text parses as a URI but has no host part, whereas "::" below does not parse at all. Both
  // end as InvalidEndpoint.
  cases.push_back({"endpoint without host", NoluClient::builder().with_grpc_endpoint("mailto:x"),
                   BuildError::Kind::InvalidEndpoint});
  cases.push_back({"endpoint not a URI", NoluClient::builder().with_grpc_endpoint("::"),
                   BuildError::Kind::InvalidEndpoint});
  // The reference is not const because build() consumes the builder stored in the row.
  for (auto& c : cases) {
    auto client = std::move(c.builder).build();
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().kind(), c.kind) << c.name << ": " << client.error().debug_string();
  }
  // The same combination as the second row above, so error() is read without a check. The debug
  // text carries the parser's reason inside the kind.
  auto rest = NoluClient::builder().with_base_url("nope").with_grpc_endpoint("http://localhost:1").build();
  EXPECT_EQ(rest.error().debug_string(), "RestClient(parsing base url: relative URL without a base)");
}

// The channel's target of an endpoint, or why it cannot have one: the
// rule the builder applies, which configuration checks use before it.
TEST(NoluClientBuilder, GrpcTargetsOfEndpoints) {
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"https://h", "h:443"}, {"http://H:8080/ignored", "h:8080"}, {"grpc://h:7", "h:7"}, {"http://[::1]:5", "[::1]:5"}};
  for (const auto& [endpoint, target] : targets) {
    auto got = nolu::sdk::grpc_target(endpoint);
    ASSERT_TRUE(got) << endpoint << ": " << got.error();
    EXPECT_EQ(*got, target);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"h:50051", "it names no host"},
      {"127.0.0.1:50051", "relative URL without a base"},
      {"grpc://h", "it names no port, and scheme grpc has none by default"},
  };
  for (const auto& [endpoint, why] : refused) {
    auto got = nolu::sdk::grpc_target(endpoint);
    ASSERT_FALSE(got) << endpoint;
    EXPECT_EQ(got.error(), why) << endpoint;
    // Only the endpoint is set, so it alone can make this build fail. This ties the builder to the
    // same refusals as grpc_target().
    EXPECT_EQ(NoluClient::builder().with_grpc_endpoint(endpoint).build().error().kind(),
              BuildError::Kind::InvalidEndpoint);
  }
}

// Building accepts a tab and bytes from 0x80 up, since HTTP header values may hold them. The gRPC
// value is stricter: Authorization.GrpcValueRules expects an empty one for such keys.
TEST(NoluClientBuilder, KeyWithTabOrHighBytesIsAccepted) {
  for (const char* key : {"ab\tcd", "k\xc3\xa9y"}) {
    auto client = NoluClient::builder().with_api_key(SecretString(key)).build();
    ASSERT_TRUE(client) << client.error().debug_string();
    EXPECT_EQ(client->api_key()->expose_secret(), key);
  }
}

// The order matters: the default agent is checked while no product is set, then the product is
// set, then a second client is built. Setting the product elsewhere in the same process beforehand
// would break the first half.
TEST(ClientProduct, SetOnceAndLeadsTheUserAgent) {
  // One test holds every user-agent expectation: the product is
  // process-wide and cannot be unset.
  const std::string default_agent = nolu::sdk::default_user_agent();
  // rfind() with position 0 can match only at the start, so a result of 0 means "starts with".
  EXPECT_EQ(default_agent.rfind("nolu-dev/0.44.1 (", 0), 0u) << default_agent;
  EXPECT_EQ(default_agent.back(), ')');
  // The prefix checked above is 17 characters long, so the search starts just after the
  // parenthesis and cannot find the slash in "nolu-dev/0.44.1". A version of another length needs
  // another offset.
  EXPECT_NE(default_agent.find('/', 17), std::string::npos) << "toolchain tag is name/version";

  ASSERT_FALSE(nolu::sdk::client_product());
  auto before = NoluClient::builder().build();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->user_agent(), default_agent);

  // The first call wins. The second returns false and leaves the stored product as it was.
  EXPECT_TRUE(nolu::sdk::set_client_product("nolu-py/0.44.1"));
  EXPECT_FALSE(nolu::sdk::set_client_product("other/1.0"));
  EXPECT_EQ(nolu::sdk::client_product(), "nolu-py/0.44.1");

  auto after = NoluClient::builder().build();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->user_agent(), "nolu-py/0.44.1 " + default_agent);
  // The REST client's default header must be the very string that the client reports, product
  // included.
  EXPECT_EQ(*after->api().client().default_headers().get("user-agent"), after->user_agent());
  // A client built before keeps its agent.
  EXPECT_EQ(before->user_agent(), default_agent);
}

// An empty result stands both for "no key" and for "a key that gRPC cannot carry". A key that is
// present but empty is neither of these and still gives "Bearer " with its trailing space.
TEST(Authorization, GrpcValueRules) {
  struct Case {
    std::optional<std::string> key;
    std::string value;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"abc", "Bearer abc"},
      {"", "Bearer "},
      {"a\nb", ""},
      {"a\rb", ""},
      {"a\x7f", ""},
      // gRPC metadata cannot carry these (it would abort the process).
      {"a\tb", ""},
      {"\x80\xff", ""},
  };
  for (const auto& c : cases) {
    // Stays empty for the row without a key, so a missing key and an empty one reach the function
    // as different inputs.
    std::optional<SecretString> key;
    if (c.key) key = SecretString(*c.key);
    EXPECT_EQ(nolu::sdk::grpc_authorization_value(key).expose_secret(), c.value);
  }
}

TEST(Authorization, RestHeaderOnlyWithAKeyAndNeverPrinted) {
  auto with_key = NoluClient::builder().with_api_key(SecretString("sk-live-123")).build();
  auto without = NoluClient::builder().build();
  ASSERT_TRUE(with_key && without);
  EXPECT_TRUE(with_key->api().client().has_authorization());
  EXPECT_FALSE(without->api().client().has_authorization());
  // The key is a default header kept apart from the printable ones.
  EXPECT_EQ(with_key->api().client().default_headers().get("authorization"), nullptr);
  const std::string debug = with_key->debug_string();
  // Both checks are needed: the first would also pass if the debug form left the key out
  // altogether, and the second shows that it is mentioned but masked.
  EXPECT_EQ(debug.find("sk-live-123"), std::string::npos) << debug;
  EXPECT_NE(debug.find("[REDACTED]"), std::string::npos) << debug;
}

TEST(PlaintextKeyWarning, OnlyForKeysSentInClearToOtherHosts) {
  struct Case {
    std::string base_url;
    std::optional<std::string> endpoint;
    bool with_key;
    bool warns;
  };
  const Case cases[] = {
      {"http://api.example.com/v1", std::nullopt, true, true},
      {"https://api.example.com/v1", "http://grpc.example.com:80", true, true},
      {"http://api.example.com/v1", std::nullopt, false, false},
      {"http://localhost:8080/v1", std::nullopt, true, false},
      {"http://127.0.0.2:8080/v1", "http://[::1]:9000", true, false},
      {"https://api.example.com/v1", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    // Made before build(), which logs the warning, and anew for each row so that events from
    // earlier rows are not counted.
    nlog::ScopedCapture capture;
    auto builder = NoluClient::builder().with_base_url(c.base_url);
    if (c.endpoint) builder.with_grpc_endpoint(*c.endpoint);
    if (c.with_key) builder.with_api_key(SecretString("secret-key"));
    ASSERT_TRUE(std::move(builder).build());
    auto events = capture->find(nlog::Level::Warn, "nolu_dev::client",
                                "API key will be sent without TLS to a host other than this machine");
    // One event covers both addresses. In the first row the base URL and the endpoint derived from
    // it are both in clear, yet one warning is expected, not two.
    EXPECT_EQ(events.size(), c.warns ? 1u : 0u) << c.base_url;
    for (const auto& e : events) {
      EXPECT_NE(e.get("endpoints")->find("example.com"), std::string::npos);
      EXPECT_EQ(e.get("endpoints")->find("secret-key"), std::string::npos);
    }
  }
}

TEST(HeaderHooks, InjectorDropsInvalidPairsAndInitialiserReplaces) {
  // The hook is process-wide and runs when a request is created. Of its three pairs one survives:
  // a space is not allowed in a header name, nor a line feed in a value.
  nolu::sdk::set_text_map_propagator([](nolu::sdk::HeaderInjector& injector) {
    injector.set("TraceParent", "00-abc-def-01");
    injector.set("bad name", "x");
    injector.set("tracestate", "a\nb");
  });
  auto client = NoluClient::builder().build();
  ASSERT_TRUE(client);
  nolu::sdk::HttpRequest request = client->api().client().new_request("https://api.nolu.dev/v1/a/b");
  // Removed before the fatal assertion below, which would otherwise leave the hook installed for
  // later tests when it fails.
  nolu::sdk::set_text_map_propagator(nullptr);
  // The count of one also shows that default headers such as the user agent are not copied into a
  // new request.
  ASSERT_EQ(request.headers.entries().size(), 1u);
  EXPECT_EQ(*request.headers.get("traceparent"), "00-abc-def-01");

  // Without a propagator (as installed by this system) nothing is added.
  EXPECT_TRUE(client->api().client().new_request("https://api.nolu.dev/v1/a/b").headers.empty());
}

TEST(BenchmarkOverride, EmptyClearsAndNoRequestCarriesIt) {
  nolu::sdk::set_benchmark_traceparent_override("00-1-2-01");
  EXPECT_EQ(nolu::sdk::benchmark_traceparent_override(), "00-1-2-01");
  auto client = NoluClient::builder().build();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->api().client().new_request("https://api.nolu.dev/v1/x/y").headers.empty());
  // An empty string clears the override just as std::nullopt does below.
  nolu::sdk::set_benchmark_traceparent_override(std::string());
  EXPECT_FALSE(nolu::sdk::benchmark_traceparent_override());
  // Sets a value again so that std::nullopt has something to clear; without it the last check
  // would pass on the state left above.
  nolu::sdk::set_benchmark_traceparent_override("x");
  nolu::sdk::set_benchmark_traceparent_override(std::nullopt);
  EXPECT_FALSE(nolu::sdk::benchmark_traceparent_override());
}

// Slash, space, question mark and hash are percent-encoded, so "a/b c" becomes "a%2Fb%20c" and
// cannot add a segment or start a query. A trailing slash on the base does not double. "..a" and
// "b." pass because only a whole "." or ".." is a dot segment.
TEST(RestUrls, EverySegmentStaysOneSegment) {
  struct Case {
    std::string base;
    std::string org;
    std::string repo;
    std::string url;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "acme", "web", "https://api.example.com/v1/acme/web"},
      {"https://api.example.com/v1/", "acme", "web", "https://api.example.com/v1/acme/web"},
      {"https://api.example.com/v1", "a/b c", "x?y#z", "https://api.example.com/v1/a%2Fb%20c/x%3Fy%23z"},
      {"https://api.example.com/v1", "..a", "b.", "https://api.example.com/v1/..a/b."},
  };
  for (const auto& c : cases) {
    auto client = NoluClient::builder().with_base_url(c.base).build();
    ASSERT_TRUE(client);
    auto url = client->api().repo_url(c.org, c.repo);
    ASSERT_TRUE(url) << url.error().to_string();
    EXPECT_EQ(url->to_string(), c.url);
  }

  auto client = NoluClient::builder().with_base_url("https://api.example.com/v1").build();
  ASSERT_TRUE(client);
  // With no field set, the URL gets no question mark at all.
  nolu::sdk::ListReposRequestQuery query;
  EXPECT_EQ(client->api().repos_url("acme", query)->to_string(), "https://api.example.com/v1/acme/repos");
  // Query values use form encoding, unlike the path: the space becomes "+" here but "%20" in a
  // segment.
  query.cursor = "c 1/&";
  query.limit = 5;
  EXPECT_EQ(client->api().repos_url("acme", query)->to_string(),
            "https://api.example.com/v1/acme/repos?cursor=c+1%2F%26&limit=5");

  // Dot segments would be navigation in any encoding: refused before sending.
  for (auto [org, repo] : {std::pair{"..", "web"}, std::pair{"acme", "."}}) {
    auto dot = client->api().repo_url(org, repo);
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error().to_string(), "parameter validation");
    // The same names would be refused again, so a retry could not help.
    EXPECT_FALSE(nolu::sdk::is_retryable_rest(dot.error()));
  }
  EXPECT_FALSE(client->api().repos_url("..", query));

  // The build succeeds because the address parses as a URL and the explicit endpoint spares
  // deriving one from it. The failure comes only when path segments have to be appended, which a
  // mailto URL does not allow.
  auto opaque = NoluClient::builder().with_base_url("mailto:team@example.com").with_grpc_endpoint("http://localhost:1").build();
  ASSERT_TRUE(opaque) << opaque.error().debug_string();
  auto refused = opaque->api().repo_url("acme", "web");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "URL cannot be a base");
}

}  // namespace
