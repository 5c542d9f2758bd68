// The client against services that misbehave on purpose, served by our own
// loopback servers: a gRPC service that accepts calls and never answers,
// loops its page tokens, streams a blob without end or past the range, or
// answers a listing with millions of empty entries; a TCP peer that never
// speaks; an HTTP server whose body never ends. Each row runs in a child
// process of its own (the server in another), so that the row's peak memory
// can be read from the kernel: every call must end with the stated error,
// holding no more than a bound, far within its budget, or, when it waits
// for its budget to run out, within half the budget past a timer of the
// same length started beside it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"

namespace nolu::sdk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The retry budget of rows that end without waiting for it (in
// milliseconds): long, so that a busy machine never reaches it, and a row
// that retries until it runs out takes far longer than any right answer.
constexpr auto kBudget = 10s;
// The budget of rows that only wait for it to run out (a peer that never
// answers, or answers the same fault to every attempt): the wait is the
// row's whole cost, and what it shows does not depend on its length.
constexpr auto kWaitBudget = 1s;
// 30 M entries of two bytes each: an empty TreeEntry message.
constexpr std::size_t kEmptyEntries = 30'000'000;
constexpr std::uint64_t kRangeLength = 100'000;
constexpr std::uint64_t kBlobCap = 16 * kMiB;

// --- the misbehaving servers (in their own process) ----------------------------

enum class Behaviour { Stall, TokenCycle2, TokenCycle3, EndlessBlob, OversizedRange, EmptyEntries };

// One reactor per call: reads the request, then does what the behaviour
// says. The process is killed at the end of the row, so nothing is shut down.
// Field 1 (entries), length 0, thirty million times: 57 MiB, made once.
const std::string& empty_entries() {
  static const std::string listing = [] {
    std::string out(2 * kEmptyEntries, '\0');
    for (std::size_t i = 0; i < out.size(); i += 2) out[i] = 0x0A;
    return out;
  }();
  return listing;
}

class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Reactor(Behaviour behaviour) : behaviour_(behaviour) { StartRead(&request_); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    switch (behaviour_) {
      case Behaviour::Stall: return;  // accepted, never answered
      case Behaviour::TokenCycle2:
      case Behaviour::TokenCycle3: return answer_page(behaviour_ == Behaviour::TokenCycle2 ? 2 : 3);
      case Behaviour::EndlessBlob: return write_chunk(64 * 1024, false);
      case Behaviour::OversizedRange: return write_chunk(10'100, false);
      case Behaviour::EmptyEntries: return finish_with(empty_entries());
    }
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (behaviour_ == Behaviour::EndlessBlob) return write_chunk(64 * 1024, false);
    // Ten chunks of 10,100 bytes: 101,000 bytes for a 100,000-byte range.
    if (++written_ < 9) return write_chunk(10'100, false);
    if (written_ == 9) return write_chunk(10'100, true);
    Finish(grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  // Page "" names t1, t1 names t2, ..., the last names t1 again.
  void answer_page(int cycle) {
    std::vector<grpc::Slice> slices;
    (void)request_.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    auto request = vcs::decode<vcs::ListRefsRequest>(bytes);
    int asked = 0;
    if (request && request->page && !request->page->page_token.empty()) {
      asked = request->page->page_token.back() - '0';
    }
    vcs::ListRefsResponse response;
    vcs::RefInfo ref;
    ref.ref_name = "refs/heads/b" + std::to_string(asked);
    response.refs.push_back(ref);
    const std::string next = "t" + std::to_string(asked % cycle + 1);
    response.next_page_token.assign(next.begin(), next.end());
    finish_with(vcs::encode(response));
  }

  void write_chunk(std::size_t size, bool eof) {
    vcs::BlobChunk chunk;
    chunk.data.assign(size, 'x');
    chunk.eof = eof;
    const std::string bytes = vcs::encode(chunk);
    slice_ = grpc::Slice(bytes.data(), bytes.size());
    reply_ = grpc::ByteBuffer(&slice_, 1);
    StartWrite(&reply_);
  }

  void finish_with(const std::string& bytes) {
    slice_ = grpc::Slice(bytes.data(), bytes.size());
    reply_ = grpc::ByteBuffer(&slice_, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  Behaviour behaviour_;
  grpc::ByteBuffer request_;
  grpc::Slice slice_;
  grpc::ByteBuffer reply_;
  int written_ = 0;
};

class HostileService final : public grpc::CallbackGenericService {
 public:
  explicit HostileService(Behaviour behaviour) : behaviour_(behaviour) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(behaviour_);
  }

 private:
  Behaviour behaviour_;
};

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections and never says a word (nor reads past what the
// kernel buffers): neither an HTTP/2 handshake nor an HTTP answer.
void serve_silence(int listener) {
  std::vector<int> held;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    held.push_back(fd);
  }
}

// Answers every request with 200 and a body that never ends.
void serve_endless_body(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      const std::string filler(64 * 1024, ' ');
      while (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

struct Ports {
  int grpc = 0;
  std::uint16_t silent = 0;
  std::uint16_t endless_http = 0;
};

// Forks the server process; returns its pid and ports.
pid_t start_servers(Behaviour behaviour, Ports& ports) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (behaviour == Behaviour::EmptyEntries) (void)empty_entries();
    HostileService service(behaviour);
    grpc::ServerBuilder builder;
    Ports mine;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &mine.grpc);
    builder.RegisterCallbackGenericService(&service);
    builder.SetMaxSendMessageSize(-1);
    auto server = builder.BuildAndStart();
    const int silent = listen_loopback(mine.silent);
    const int http = listen_loopback(mine.endless_http);
    std::thread(serve_silence, silent).detach();
    std::thread(serve_endless_body, http).detach();
    (void)::write(pipe_fds[1], &mine, sizeof mine);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  const ssize_t n = ::read(pipe_fds[0], &ports, sizeof ports);
  ::close(pipe_fds[0]);
  return n == static_cast<ssize_t>(sizeof ports) ? pid : -1;
}

// --- the rows (each run in a child process) -------------------------------------

struct Outcome {
  std::string error;  // "CODE message", or "value"
  std::int64_t elapsed_ms = 0;
  std::uint64_t peak_bytes = 0;  // above the resident size when the call started
  // A timer of the row's budget started beside the call, for rows that
  // wait for their budget: how late the machine ends such a wait.
  std::int64_t reference_ms = 0;
};

struct Row {
  std::string name;
  Behaviour behaviour;
  // The call, given the client (REST and gRPC on the hostile servers) and
  // the ports; returns its error text.
  std::function<std::string(const NoluClient&, VcsClient&)> call;
  std::string error;  // the expected error text starts with this
  std::uint64_t max_peak_bytes;
  // For rows that do not wait for their budget; 10 times what any of them
  // takes on a busy machine, at least.
  std::chrono::milliseconds max_elapsed = kBudget + 1s;
  std::string rest_port = "silent";  // which server the REST base URL names
  bool grpc_to_silent_peer = false;  // the channel goes to the silent TCP peer
  std::chrono::seconds budget = kBudget;
  bool retried = true;  // false: one attempt (no delay fits the budget)
  bool waits_for_budget = false;  // its call ends when the budget runs out
};

std::string grpc_error(const VcsError& error) {
  const Status* status = error.status();
  return std::string(status_code_name(error.code().value_or(StatusCode::UNKNOWN))) + " " +
         (status ? status->message : std::string());
}

template <class T>
std::string outcome_of(const Result<T, VcsError>& result) {
  return result ? std::string("value") : grpc_error(result.error());
}

std::string drain_refs(VcsStream<vcs::RefInfo> stream) {
  return platform::block_on([](VcsStream<vcs::RefInfo> refs) -> platform::Task<std::string> {
    while (auto item = co_await refs.next()) {
      if (!*item) co_return grpc_error(item->error());
    }
    co_return "value";
  }(std::move(stream)));
}

std::string list_repos(const NoluClient& client) {
  auto listed = platform::block_on(OrgClient(client, "acme").repos().list().collect());
  if (listed) return "value";
  const RestClientFailure* failure = listed.error().failure();
  return failure ? failure->message : listed.error().debug_string();
}

std::uint64_t status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
  }
  return 0;
}

// The child: builds the client, resets the peak resident size, runs the
// row's call and reports (error, elapsed, peak growth) through `out`.
[[noreturn]] void run_row(const Row& row, const Ports& ports, int out) {
  RetryConfig retry;
  retry.max_elapsed_time = row.budget;
  retry.initial_interval = row.retried ? std::chrono::milliseconds(50) : std::chrono::hours(1);
  retry.max_interval = row.retried ? retry.max_interval : std::chrono::hours(1);
  const std::uint16_t rest = row.rest_port == "endless" ? ports.endless_http : ports.silent;
  auto built = NoluClient::builder()
                   .with_grpc_endpoint("http://127.0.0.1:" +
                                       std::to_string(row.grpc_to_silent_peer ? ports.silent : ports.grpc))
                   .with_base_url("http://127.0.0.1:" + std::to_string(rest) + "/v1")
                   .with_api_key(platform::SecretString("k"))
                   .with_retry(retry)
                   .with_max_blob_bytes(kBlobCap)
                   .build();
  std::string error = "cannot build the client";
  Outcome outcome;
  if (built) {
    auto vcs = VcsClient::create(built->channel(), built->api_key(), "repo", retry, built->max_blob_bytes());
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts from here
    const std::uint64_t before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto since_start = [start] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    std::optional<platform::JoinHandle<std::int64_t>> reference;
    if (row.waits_for_budget) {
      reference.emplace(platform::spawn([](std::chrono::milliseconds budget, auto since) -> platform::Task<std::int64_t> {
        co_await platform::sleep_for(budget);
        co_return since();
      }(std::chrono::duration_cast<std::chrono::milliseconds>(row.budget), since_start)));
    }
    error = row.call(*built, *vcs);
    outcome.elapsed_ms = since_start();
    const std::uint64_t peak = status_kib("VmHWM:");
    outcome.peak_bytes = peak > before ? (peak - before) * 1024 : 0;
    if (reference) outcome.reference_ms = platform::block_on(reference->join()).value_or(-1);
  }
  std::ostringstream line;
  line << outcome.elapsed_ms << ' ' << outcome.peak_bytes << ' ' << outcome.reference_ms << ' ' << error;
  const std::string text = line.str();
  (void)::write(out, text.data(), text.size());
  ::_exit(0);
}

// Runs one row in a child next to its servers; nullopt if the child died or
// hung (killed after a generous grace).
std::optional<Outcome> run_isolated(const Row& row) {
  Ports ports;
  const pid_t server = start_servers(row.behaviour, ports);
  if (server < 0) return std::nullopt;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_row(row, ports, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  std::string text;
  pollfd wait{pipe_fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::istringstream in(text);
  Outcome out;
  if (!(in >> out.elapsed_ms >> out.peak_bytes >> out.reference_ms)) return std::nullopt;
  std::getline(in >> std::ws, out.error);
  return out;
}

// A row that only waits for its budget to run out, under kWaitBudget.
Row waiting(Row row) {
  row.budget = kWaitBudget;
  row.waits_for_budget = true;
  return row;
}

std::vector<Row> rows() {
  const vcs::BlobOid blob = vcs::git_blob_id(std::string_view("anything"));
  const vcs::TreeOid tree{};
  const std::string not_advancing(kRepeatedPageTokenMessage);
  return {
      waiting({"a stalled blob stream after accept", Behaviour::Stall,
               [=](const NoluClient&, VcsClient& c) {
                 return outcome_of(platform::block_on(c.get_blob(blob, 0, 0)));
               },
               "DEADLINE_EXCEEDED no message from the service within", 32 * kMiB}),
      waiting({"a stalled tree page after accept", Behaviour::Stall,
               [=](const NoluClient&, VcsClient& c) {
                 return outcome_of(platform::block_on(c.list_tree_with_prefetch(tree, {}, 500, 5)));
               },
               "DEADLINE_EXCEEDED", 32 * kMiB}),
      waiting({"a stalled apply_ops (its policy call) after accept", Behaviour::Stall,
               [=](const NoluClient&, VcsClient& c) {
                 std::vector<vcs::Op> ops(1);
                 ops[0].op = vcs::op::Op(vcs::OpDelete{"a", false});
                 // The policy call stalls first, then (were it answered) ApplyOps.
                 return outcome_of(platform::block_on(c.apply_ops(vcs::ChangeId{}, std::move(ops))));
               },
               "DEADLINE_EXCEEDED", 32 * kMiB}),
      waiting({"a blob read from a peer that never speaks HTTP/2", Behaviour::Stall,
               [=](const NoluClient&, VcsClient& c) {
                 return outcome_of(platform::block_on(c.get_blob(blob, 0, 0)));
               },
               "DEADLINE_EXCEEDED", 32 * kMiB, kBudget + 1s, "silent", true}),
      {"page tokens cycling t1, t2", Behaviour::TokenCycle2,
       [](const NoluClient&, VcsClient& c) { return drain_refs(c.list_refs("refs/heads/", 1)); },
       "INTERNAL " + not_advancing, 32 * kMiB},
      {"page tokens cycling t1, t2, t3", Behaviour::TokenCycle3,
       [](const NoluClient&, VcsClient& c) { return drain_refs(c.list_refs("refs/heads/", 1)); },
       "INTERNAL " + not_advancing, 32 * kMiB},
      {"a blob stream without end, size unknown", Behaviour::EndlessBlob,
       [=](const NoluClient&, VcsClient& c) { return outcome_of(platform::block_on(c.get_blob(blob, 0, 0))); },
       "OUT_OF_RANGE blob stream exceeded the client's limit", kBlobCap + 48 * kMiB},
      // A reply past what the read knows it must get ends the call at
      // once: the same request would get the same reply.
      {"a blob stream without end, size known", Behaviour::EndlessBlob,
       [=](const NoluClient&, VcsClient& c) {
         return outcome_of(platform::block_on(c.get_blob(blob, 0, 0, 4 * kMiB)));
       },
       "INTERNAL blob stream sent more than requested", 4 * kMiB + 48 * kMiB, 3s},
      {"a range answered with more bytes than asked", Behaviour::OversizedRange,
       [=](const NoluClient&, VcsClient& c) { return outcome_of(platform::block_on(c.get_blob(blob, 0, kRangeLength))); },
       "INTERNAL blob stream sent more than requested", 32 * kMiB, 3s},
      {"a listing of 30 M empty entries", Behaviour::EmptyEntries,
       [=](const NoluClient&, VcsClient& c) {
         return outcome_of(platform::block_on(c.list_tree_with_prefetch(tree, {}, 500, 5)));
       },
       // One attempt, with time for 57 MiB to cross a loaded machine: it
       // fails at the first entry, never holding the decoded listing.
       "INTERNAL failed to decode Protobuf message", 4 * 2 * kEmptyEntries, 11s, "silent", false, 10s, false},
      {"a REST body without end", Behaviour::Stall, [](const NoluClient& n, VcsClient&) { return list_repos(n); },
       "error sending request for url", kDefaultMaxRestBodyBytes + 48 * kMiB, kBudget + 1s, "endless"},
      waiting({"a REST server that never answers", Behaviour::Stall,
               [](const NoluClient& n, VcsClient&) { return list_repos(n); }, "error sending request for url",
               32 * kMiB}),
      {"a REST server that never answers, the caller cancelling", Behaviour::Stall,
       [](const NoluClient& n, VcsClient&) {
         auto running = platform::spawn([](OrgClient org) -> platform::Task<std::string> {
           RepoStream stream = org.repos().list();  // outlives its collect()
           auto listed = co_await stream.collect();
           if (listed) co_return "value";
           const RestClientFailure* failure = listed.error().failure();
           co_return failure && failure->kind == RestClientFailure::Kind::Cancelled ? "cancelled"
                                                                                     : listed.error().debug_string();
         }(OrgClient(n, "acme")));
         std::this_thread::sleep_for(300ms);
         running.cancel();
         // Ended by the cancellation, either inside the exchange (the
         // listing's error) or at the task's next suspension.
         auto joined = platform::block_on(running.join());
         if (!joined) return joined.error().is_cancelled() ? std::string("cancelled") : joined.error().to_string();
         return *joined;
       },
       "cancelled", 32 * kMiB, 3s},
  };
}

TEST(HostileService, EveryCallEndsWithinItsBudgetWithItsErrorAndBoundedMemory) {
  for (Row row : rows()) {
    SCOPED_TRACE(row.name);
    const std::optional<Outcome> out = run_isolated(row);
    ASSERT_TRUE(out) << "the row's process died or hung";
    std::printf("  %-60s %6lld ms (timer %lld ms), peak +%llu MiB\n", row.name.c_str(),
                static_cast<long long>(out->elapsed_ms), static_cast<long long>(out->reference_ms),
                static_cast<unsigned long long>(out->peak_bytes / kMiB));
    EXPECT_EQ(out->error.rfind(row.error, 0), 0u) << out->error;
    if (row.waits_for_budget) {
      ASSERT_GT(out->reference_ms, 0);
      EXPECT_LE(std::chrono::milliseconds(out->elapsed_ms),
                std::chrono::milliseconds(out->reference_ms) + std::chrono::milliseconds(row.budget) / 2);
    } else {
      EXPECT_LE(std::chrono::milliseconds(out->elapsed_ms), row.max_elapsed);
    }
    EXPECT_LE(out->peak_bytes, row.max_peak_bytes) << out->peak_bytes / kMiB << " MiB";
  }
}

}  // namespace
}  // namespace nolu::sdk::test
