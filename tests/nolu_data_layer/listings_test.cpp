// Change, bookmark and repository listings against the fake service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data_fixture.hpp"

namespace nolu::core {
namespace {

using namespace std::chrono_literals;
using test::internal_prefix;
using test::starts_with;

// Checks the data layer's listings of changes, bookmarks and repositories. Change listings start
// at from(), the head commit until a test stores another in from_, and service_changes() reads the
// same listing directly through vcs_ for comparison. Change and bookmark listings need load_head()
// first and fail without it. The repository listing needs just a registered org, and its memo is
// timed by clock_, which the tests move by hand.
class Listings : public test::DataFakeTest {
 protected:
  Result<std::vector<ChangeListing>, DataError> changes(std::size_t take) {
    return run(data_->list_changes("acme", "widgets", from(), take));
  }
  Result<std::vector<RepoInfo>, DataError> repos(const std::string& org = "acme") {
    return run(data_->ls_repos(org));
  }
  // Every change the service lists from `from()`, newest first, as it pages
  // them.
  std::vector<ChangeListing> service_changes() {
    std::vector<ChangeListing> out;
    auto stream = vcs_->list_changes(from(), std::nullopt, false);
    // An empty item marks the end of the stream, while a present item may still hold an error. An
    // error is recorded as a test failure and ends the loop, so the caller gets a shorter list.
    while (auto item = run(stream.next())) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      out.push_back(ChangeListing{(*item)->id->to_string(), (*item)->current_commit_oid->to_string()});
    }
    return out;
  }
  void page_size(int n) { ASSERT_TRUE(fake_->control("/settings", {{"default_page_size", n}})); }

  // The commit the listings start from: the head's unless a test sets one.
  vcs::CommitOid from() const { return from_.value_or(head_commit_); }
  std::optional<vcs::CommitOid> from_;
};

TEST_F(Listings, TakeStopsBeforeThePagesItDoesNotNeed) {
  // A chain of 99 changes on the head: the service lists the changes
  // reachable from the chain's tip, the head's change included.
  std::string base = head_change_.to_string();
  // Each new change becomes the base of the next, so from_ ends at the tip of the chain. 99
  // created changes and the head's own make the 100 expected below.
  for (int i = 0; i < 99; ++i) {
    auto made = fake_->control("/changes/create", {{"org", "acme"}, {"repo", "widgets"}, {"base", base}});
    ASSERT_TRUE(made) << made.error().to_string();
    base = (*made)["change_id"];
    from_ = sdk::test::commit_from_hex((*made)["commit_oid"]);
  }
  load_head();
  page_size(2);
  const std::vector<ChangeListing> all = service_changes();
  ASSERT_EQ(all.size(), 100u);
  // service_changes() has just paged through the whole listing itself, and those calls must not be
  // counted below.
  clear();

  auto five = changes(5);
  ASSERT_TRUE(five) << five.error().to_string();
  EXPECT_EQ(*five, std::vector<ChangeListing>(all.begin(), all.begin() + 5));
  // Pages bring 2, 4, then 6 changes, so three calls cover a take of five; reading to the end of
  // the 100 would need 50.
  EXPECT_EQ(count("ListChanges"), 3u);  // pages of 2: the fifth change is on the third

  clear();
  auto none = changes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("ListChanges"), 0u);

  page_size(40);
  // The largest possible take means no limit. Pages of 40 must be joined in order, 40 + 40 + 20,
  // to equal the earlier listing.
  auto every = changes(SIZE_MAX);
  ASSERT_TRUE(every);
  EXPECT_EQ(*every, all);
  const auto request = calls("ListChanges")[0]["request"];
  EXPECT_EQ(request["commit_oid"], from().to_string());
  // An absent flag and an explicit false both pass.
  EXPECT_FALSE(request.contains("flag") && request["flag"] == true);
}

