// Decoding of the REST records (with the JSON path of failures), RFC 3339
// date-times and request validation.
#include <gtest/gtest.h>

#include <string>

#include "nolu/sdk/rest_model.hpp"

namespace {

using namespace std::chrono_literals;
using nolu::sdk::RestClientFailure;
using nolu::sdk::RestError;

// Builds a repo object with the keys the decoder insists on. `extra` is pasted in raw before the
// closing brace, so it must be empty or begin with a comma: `,"upstream":null` gives valid JSON.
// `name` is not escaped either.
std::string repo_json(const std::string& name, const std::string& extra = "") {
  return R"({"id":"r-)" + name + R"(","org":"acme","name":")" + name +
         R"(","default_bookmark":"main","head_change_id":"zzzz","created_at":"2024-05-01T12:00:00Z","tags":{"team":"infra"})" +
         extra + "}";
}

// The failure text of a decode that must fail.
template <class T>
std::string failure(const nolu::Result<T, RestError>& r) {
  // These checks are EXPECT because gtest's ASSERT macros can't be used in a function that returns
  // a value. The early return below keeps a decode that wrongly succeeded from being asked for its
  // error.
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().kind(), RestError::Kind::Client);
  EXPECT_EQ(r.error().failure()->kind, RestClientFailure::Kind::Decode);
  return r.error().to_string();
}

TEST(DecodeRepo, ReadsEveryField) {
  // The extra text adds the optional `upstream` and a key the record does not have. The decoder
  // must skip `unknown` with its array and still accept the record.
  auto r = nolu::sdk::decode_repo(repo_json("web", R"(,"upstream":{"url":"git@x"},"unknown":[1,2])"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "r-web");
  EXPECT_EQ(r->org, "acme");
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(r->default_bookmark, "main");
  EXPECT_EQ(r->head_change_id, "zzzz");
  ASSERT_TRUE(r->upstream);
  EXPECT_EQ((*r->upstream)["url"], "git@x");
  EXPECT_EQ(nolu::sdk::format_rfc3339(r->created_at), "2024-05-01T12:00:00Z");
  EXPECT_EQ(r->tags, (std::map<std::string, std::string>{{"team", "infra"}}));
}

TEST(DecodeRepo, UpstreamNullOrAbsentIsNone) {
  // An absent key and an explicit null must both give an empty optional, so callers need only one
  // test.
  for (const std::string& extra : {std::string(), std::string(R"(,"upstream":null)")}) {
    auto r = nolu::sdk::decode_repo(repo_json("web", extra));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->upstream);
  }
}

TEST(DecodeRepo, FailuresNameThePathAndWhat) {
  struct Case {
    std::string body;
    std::string text_prefix;
  };
  // Each row holds a whole body and the start of the expected text. In `{"id": tru}` the columns
  // count from 1, so `t` is column 8 and the brace that cuts the literal short is column 11, the
  // position reported.
  const Case cases[] = {
      // A missing required key names the key; the path is the enclosing object.
      {R"({"id":"1","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"2024-01-01T00:00:00Z"})",
       "JSON deserialization error at path '.': missing field `tags` at line 1 column "},
      {repo_json("web", R"(,"id":"again")"), "JSON deserialization error at path 'id': duplicate field `id`"},
      {R"({"id":"1","org":"o","name":"n","default_bookmark":"b","head_change_id":"h","created_at":"2024-01-01T00:00:00Z","tags":{"team":5}})",
       "JSON deserialization error at path 'tags.team': invalid type: integer `5`, expected a string"},
      {"[1,2]", "JSON deserialization error at path '.': invalid type: sequence, expected struct Repo200ResponseRepo"},
      {"{\"id\": tru}", "JSON deserialization error at path 'id': parse error at line 1, column 11"},
      {"", "JSON deserialization error at path '.': parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    std::string text = failure(nolu::sdk::decode_repo(c.body));
    // `rfind(prefix, 0)` can match only at position 0, so it is a starts-with test. Comparing
    // prefixes lets the rows leave out the end of the text, such as the column number after
    // `missing field`.
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << "body: " << c.body << "\ngot: " << text;
  }
}

TEST(DecodeRepoPage, ReadsItemsInOrderAndOptionalCursor) {
  auto page = nolu::sdk::decode_repo_page(R"({"has_more":true,"next_cursor":"c2","repos":[)" + repo_json("a") + "," +
                                          repo_json("b") + "]}");
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_cursor, "c2");
  // The size must be fatal when wrong, since the next line indexes the second element.
  ASSERT_EQ(page->repos.size(), 2u);
  EXPECT_EQ(page->repos[1].name, "b");

  // On the last page a null cursor is read as no cursor, and an empty array is a valid page.
  auto last = nolu::sdk::decode_repo_page(R"({"has_more":false,"next_cursor":null,"repos":[]})");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->next_cursor);
}

TEST(DecodeRepoPage, ErrorInsideAnArrayElementNamesIndexAndKey) {
  std::string bad = repo_json("d");
  // The timestamp must be spelled exactly as in `repo_json`: if it were not found, `replace` would
  // throw. Its 20 characters are swapped for text that is still a valid JSON string, so only the
  // date check can fail.
  bad.replace(bad.find("2024-05-01T12:00:00Z"), 20, "yesterday");
  std::string body = R"({"has_more":false,"repos":[)" + repo_json("a") + "," + repo_json("b") + "," + repo_json("c") +
                     "," + bad + "]}";
  // Three good elements come before the bad one, so the path must carry the zero-based index 3 and
  // then the key.
  std::string text = failure(nolu::sdk::decode_repo_page(body));
  EXPECT_EQ(text.rfind("JSON deserialization error at path 'repos[3].created_at': invalid RFC 3339 date-time "
                       "\"yesterday\"",
                       0),
            0u)
      << text;
}

