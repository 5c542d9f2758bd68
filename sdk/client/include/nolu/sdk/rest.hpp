#pragma once
// The two REST operations of the handles on an organisation and a repository
// (repo_handles.hpp): reading one repository record and listing an
// organisation's repositories page by page. Each runs under the REST retry
// policy; the blocking HTTP exchange runs on the runtime's blocking pool.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/api_client.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/page_tokens.hpp"
#include "nolu/sdk/repo_handles.hpp"
#include "nolu/sdk/rest_model.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/sdk/retry_loop.hpp"

namespace nolu::sdk {

inline constexpr std::string_view kRepoTarget = "nolu_dev::client::repo";
inline constexpr std::string_view kReposTarget = "nolu_dev::client::repos";
inline constexpr std::string_view kPaginationTarget = "nolu_dev::client::pagination";

// What the cursor loop needs of a page.
template <class Page>
struct PaginatedResponse;

template <>
struct PaginatedResponse<Repo200Response> {
  using Item = Repo200ResponseRepo;
  [[nodiscard]] static std::vector<Item> items(Repo200Response&& page) { return std::move(page.repos); }
  [[nodiscard]] static const std::optional<std::string>& next_cursor(const Repo200Response& page) {
    return page.next_cursor;
  }
  [[nodiscard]] static bool has_more(const Repo200Response& page) { return page.has_more; }
};

// A lazily fetched stream of the items of consecutive pages. Nothing is
// requested until `next` is first awaited. Each page is one retried call
// with its own budget. A failed page ends the stream with one error item;
// so does a page that names as its next cursor one the stream has already
// followed (a listing that would never advance).
template <class Page>
class PageStream {
 public:
  using Traits = PaginatedResponse<Page>;
  using Item = typename Traits::Item;
  // One attempt at the page after `cursor` (absent: the first page), given
  // what is left of the page's retry budget.
  using PageFn = std::function<platform::Task<Result<Page, RestError>>(std::optional<std::string> cursor,
                                                                       const AttemptBudget& budget)>;

  PageStream(RetryConfig retry, PageFn fetch) : retry_(std::move(retry)), fetch_(std::move(fetch)) {}

  // The next item; an error as the final item; nullopt once finished.
  // One caller at a time, and the stream must outlive the awaited task.
  [[nodiscard]] platform::Task<std::optional<Result<Item, RestError>>> next();

  // Every remaining item, stopping at (and returning) the first error.
  [[nodiscard]] platform::Task<Result<std::vector<Item>, RestError>> collect();

 private:
  RetryConfig retry_;
  PageFn fetch_;
  std::optional<std::string> cursor_;
  PageTokens followed_;  // every cursor followed so far
  std::deque<Item> buffered_;
  bool last_page_ = false;  // no page follows the buffered items
  bool finished_ = false;
};

// The generic cursor loop.
template <class Page>
[[nodiscard]] PageStream<Page> paginate(RetryConfig retry, typename PageStream<Page>::PageFn fetch) {
  return PageStream<Page>(std::move(retry), std::move(fetch));
}

using RepoStream = PageStream<Repo200Response>;

// The organisation's repository list.
class ReposClient {
 public:
  explicit ReposClient(OrgClient org) : org_(std::move(org)) {}

  // Logs "listing repos" (DEBUG, org, limit) and returns the stream; each
  // page attempt runs in a DEBUG span `list_repos` (org, limit,
  // has_cursor). `limit` must be 1..100 when given.
  [[nodiscard]] RepoStream list(std::optional<std::uint32_t> limit = std::nullopt) const;

 private:
  OrgClient org_;
};

// ---------------------------------------------------------------------------

template <class Page>
platform::Task<std::optional<Result<typename PageStream<Page>::Item, RestError>>> PageStream<Page>::next() {
  using Out = std::optional<Result<Item, RestError>>;
  for (;;) {
    if (!buffered_.empty()) {
      Item item = std::move(buffered_.front());
      buffered_.pop_front();
      co_return Out(std::move(item));
    }
    if (finished_ || last_page_) {
      finished_ = true;
      co_return Out();
    }
    NOLU_TRACE(kPaginationTarget, "fetching page", nolu::log::field("cursor", cursor_ ? *cursor_ : "None"));
    auto page = co_await retry_rest(retry_, [this](const AttemptBudget& budget) { return fetch_(cursor_, budget); });
    if (!page) {
      finished_ = true;
      co_return Out(make_unexpected(std::move(page).error()));
    }
    const auto& next_cursor = Traits::next_cursor(*page);
    const bool has_more = Traits::has_more(*page);
    NOLU_TRACE(kPaginationTarget, "page received", nolu::log::field("has_more", has_more),
               nolu::log::field("next_cursor", next_cursor ? *next_cursor : "None"));
    if (has_more && next_cursor && !followed_.first_time(*next_cursor)) {
      finished_ = true;
      co_return Out(make_unexpected(RestError::client(
          RestClientFailure::Kind::Pagination,
          "pagination stalled: the service returned a cursor this listing had already followed", *next_cursor)));
    }
    if (has_more && next_cursor) {
      cursor_ = *next_cursor;
    } else {
      last_page_ = true;
    }
    for (auto& item : Traits::items(std::move(*page))) buffered_.push_back(std::move(item));
  }
}

template <class Page>
platform::Task<Result<std::vector<typename PageStream<Page>::Item>, RestError>> PageStream<Page>::collect() {
  std::vector<Item> out;
  while (auto item = co_await next()) {
    if (!*item) co_return make_unexpected(std::move(*item).error());
    out.push_back(std::move(**item));
  }
  co_return out;
}

}  // namespace nolu::sdk
