#pragma once
// The page loop of the paged listings (ListChanges, ListRefs): a lazy stream
// of the items of successive pages, each page one retried call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/page_tokens.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/sdk/retry_loop.hpp"
#include "nolu/sdk/vcs_stream.hpp"
#include "nolu/vcs/messages.hpp"

namespace nolu::sdk {

// The error of a listing whose service answered a page with a token the
// listing had already followed (the one that asked for the page, or any
// earlier one): following it would fetch the same pages for ever.
inline constexpr std::string_view kRepeatedPageTokenMessage =
    "paged listing did not advance: the service returned a page token this listing had already followed";

// One attempt at one page: (page token, page size) -> the response. Called
// afresh for every attempt, with a copy of the current token.
template <class Resp>
using PageFn = std::function<platform::Task<Result<Resp, Status>>(vcs::Bytes, std::uint32_t)>;
// The same, also given what is left of the page's retry budget (the
// deadline of a unary page call).
template <class Resp>
using BudgetedPageFn =
    std::function<platform::Task<Result<Resp, Status>>(vcs::Bytes, std::uint32_t, const AttemptBudget&)>;

namespace detail {

template <class Resp, class Item>
class PageSource final : public VcsStream<Item>::Source {
 public:
  using StreamItem = typename VcsStream<Item>::Item;
  using Items = std::vector<Item> Resp::*;

  PageSource(RetryConfig retry, std::optional<std::uint32_t> page_size, BudgetedPageFn<Resp> page, Items items)
      : retry_(std::move(retry)), page_size_(page_size.value_or(0)), page_(std::move(page)), items_member_(items) {}

  platform::Task<std::optional<StreamItem>> next() override {
    while (pos_ >= items_.size()) {
      if (fetched_) {
        if (next_token_.empty()) co_return std::nullopt;
        token_ = std::move(next_token_);
        next_token_.clear();
      } else {
        (void)followed_.first_time(token_);
      }
      // A fresh retry run (and budget) for every page.
      Result<Resp, Status> page = co_await retry_grpc(
          retry_, [this](const AttemptBudget& budget) { return page_(token_, page_size_, budget); });
      if (!page) co_return StreamItem(make_unexpected(VcsError::grpc(std::move(page).error())));
      fetched_ = true;
      if (!page->next_page_token.empty() && !followed_.first_time(page->next_page_token)) {
        co_return StreamItem(
            make_unexpected(VcsError::grpc(Status(StatusCode::INTERNAL, std::string(kRepeatedPageTokenMessage)))));
      }
      next_token_ = std::move(page->next_page_token);
      items_ = std::move((*page).*items_member_);
      pos_ = 0;
    }
    co_return StreamItem(std::move(items_[pos_++]));
  }

 private:
  RetryConfig retry_;
  std::uint32_t page_size_;
  BudgetedPageFn<Resp> page_;
  Items items_member_;
  bool fetched_ = false;
  vcs::Bytes token_;       // the token of the page being (or last) fetched
  vcs::Bytes next_token_;  // from the current page's response
  PageTokens followed_;    // every token asked with so far
  std::vector<Item> items_;
  std::size_t pos_ = 0;
};

}  // namespace detail

// Items of all pages in order, fetched lazily: the next page only when every
// item of the current one has been taken. Pages start with an empty token
// and follow each response's next_page_token until one is empty. A page
// whose fetch fails (after its retries) ends the stream with one error
// item; so does a page that returns a token the listing has already
// followed (it would never advance).
template <class Resp, class Item>
[[nodiscard]] VcsStream<Item> grpc_paginate(RetryConfig retry, std::optional<std::uint32_t> page_size,
                                            BudgetedPageFn<Resp> page, std::vector<Item> Resp::*items) {
  return VcsStream<Item>(
      std::make_unique<detail::PageSource<Resp, Item>>(std::move(retry), page_size, std::move(page), items));
}

template <class Resp, class Item>
[[nodiscard]] VcsStream<Item> grpc_paginate(RetryConfig retry, std::optional<std::uint32_t> page_size,
                                            PageFn<Resp> page, std::vector<Item> Resp::*items) {
  BudgetedPageFn<Resp> budgeted = [page = std::move(page)](vcs::Bytes token, std::uint32_t size,
                                                           const AttemptBudget&) { return page(std::move(token), size); };
  return grpc_paginate<Resp, Item>(std::move(retry), page_size, std::move(budgeted), items);
}

}  // namespace nolu::sdk
