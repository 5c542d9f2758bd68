#pragma once
// The client's light handles on an organisation and a repository, without
// the REST operations' machinery (rest.hpp): what opening a repository over
// gRPC needs, so its callers need not parse the REST layer and its JSON.
#include <string>
#include <utility>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/error.hpp"

namespace nolu::sdk {

class RepoClient;
class ReposClient;
struct Repo200ResponseRepo;  // rest_model.hpp

// One organisation of a NoluClient. Cheap to copy (shares the connections).
class OrgClient {
 public:
  OrgClient(NoluClient client, std::string org) : client_(std::move(client)), org_(std::move(org)) {}

  [[nodiscard]] const NoluClient& client() const noexcept { return client_; }
  [[nodiscard]] const std::string& org() const noexcept { return org_; }
  [[nodiscard]] RepoClient repo(std::string name) const;
  // rest.hpp
  [[nodiscard]] ReposClient repos() const;

 private:
  NoluClient client_;
  std::string org_;
};

// One repository of an organisation.
class RepoClient {
 public:
  RepoClient(OrgClient org, std::string name) : org_(std::move(org)), name_(std::move(name)) {}

  [[nodiscard]] const OrgClient& org() const noexcept { return org_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // GET {base}/{org}/{repo} under the REST retry policy, in a DEBUG span
  // `get` (org, repo); a failure logs one DEBUG event with `error` first.
  // The returned task holds copies of everything it needs. Awaiting it
  // takes rest.hpp.
  [[nodiscard]] platform::Task<Result<Repo200ResponseRepo, RestError>> get() const;

 private:
  OrgClient org_;
  std::string name_;
};

}  // namespace nolu::sdk