TEST_F(Listings, CommitIdComesFromTheEmbeddedCommitElseTheChangesOwnField) {
  load_head();
  const std::string head_text = head_change_.to_string();
  struct Case {
    const char* name;
    const char* omit;
    std::string expected;  // an error prefix, or empty for success
  };
  // Either source of the commit id is enough when the other is left out. With both gone, or
  // without the change's own id, the listing fails as a whole and the entry is not skipped.
  const std::vector<Case> cases = {
      {"embedded commit", "changes.current_commit_oid", ""},
      {"commit id field", "changes.current_commit", ""},
      {"no commit at all", "changes.current_commit,changes.current_commit_oid",
       internal_prefix("change missing commit oid")},
      {"no id", "changes.id", internal_prefix("change missing id")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fault({{"method", "ListChanges"}, {"action", "omit_field"}, {"field", c.omit}});
    auto listed = changes(SIZE_MAX);
    if (c.expected.empty()) {
      ASSERT_TRUE(listed) << listed.error().to_string();
      // Nothing was added to the repository here, so the head's change is the one entry.
      EXPECT_EQ(*listed, (std::vector<ChangeListing>{{head_text, head_commit_.to_string()}}));
    } else {
      ASSERT_FALSE(listed);
      EXPECT_TRUE(starts_with(listed.error().to_string(), c.expected)) << listed.error().to_string();
    }
  }
}

TEST_F(Listings, ServiceFailuresAndUnloadedRepositoriesAreErrors) {
  auto unloaded = changes(5);
  ASSERT_FALSE(unloaded);
  EXPECT_TRUE(starts_with(unloaded.error().to_string(), internal_prefix("repo state not initialized")));
  auto unloaded_bookmarks = run(data_->list_bookmarks("acme", "widgets"));
  ASSERT_FALSE(unloaded_bookmarks);
  EXPECT_EQ(count(""), 0u);

  load_head();
  fault({{"method", "ListChanges"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
  auto failed = changes(5);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().get<DataError::Sdk>(), nullptr);
  // The context names the commit the listing started from as well as the repository, so a failed
  // listing can be traced to its request.
  EXPECT_EQ(failed.error().get<DataError::Sdk>()->context,
            (SdkContext{"list_changes", "from=" + head_commit_.to_string() + " in acme/widgets"}));

  fault({{"method", "ListRefs"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
  auto bookmarks = run(data_->list_bookmarks("acme", "widgets"));
  ASSERT_FALSE(bookmarks);
  EXPECT_TRUE(starts_with(bookmarks.error().to_string(), "list_bookmarks on acme/widgets: "))
      << bookmarks.error().to_string();
}

TEST_F(Listings, BookmarksComeWithoutTheirRefPrefixInServiceOrder) {
  load_head();
  ASSERT_TRUE(fake_->control(
      "/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", "feature/x"}, {"commit_oid", repo_.commit_oid}}));
  auto names = run(data_->list_bookmarks("acme", "widgets"));
  ASSERT_TRUE(names) << names.error().to_string();
  // Just the ref prefix is cut: the slash inside feature/x is part of the bookmark's name and
  // stays.
  EXPECT_EQ(*names, (std::vector<std::string>{"feature/x", "main"}));
}

TEST_F(Listings, RepositoryListIsMemoisedForFiveMinutesAcrossPages) {
  for (int i = 0; i < 24; ++i) {
    // Two-digit padding makes name order equal number order, so the list runs from repo-00 to
    // repo-23 with widgets last, 25 in all.
    ASSERT_TRUE(fake_->create_repo("acme", fmt::format("repo-{:02}", i), nlohmann::json::object()));
  }
  clear();
  auto first = repos();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 25u);  // two pages of the REST listing
  EXPECT_EQ(first->front(), RepoInfo{"repo-00"});
  EXPECT_EQ(first->back(), RepoInfo{"widgets"});
  EXPECT_EQ(count("rest.ListRepos"), 2u);

  // One second short of the limit, the memo still answers and the count stays at 2.
  clock_->advance(299s);
  auto memoised = repos();
  ASSERT_TRUE(memoised);
  EXPECT_EQ(*memoised, *first);
  EXPECT_EQ(count("rest.ListRepos"), 2u);

  // At exactly 300 seconds the memo has expired. A new listing costs two more page requests, 2 + 2
  // = 4.
  clock_->advance(1s);
  ASSERT_TRUE(repos());
  EXPECT_EQ(count("rest.ListRepos"), 4u);
}

TEST_F(Listings, RepositoryListFailuresAreNotMemoised) {
  struct Case {
    const char* name;
    int http_status;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"organisation unknown to the service", 404, "org 'acme' not found"},
      {"server error", 500, "list_repos on acme: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    fault({{"method", "rest.ListRepos"}, {"action", "fail"}, {"http_status", c.http_status}, {"count", 0}});
    auto failed = repos();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(starts_with(failed.error().to_string(), c.expected_prefix)) << failed.error().to_string();
    ASSERT_TRUE(fake_->control("/faults/clear"));
    // The clock has not moved since the failure, so a success here shows that the error was not
    // kept.
    auto next = repos();  // asks again
    ASSERT_TRUE(next) << next.error().to_string();
    // The success just above is now memoised. Unless it expires, the next case would be answered
    // from the memo and never meet its fault.
    clock_->advance(300s);
  }

  auto unregistered = repos("globex");
  ASSERT_FALSE(unregistered);
  // An org that was never registered gives the OrgNotFound error itself, with no operation prefix
  // around it.
  EXPECT_EQ(unregistered.error(), DataError(DataError::OrgNotFound{"globex"}));
}

}  // namespace
}  // namespace nolu::core
