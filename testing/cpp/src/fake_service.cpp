/*
 * Runs the fake service as a child process and drives it with JSON requests over loopback HTTP.
 * start() sets up pipes, spawns the child and has read_ports() take the port numbers from the
 * first line of its output; stop() ends the process group and reaps the child. The shorthand calls
 * all go through control(), which borrows a libcurl handle from ControlConnections and turns
 * failures into FakeServiceError. The pool has its own mutex, but the process fields have none, so
 * start() and stop() must not overlap with calls.
 */
#include "nolu/testing/fake_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. It is passed on so that the child gets the test's
// environment.
extern char** environ;

namespace nolu::testing {
namespace {

FakeServiceError local_error(std::string message) { return {0, std::move(message)}; }

// Reads errno, so call it right after the failing function, before any close() can overwrite the
// value.
FakeServiceError errno_error(std::string_view what) {
  return local_error(std::string(what) + ": " + std::strerror(errno));
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// that dup2 onto 0/1 in the child always clears close-on-exec (dup2 of a
// descriptor onto itself would not) and no other child inherits them.
Result<std::pair<int, int>, FakeServiceError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return make_unexpected(errno_error("pipe2"));
  for (int& fd : fds) {
    if (fd > 2) continue;
    // Asks for the lowest free descriptor from 3 up. If the test process runs with stdin closed,
    // for instance, pipe2 can return 0, which is moved here.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const auto err = errno_error("fcntl");
      // The loop variable is a reference, so an end that was already moved is closed under its new
      // number.
      close(fds[0]);
      close(fds[1]);
      return make_unexpected(err);
    }
    close(fd);
    fd = moved;
  }
  return std::pair{fds[0], fds[1]};
}

void ensure_curl() {
  // Global initialisation must not be run by several threads at once in older libcurl setups, so
  // call_once makes concurrent first users wait for one run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback. Returning a count other than the one received would make libcurl abort
// the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The contains() test must come first, because operator[] on a const object requires the key to
// exist. The range test matters because the value ends up in 16 bits, where 70000 would turn into
// 4464.
bool valid_port(const nlohmann::json& ports, const char* key) {
  return ports.contains(key) && ports[key].is_number_unsigned() && ports[key].get<unsigned>() > 0 &&
         ports[key].get<unsigned>() <= 65535;
}

}  // namespace

// Idle easy handles, each holding its open connection to the control
// endpoint: a call takes one (or makes one) and puts it back when done. A
// forked child never touches them (the connections are its parent's): its
// calls use handles of their own.
class ControlConnections {
 public:
  ControlConnections() : owner_(getpid()) {}
  ControlConnections(const ControlConnections&) = delete;
  ControlConnections& operator=(const ControlConnections&) = delete;
  ~ControlConnections() { close_all(); }

  // A handle with its options reset and its connection kept; nullptr when
  // libcurl cannot make one.
  CURL* take() {
    // The process check comes before the lock: a fork can copy the mutex while another thread of
    // the parent holds it, and the child would then wait forever.
    if (getpid() != owner_) return curl_easy_init();
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* curl = idle_.back();
        idle_.pop_back();
        // The options of the last call still point at that call's local buffers and freed header
        // list. The reset drops them but keeps the open connection.
        curl_easy_reset(curl);
        return curl;
      }
    }
    return curl_easy_init();
  }

  // Takes ownership of the handle. The pool has no upper limit, but since take() prefers idle
  // handles it grows only with the number of calls in flight at once.
  void give_back(CURL* curl) {
    if (getpid() != owner_) {
      curl_easy_cleanup(curl);
      return;
    }
    std::lock_guard lock(mu_);
    idle_.push_back(curl);
  }

  // Closes every idle connection (the fake stopped).
  void close_all() {
    if (getpid() != owner_) return;
    std::lock_guard lock(mu_);
    // Handles out on a call are not in idle_, so they are left alone here.
    for (CURL* curl : idle_) curl_easy_cleanup(curl);
    idle_.clear();
  }

 private:
  const pid_t owner_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

std::string FakeServiceError::to_string() const {
  if (http_status == 0) return "fake service: " + message;
  return "fake service control API answered " + std::to_string(http_status) + ": " + message;
}

FakeService::FakeService() : FakeService(FakeServiceOptions{}) {}

FakeService::FakeService(FakeServiceOptions options)
    : options_(std::move(options)), connections_(std::make_unique<ControlConnections>()) {
  if (options_.python.empty()) options_.python = NOLU_FAKE_SERVICE_PYTHON;
  if (options_.main_py.empty()) options_.main_py = NOLU_FAKE_SERVICE_MAIN;
}

