// Layout repository resolution at start: every selector of a custom layout
// becomes a canonical identity before the layout is presented.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/join_set.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

namespace {

using Resolution = Result<ResolvedRepository, DataError>;

// One selector to resolve, at the revision of the first mount using it.
struct Selector {
  std::string text;
  std::optional<vcs::Rev> rev;
};

std::vector<Selector> work_list(const PendingLayout& layout) {
  std::vector<Selector> out;
  out.reserve(layout.selectors.size());
  for (const std::string& text : layout.selectors) out.push_back(Selector{text, std::nullopt});
  std::vector<bool> seen(out.size(), false);
  for (const PendingMount& mount : layout.mounts) {
    if (mount.selector < out.size() && !seen[mount.selector]) {
      seen[mount.selector] = true;
      out[mount.selector].rev = mount.rev;
    }
  }
  return out;
}

DataError from_join(platform::TryJoinError<DataError>&& failure) {
  if (auto* error = std::get_if<DataError>(&failure)) return std::move(*error);
  // A resolution that panicked (or was cancelled by someone else).
  return DataError::internal(std::get<platform::JoinError>(failure).to_string());
}

}  // namespace

platform::Task<Result<NamespaceLayout, DataError>> NoluData::resolve_layout(std::string org, LayoutSpec spec) {
  auto pending = spec.validate();
  if (!pending) co_return make_unexpected(DataError(DataError::Layout{std::move(pending).error()}));
  const std::vector<Selector> selectors = work_list(*pending);

  // Each selector resolves in a task of the set, all at once. The set owns
  // them: the first failure cancels the others (try_join_all waits for them
  // to unwind), and if this task is cancelled, destroying the set cancels
  // them all. Each starts inside the caller's spans, so its events read as
  // part of this resolution.
  std::vector<log::SpanRecord> spans = log::current_span_stack().frames;
  platform::JoinSet<Resolution> resolutions;
  for (const Selector& selector : selectors) {
    auto resolve = [self = shared_from_this(), org, selector, spans]() -> platform::Task<Resolution> {
      log::current_span_stack().frames = spans;
      co_return co_await self->resolve_repository_selector(org, selector.text, selector.rev);
    };
    resolutions.spawn(std::move(resolve));
  }
  auto resolved = co_await resolutions.try_join_all();
  if (!resolved) co_return make_unexpected(from_join(std::move(resolved).error()));

  std::map<std::string, ResolvedRepository, std::less<>> by_selector;
  for (std::size_t i = 0; i < selectors.size(); ++i) by_selector.emplace(selectors[i].text, std::move((*resolved)[i]));
  auto layout = std::move(*pending).resolve(org, by_selector);
  if (!layout) co_return make_unexpected(DataError(DataError::Layout{std::move(layout).error()}));
  keys_.apply_layout_modes(*layout);
  co_return std::move(*layout);
}

platform::Task<Result<ResolvedRepository, DataError>> NoluData::resolve_repository_selector(
    std::string org, std::string selector, std::optional<vcs::Rev> rev) {
  auto entry = org_client_handle(org);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  // Held across the open and the registration.
  const platform::ReadGuard<> gate = co_await (*entry)->gate().read();
  auto client = org_client(org);
  if (!client) co_return make_unexpected(std::move(client).error());

  auto opened = co_await sdk::open_repository(sdk::OrgClient(std::move(*client), org),
                                              sdk::RepositorySelector::from(selector), std::move(rev));
  if (!opened) {
    co_return make_unexpected(DataError(
        ErrorWithContext{SdkContext{"resolve_layout_repository", selector}, sdk::SdkError(std::move(opened).error())}));
  }
  // Only the identity is kept: nothing is loaded until a mount is presented.
  const vcs::OpenRepoResponse& reply = opened->response;
  ResolvedRepository record{reply.repo_id, org, std::nullopt};
  if (!reply.repo_name.empty()) record.name = reply.repo_name;
  if (auto registered = register_reported_identity(record, selector); !registered) {
    co_return make_unexpected(std::move(registered).error());
  }
  co_return record;
}

}  // namespace nolu::core