TEST(DecodeRepoPage, MissingHasMoreIsNamed) {
  std::string text = failure(nolu::sdk::decode_repo_page(R"({"repos":[]})"));
  EXPECT_NE(text.find("missing field `has_more`"), std::string::npos) << text;
  EXPECT_NE(text.find("path '.'"), std::string::npos) << text;
}

TEST(DecodeRepoPage, LineAndColumnPointIntoTheText) {
  std::string text = failure(nolu::sdk::decode_repo_page("{\n  \"has_more\": \"yes\",\n  \"repos\": []\n}"));
  EXPECT_EQ(text,
            "JSON deserialization error at path 'has_more': invalid type: string \"yes\", expected a boolean at line 2 "
            "column 19");
}

TEST(DecodeErrorResponse, OptionalMembersAndRecordNames) {
  // `details` and `trace_id` are optional here, and the unknown `more` is ignored. `details` keeps
  // its nested JSON, which the checks index directly.
  auto e = nolu::sdk::decode_error_response(R"({"error":{"code":"c","message":"m","details":{"a":[1]},"trace_id":"t","more":1}})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->error.code, "c");
  EXPECT_EQ(e->error.trace_id, "t");
  EXPECT_EQ((*e->error.details)["a"][0], 1);

  // The struct name in the text tells which level had the wrong type: the value of `error` for
  // ErrorResponseItem, the whole body for ErrorResponse.
  EXPECT_NE(failure(nolu::sdk::decode_error_response(R"({"error":"boom"})"))
                .find("path 'error': invalid type: string \"boom\", expected struct ErrorResponseItem"),
            std::string::npos);
  EXPECT_NE(failure(nolu::sdk::decode_error_response("17")).find("expected struct ErrorResponse"), std::string::npos);
  EXPECT_NE(failure(nolu::sdk::decode_error_response(R"({"error":{"code":"c","message":"m","details":[1]}})"))
                .find("path 'error.details': invalid type: sequence, expected a map"),
            std::string::npos);
}

TEST(DecodeJson, DeepNestingIsRefusedNotOverflowed) {
  // The nesting sits under an unknown key, so the depth limit has to hold for values that are
  // merely skipped, too. The brackets are balanced: depth is the only thing to refuse.
  std::string deep = R"({"has_more":true,"repos":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string text = failure(nolu::sdk::decode_repo_page(deep));
  EXPECT_NE(text.find("recursion limit exceeded"), std::string::npos) << text.substr(0, 200);
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    std::string text;
    std::string utc;
  };
  // An offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00, and 23:30 on 29 February at
  // -01:30 is 01:00 on 1 March. Lower-case `t` and `z` are accepted. Twelve fraction digits come
  // back as nine, and a whole second is printed without a fraction.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.500000000Z"},
      {"2024-02-29t23:30:00-01:30", "2024-03-01T01:00:00Z"},
      {"1970-01-01T00:00:00.123456789123z", "1970-01-01T00:00:00.123456789Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = nolu::sdk::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(nolu::sdk::format_rfc3339(*t), c.utc) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedAndOutOfRange) {
  // The rows break one rule each, among them a missing time, a missing offset, a blank for the
  // `T`, 29 February in a common year, a point without digits and a one-digit offset hour. The
  // year 3000 is well formed but outside the accepted range.
  for (const char* text : {"2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2023-02-29T00:00:00Z",
                           "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z",
                           "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00Zjunk", "3000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(nolu::sdk::parse_rfc3339(text)) << text;
  }
}

TEST(RequestValidation, LengthAndRangeRules) {
  using nolu::sdk::GetRepoRequest;
  using nolu::sdk::ListReposRequest;
  EXPECT_TRUE((GetRepoRequest{"acme", "web"}.validate()));
  auto empty = GetRepoRequest{"acme", ""}.validate();
  ASSERT_FALSE(empty);
  // The displayed text is the same for every refused parameter in these tests; which one it was is
  // found only in the failure's cause.
  EXPECT_EQ(empty.error().to_string(), "parameter validation");
  EXPECT_NE(empty.error().failure()->cause.find("path.repo"), std::string::npos);

  struct Case {
    std::optional<std::uint32_t> limit;
    bool ok;
  };
  // Both ends of the range 1 to 100 are accepted and their outer neighbours 0 and 101 refused. No
  // limit at all is valid and differs from a limit of 0.
  for (const Case& c : {Case{std::nullopt, true}, Case{1, true}, Case{100, true}, Case{0, false}, Case{101, false}}) {
    ListReposRequest req{"acme", {}};
    req.query.limit = c.limit;
    auto r = req.validate();
    EXPECT_EQ(r.has_value(), c.ok) << (c.limit ? *c.limit : 0);
    if (!r) {
      EXPECT_EQ(r.error().failure()->kind, RestClientFailure::Kind::Validation);
      EXPECT_NE(r.error().failure()->cause.find("query.limit"), std::string::npos);
    }
  }
  // The organisation is checked as well, even when the query is empty and so valid.
  EXPECT_FALSE((ListReposRequest{"", {}}.validate()));
}

}  // namespace
