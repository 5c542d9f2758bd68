#include "nolu/sdk/rest.hpp"

#include "nolu/platform/runtime.hpp"

namespace nolu::sdk {

namespace {

// The blocking exchanges run on the blocking pool. The jobs hold only plain
// pointers into the awaiting frame: spawn_blocking keeps that frame alive
// until the job returns, and trivially copyable jobs stay clear of how the
// pool moves its work items around. Each exchange is bounded by what is left
// of the call's budget, and cancelling the awaiting task raises the flag the
// exchange checks, so it ends within milliseconds instead of holding a blocking
// thread until the service answers.
struct Exchange {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  HttpSendLimits limits;

  explicit Exchange(const AttemptBudget& budget) {
    limits.timeout = budget.remaining();
    limits.stop = stop.get();
  }
};

platform::Task<Result<Repo200ResponseRepo, RestError>> blocking_get(const MorvaApiClient& api,
                                                                    const GetRepoRequest& request,
                                                                    AttemptBudget budget) {
  const Exchange exchange(budget);
  const MorvaApiClient* a = &api;
  const GetRepoRequest* r = &request;
  const HttpSendLimits* l = &exchange.limits;
  co_return co_await platform::spawn_blocking_stoppable([a, r, l] { return a->get_repo(*r, *l); }, exchange.stop);
}

// Everything is taken by value: the task may be awaited after the handle
// that made it is gone.
platform::Task<Result<Repo200ResponseRepo, RestError>> get_repo_task(MorvaApiClient api, RetryConfig retry,
                                                                     std::string org, std::string repo) {
  nolu::log::Span span(nolu::log::Level::Debug, kRepoTarget, "get",
                       {nolu::log::field("org", org), nolu::log::field("repo", repo)});
  const GetRepoRequest request{std::move(org), std::move(repo)};
  auto result = co_await retry_rest(std::move(retry), [&api, &request](const AttemptBudget& budget) {
    return blocking_get(api, request, budget);
  });
  if (!result) NOLU_DEBUG(kRepoTarget, "", nolu::log::field("error", result.error().debug_string()));
  co_return result;
}

std::string limit_text(std::optional<std::uint32_t> limit) { return limit ? fmt::format("{}", *limit) : "None"; }

platform::Task<Result<Repo200Response, RestError>> list_repos_attempt(MorvaApiClient api, std::string org,
                                                                      std::optional<std::uint32_t> limit,
                                                                      std::optional<std::string> cursor,
                                                                      AttemptBudget budget) {
  nolu::log::Span span(nolu::log::Level::Debug, kReposTarget, "list_repos",
                       {nolu::log::field("org", org), nolu::log::field("limit", limit_text(limit)),
                        nolu::log::field("has_cursor", cursor.has_value())});
  const ListReposRequest request{std::move(org), ListReposRequestQuery{std::move(cursor), limit, std::nullopt}};
  const Exchange exchange(budget);
  const MorvaApiClient* a = &api;
  const ListReposRequest* r = &request;
  const HttpSendLimits* l = &exchange.limits;
  co_return co_await platform::spawn_blocking_stoppable([a, r, l] { return a->list_repos(*r, *l); }, exchange.stop);
}

}  // namespace

RepoClient OrgClient::repo(std::string name) const { return RepoClient(*this, std::move(name)); }

ReposClient OrgClient::repos() const { return ReposClient(*this); }

platform::Task<Result<Repo200ResponseRepo, RestError>> RepoClient::get() const {
  return get_repo_task(org_.client().api(), org_.client().retry(), org_.org(), name_);
}

RepoStream ReposClient::list(std::optional<std::uint32_t> limit) const {
  if (limit) {
    NOLU_DEBUG(kReposTarget, "listing repos", nolu::log::field("org", org_.org()), nolu::log::field("limit", *limit));
  } else {
    NOLU_DEBUG(kReposTarget, "listing repos", nolu::log::field("org", org_.org()));
  }
  MorvaApiClient api = org_.client().api();
  std::string org = org_.org();
  return paginate<Repo200Response>(org_.client().retry(),
                                   [api = std::move(api), org = std::move(org), limit](std::optional<std::string> cursor,
                                                                                       const AttemptBudget& budget) {
                                     return list_repos_attempt(api, org, limit, std::move(cursor), budget);
                                   });
}

}  // namespace nolu::sdk