// Runs before the members are destroyed, which matters because stop() still uses connections_.
FakeService::~FakeService() { stop(); }

Result<void, FakeServiceError> FakeService::start() {
  if (running()) return make_unexpected(local_error("already started"));
  ensure_curl();
  auto in = NOLU_TRY(make_pipe());
  // Not wrapped in NOLU_TRY like the first pipe, because an early return here has to close that
  // pipe's two ends.
  auto out = make_pipe();
  if (!out) {
    close(in.first);
    close(in.second);
    return make_unexpected(out.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads from the first pipe and writes to the second. Its stderr is not redirected, so
  // it shares the test's stderr.
  posix_spawn_file_actions_adddup2(&actions, in.first, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->second, STDOUT_FILENO);

  // The fake leads its own process group, so stop() can end it together with
  // anything it started; it starts with default signal handling whatever the
  // test process has blocked or ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid, which is why stop() can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> args{options_.python, options_.main_py};
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  // argv points into the strings of `args`, so `args` must be complete before this loop and must
  // outlive the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so `python` has to be a usable path. It returns the error
  // number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, options_.python.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends. If it kept the write end of the output
  // pipe, read_ports() would never see end of file when the fake dies early.
  close(in.first);
  close(out->second);
  if (rc != 0) {
    close(in.second);
    close(out->first);
    return make_unexpected(
        local_error("cannot spawn " + options_.python + ": " + std::strerror(rc)));
  }
  // Stored before the ports are read, so that stop() can end the child if that step fails.
  pid_ = pid;
  stdin_fd_ = in.second;

  auto ports = read_ports(out->first);
  // Nothing more is read from stdout: the fake writes only its ports line there.
  close(out->first);
  if (!ports) {
    stop();
    return make_unexpected(ports.error());
  }
  return {};
}

// Leaves `fd` open for the caller to close. The line may arrive in several pieces, so it is
// collected until a newline shows up.
Result<void, FakeServiceError> FakeService::read_ports(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // Worked out anew on each pass, so that signals and partial reads cannot stretch the limit:
    // with 60000 ms allowed and 200 ms gone, the next poll waits at most 59800 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return make_unexpected(local_error("no ports line before the start timeout"));
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(errno_error("poll"));
    }
    // The check at the top of the loop then reports the timeout.
    if (ready == 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(errno_error("read"));
    }
    if (n == 0) return make_unexpected(local_error("the fake exited during start-up"));
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  // Without exceptions, bad input gives a discarded value, which is_object() turns down.
  const auto ports = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!ports.is_object() || !valid_port(ports, "grpc") || !valid_port(ports, "rest") ||
      !valid_port(ports, "control")) {
    return make_unexpected(local_error("unexpected ports line: " + line));
  }
  // Assigned after all three ports have passed, so a bad line leaves the old values untouched.
  grpc_port_ = ports["grpc"].get<std::uint16_t>();
  rest_port_ = ports["rest"].get<std::uint16_t>();
  control_port_ = ports["control"].get<std::uint16_t>();
  return {};
}

void FakeService::stop() {
  // Makes a repeated call, or one before start(), do nothing.
  if (pid_ <= 0) return;
  connections_->close_all();
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // A negative pid addresses the whole process group.
  kill(-pid_, SIGTERM);
  bool reaped = false;
  const auto grace_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < grace_end) {
    // Polls every 5 ms for up to 5 seconds. ECHILD means there is no such child left to wait for,
    // for example because other code reaped it, so that counts as done.
    const pid_t r = waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Also ends anything the fake left in its group.
  kill(-pid_, SIGKILL);
  // The child has been sent SIGKILL by now, so a blocking wait is acceptable. It is still needed,
  // as an unreaped child would remain a zombie.
  if (!reaped) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // From here running() is false and start() may be called again. The port fields keep their last
  // values.
  pid_ = -1;
}

std::string FakeService::grpc_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(grpc_port_);
}

std::string FakeService::grpc_target() const { return "127.0.0.1:" + std::to_string(grpc_port_); }

std::string FakeService::rest_base_url() const {
  return "http://127.0.0.1:" + std::to_string(rest_port_) + "/v1";
}

