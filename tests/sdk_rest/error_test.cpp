// Display and debug forms of the client errors, and the REST transient test.
#include <gtest/gtest.h>

#include "nolu/sdk/error.hpp"
#include "nolu/sdk/rest_model.hpp"

namespace {

using nolu::sdk::ErrorResponse;
using nolu::sdk::RestClientFailure;
using nolu::sdk::RestError;
using nolu::sdk::SdkError;
using nolu::sdk::Status;
using nolu::sdk::StatusCode;
using nolu::sdk::VcsError;

// Parts that are empty are left out together with their label: no message in the second row, and
// no message but a source in the third. Quotes inside a message are escaped.
TEST(Status, DisplayShowsDescriptionThenQuotedMessageThenSource) {
  struct Case {
    Status status;
    std::string text;
  };
  // The constructor calls here take only a code and a message, so the source is set afterwards and
  // the finished status is copied into the table.
  Status with_source(StatusCode::UNAVAILABLE, "");
  with_source.source = "connection refused";
  const Case cases[] = {
      {Status(StatusCode::NOT_FOUND, "repo \"x\" gone"),
       "code: 'Some requested entity was not found', message: \"repo \\\"x\\\" gone\""},
      {Status(StatusCode::INTERNAL, ""), "code: 'Internal error'"},
      {with_source, "code: 'The service is currently unavailable', source: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_string(), c.text);
}

// Code 16 is the last standard one, so 17 and -1 lie just outside the two ends of the range and
// must not become enum values without a name.
TEST(Status, CodesOutsideTheStandardRangeReadAsUnknown) {
  EXPECT_EQ(nolu::sdk::status_code_from_int(16), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(nolu::sdk::status_code_from_int(17), StatusCode::UNKNOWN);
  EXPECT_EQ(nolu::sdk::status_code_from_int(-1), StatusCode::UNKNOWN);
  EXPECT_EQ(nolu::sdk::status_code_name(StatusCode::RESOURCE_EXHAUSTED), "RESOURCE_EXHAUSTED");
}

TEST(VcsError, GrpcKeepsTheStatusUnchanged) {
  Status s(StatusCode::NOT_FOUND, "no such change");
  // The length is given because details are binary: the string then holds exactly these bytes,
  // with no search for a terminating zero.
  s.details = std::string("\x08\x05", 2);
  s.metadata = {{"x-trace", "abc"}};
  VcsError e = VcsError::grpc(s);
  ASSERT_NE(e.status(), nullptr);
  EXPECT_EQ(*e.status(), s);
  EXPECT_EQ(e.code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(e.to_string(), s.to_string());
  // Only the start of the debug text is fixed here, so what follows the message may change without
  // failing this test.
  EXPECT_EQ(e.debug_string().rfind("Grpc(Status { code: NOT_FOUND, message: \"no such change\"", 0), 0u)
      << e.debug_string();
}

TEST(VcsError, PayloadTooLargeTexts) {
  VcsError e = VcsError::payload_too_large("a single operation exceeds the maximum request message size");
  EXPECT_EQ(e.kind(), VcsError::Kind::PayloadTooLarge);
  // No gRPC status stands behind this kind, so callers must check the pointer before they use it.
  EXPECT_EQ(e.status(), nullptr);
  EXPECT_EQ(e.to_string(),
            "request exceeds VCS apply-ops limits: a single operation exceeds the maximum request message size");
  EXPECT_EQ(e.debug_string(),
            "PayloadTooLarge(\"a single operation exceeds the maximum request message size\")");
}

// The status number picks the kind: 404 and 499 give ClientError, 500 gives ServerError.
TEST(RestError, DisplayForms) {
  EXPECT_EQ(RestError::http(404, "{}").to_string(), "http 404: {}");
  EXPECT_EQ(RestError::http(404, "{}").kind(), RestError::Kind::ClientError);
  EXPECT_EQ(RestError::http(499, "x").kind(), RestError::Kind::ClientError);
  EXPECT_EQ(RestError::http(500, "x").kind(), RestError::Kind::ServerError);
  EXPECT_EQ(RestError::unexpected_response().to_string(), "unexpected REST response status");
  // The last argument is the cause. It shows in the debug form only, so the display text stays
  // short.
  RestError v = RestError::client(RestClientFailure::Kind::Validation, "parameter validation", "path.org: too short");
  EXPECT_EQ(v.to_string(), "parameter validation");
  EXPECT_EQ(v.debug_string(), "Client(Validation(\"parameter validation\", cause: \"path.org: too short\"))");
}

// The exact status decides, not the error kind: 502, 503 and 504 are transient, while 500 and 501
// are not although they are server errors too. Among client failures, Timeout and Connect count as
// transient; Transport, Decode and Validation do not.
TEST(RestError, TransientTest) {
  struct Case {
    RestError error;
    bool transient;
  };
  const Case cases[] = {
      {RestError::http(429, ""), true},
      {RestError::http(502, ""), true},
      {RestError::http(503, ""), true},
      {RestError::http(504, ""), true},
      {RestError::http(404, ""), false},
      {RestError::http(500, ""), false},
      {RestError::http(501, ""), false},
      {RestError::unexpected_response(), false},
      {RestError::client(RestClientFailure::Kind::Timeout, "timed out"), true},
      {RestError::client(RestClientFailure::Kind::Connect, "refused"), true},
      {RestError::client(RestClientFailure::Kind::Transport, "reset"), false},
      {RestError::client(RestClientFailure::Kind::Decode, "bad json"), false},
      {RestError::client(RestClientFailure::Kind::Validation, "parameter validation"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(nolu::sdk::is_retryable_rest(c.error), c.transient) << c.error.debug_string();
}

// Unset details and trace_id are written as null instead of being left out, so a reader finds the
// same four keys each time.
TEST(RestError, ApiErrorWritesAllFourKeysInOrder) {
  ErrorResponse body;
  body.error.code = "not_found";
  body.error.message = "repo 'acme/web' not found";
  RestError e = RestError::api_error(404, body);
  EXPECT_EQ(e.kind(), RestError::Kind::ClientError);
  EXPECT_EQ(e.to_string(),
            "http 404: {\"error\":{\"code\":\"not_found\",\"message\":\"repo 'acme/web' not found\","
            "\"details\":null,\"trace_id\":null}}");

  body.error.details = nlohmann::json{{"hint", 1}};
  body.error.trace_id = "t-1";
  // The same body with status 500 becomes a ServerError. body() returns the bare JSON, without the
  // "http 500: " prefix that to_string() would show.
  RestError s = RestError::api_error(500, body);
  EXPECT_EQ(s.kind(), RestError::Kind::ServerError);
  EXPECT_EQ(s.body(),
            "{\"error\":{\"code\":\"not_found\",\"message\":\"repo 'acme/web' not found\","
            "\"details\":{\"hint\":1},\"trace_id\":\"t-1\"}}");
}

// The JSON library throws when it has to write a string that is not UTF-8. The error must still be
// created, so its body then holds the debug form, which is not JSON.
TEST(RestError, ApiErrorFallsBackToTheDebugFormWhenTheBodyCannotBeWritten) {
  ErrorResponse body;
  body.error.code = "bad";
  // The bytes 0xff and 0xfe cannot occur anywhere in valid UTF-8.
  body.error.message = std::string("\xff\xfe", 2);  // not UTF-8
  RestError e = RestError::api_error(400, body);
  EXPECT_EQ(e.body().rfind("ErrorResponse { error: ErrorResponseItem { code: \"bad\"", 0), 0u) << e.body();
}

TEST(SdkError, DisplaysExactlyAsTheWrappedError) {
  RestError rest = RestError::http(403, "{\"error\":{}}");
  VcsError vcs = VcsError::grpc(Status(StatusCode::ABORTED, "busy"));
  // Either error type converts implicitly to SdkError.
  SdkError a = rest;
  SdkError b = vcs;
  EXPECT_EQ(a.to_string(), rest.to_string());
  EXPECT_EQ(b.to_string(), vcs.to_string());
  // Only the debug form names the wrapper, as "Rest(...)" or "Vcs(...)"; the display text gives no
  // hint of it.
  EXPECT_EQ(a.debug_string(), "Rest(" + rest.debug_string() + ")");
  EXPECT_EQ(b.debug_string(), "Vcs(" + vcs.debug_string() + ")");
  ASSERT_NE(b.vcs(), nullptr);
  EXPECT_EQ(b.vcs()->code(), StatusCode::ABORTED);
  // Formatting through fmt must give the display form, not the debug form.
  EXPECT_EQ(fmt::format("{}", a), rest.to_string());
}

}  // namespace
