// What a call claims at the moment it is made: its paths as it names them
// and where the links known lead them, rewritten as the walk would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nolu_fs/call_order.hpp"

namespace nolu::core {
namespace {

TEST(LinkMemo, LeadsWhereTheWalkWouldRewriteThePath) {
  LinkMemo links;
  links.learned("/r/rel", "sub");          // relative, against the link's directory
  links.learned("/r/abs", "/r/x");         // absolute
  links.learned("/r/up", "../s/t");        // up and over
  links.learned("/r/sub", "deep/er");      // a link the first one leads through
  links.learned("/r/loop", "/r/loop");
  struct Case {
    std::string path;
    bool follow_last;
    std::vector<std::string> leads;
  };
  const Case cases[] = {
      {"/r/rel/f", true, {"/r/sub/f", "/r/deep/er/f"}},
      {"/r/abs/f", true, {"/r/x/f"}},
      {"/r/up/f", true, {"/s/t/f"}},
      {"/r/abs", true, {"/r/x"}},
      // The last name is not followed: the link itself.
      {"/r/abs", false, {}},
      {"/r/other/abs", true, {}},
      // A loop leads nowhere new.
      {"/r/loop", true, {"/r/loop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> leads;
    links.leads_to(c.path, c.follow_last, leads);
    EXPECT_EQ(leads, c.leads);
  }
  // Gone, or found to be something else: no longer followed.
  links.forget_at_or_below("/r/sub");
  links.not_a_link("/r/abs");
  std::vector<std::string> leads;
  links.leads_to("/r/rel/f", true, leads);
  links.leads_to("/r/abs/f", true, leads);
  EXPECT_EQ(leads, std::vector<std::string>{"/r/sub/f"});
}

TEST(LinkMemo, ACallClaimsItsSpellingAndWhereLinksLeadIt) {
  LinkMemo links;
  std::vector<platform::PathClaim> claims;
  append_claims({"/r//a/./f", kClaimChange, true}, links, claims);
  append_claims({"relative", kClaimRead, true}, links, claims);
  links.learned("/r/l", "a");
  append_claims({"/r/l/f", kClaimRead, true}, links, claims);
  const std::vector<platform::PathClaim> want = {
      {"/r/a/f", kClaimChange}, {"/r/l/f", kClaimRead}, {"/r/a/f", kClaimRead}};
  EXPECT_EQ(claims, want);
}

}  // namespace
}  // namespace nolu::core