Result<nlohmann::json, FakeServiceError> FakeService::control(std::string_view path,
                                                              const nlohmann::json& body) const {
  if (!running()) return make_unexpected(local_error("not started"));
  ensure_curl();
  // The handle belongs to this call alone until give_back(), so concurrent calls get different
  // ones.
  CURL* curl = connections_->take();
  if (curl == nullptr) return make_unexpected(local_error("curl_easy_init failed"));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
  const std::string payload = body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, which could otherwise send loopback requests
  // elsewhere.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Limits connecting only. No limit is set on the whole request, so a long /wait call can run its
  // course.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the text, so `payload` has to live until the
  // transfer is over.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status must be read before give_back(), after which another thread may take and reset the
  // handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  connections_->give_back(curl);
  if (rc != CURLE_OK) {
    return make_unexpected(local_error("control request " + std::string(path) + " failed: " +
                                       curl_easy_strerror(rc)));
  }
  auto json = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (status != 200) {
    // Prefers the text in the "error" field and falls back to the raw body, so an answer that is
    // not JSON still shows up in the message.
    const std::string message = json.is_object() && json.contains("error") &&
                                        json["error"].is_string()
                                    ? json["error"].get<std::string>()
                                    : answer;
    return make_unexpected(FakeServiceError{static_cast<int>(status), message});
  }
  if (json.is_discarded()) {
    return make_unexpected(local_error("control answer is not JSON: " + answer));
  }
  return json;
}

Result<void, FakeServiceError> FakeService::reset() const {
  NOLU_TRY(control("/reset"));
  return {};
}

Result<void, FakeServiceError> FakeService::create_org(std::string_view org,
                                                       std::string_view api_key) const {
  // A braced list of pairs that all start with a string becomes a JSON object, here with the keys
  // name and api_key.
  NOLU_TRY(control("/orgs", {{"name", org}, {"api_key", api_key}}));
  return {};
}

Result<SeededRepo, FakeServiceError> FakeService::create_repo(std::string_view org,
                                                              std::string_view name,
                                                              const nlohmann::json& files,
                                                              const nlohmann::json& extra) const {
  // Starts from `extra` and then sets the three named fields, so the arguments win over equal keys
  // in it. An `extra` that is not an object is ignored.
  nlohmann::json request = extra.is_object() ? extra : nlohmann::json::object();
  request["org"] = org;
  request["name"] = name;
  request["files"] = files;
  auto record = NOLU_TRY(control("/repos", request));
  SeededRepo repo;
  repo.org = std::string(org);
  repo.name = std::string(name);
  // A field absent from the answer becomes an empty string and not an error. These reads must come
  // before `record` is moved from below.
  repo.repo_id = record.value("repo_id", "");
  repo.change_id = record.value("change_id", "");
  repo.commit_oid = record.value("commit_oid", "");
  repo.tree_oid = record.value("tree_oid", "");
  repo.record = std::move(record);
  return repo;
}

Result<SeededRepo, FakeServiceError> FakeService::seed_repo(std::string_view org,
                                                            std::string_view api_key,
                                                            std::string_view name,
                                                            const nlohmann::json& files,
                                                            const nlohmann::json& extra) const {
  auto created = create_org(org, api_key);
  // Status 409 stands for an organisation that already exists. Any other failure, including status
  // 0 for no answer, ends the call before a repository is requested.
  if (!created && created.error().http_status != 409) return make_unexpected(created.error());
  return create_repo(org, name, files, extra);
}

Result<std::int64_t, FakeServiceError> FakeService::add_fault(const nlohmann::json& rule) const {
  const auto answer = NOLU_TRY(control("/faults", rule));
  // An answer without an id gives -1.
  return answer.value("id", std::int64_t{-1});
}

Result<nlohmann::json, FakeServiceError> FakeService::calls(std::string_view method) const {
  nlohmann::json request = nlohmann::json::object();
  if (!method.empty()) request["method"] = method;
  auto answer = NOLU_TRY(control("/calls", request));
  // If the answer object has no "calls" key, operator[] adds a null there, and the caller receives
  // that null.
  return std::move(answer["calls"]);
}

Result<void, FakeServiceError> FakeService::clear_calls() const {
  NOLU_TRY(control("/calls/clear"));
  return {};
}

Result<std::int64_t, FakeServiceError> FakeService::wait_for(std::string_view condition,
                                                             std::string_view method,
                                                             std::int64_t count,
                                                             double timeout_s) const {
  // The waiting happens in the fake: this thread blocks in control() until the answer comes.
  // `timeout_s` travels as seconds in the request and sets no limit on the client side.
  nlohmann::json request{{"condition", condition}, {"count", count}, {"timeout", timeout_s}};
  if (!method.empty()) request["method"] = method;
  const auto answer = NOLU_TRY(control("/wait", request));
  return answer.value("count", std::int64_t{-1});
}

}  // namespace nolu::testing
