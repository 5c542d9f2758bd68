// Rendering conflicted files (`materialize_conflict`), beside two references
// over the same bytes in the same run: splitting the three terms into lines
// and copying them out once (the least any line merge must do), and
// `git merge-file -p --diff3` on the same three files (a process per
// merge, files already written, output to /dev/null).
//
// Inputs: a base of source-like lines (mostly distinct, every tenth a
// blank or brace line) and two sides that each replace 1% of its lines at
// random places; 1 MiB and 16 MiB. And the repetitive extreme: base and
// sides of 100,000 lines each drawn at random from three distinct lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "conflict/conflict.hpp"

extern char** environ;

namespace {

using nolu::core::conflict::materialize_conflict;
using Bytes = std::vector<std::uint8_t>;

struct Terms {
  Bytes side1, base, side2;
};

Bytes join(const std::vector<std::string>& lines) {
  Bytes out;
  for (const std::string& l : lines) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// About `bytes` of base, ~42 bytes a line; each side replaces 1% of lines.
Terms source_like(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> base;
  std::size_t size = 0;
  for (std::size_t i = 0; size < bytes; ++i) {
    std::string line;
    switch (rng() % 10) {
      case 0: line = "\n"; break;
      case 1: line = "    }\n"; break;
      default:
        line = "    value_" + std::to_string(i) + " = compute(" + std::to_string(rng() % 100000) + ", other);\n";
    }
    size += line.size();
    base.push_back(std::move(line));
  }
  const auto side = [&](const char* tag) {
    std::vector<std::string> s = base;
    for (std::size_t k = 0; k < base.size() / 100; ++k) {
      const std::size_t at = rng() % s.size();
      s[at] = std::string("    changed_") + tag + "_" + std::to_string(k) + " = 1;\n";
    }
    return join(s);
  };
  Terms t;
  t.side1 = side("a");
  t.side2 = side("b");
  t.base = join(base);
  return t;
}

Terms three_lines(std::size_t lines, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string pool[] = {"alpha\n", "beta\n", "gamma\n"};
  const auto draw = [&] {
    std::vector<std::string> out(lines);
    for (auto& l : out) l = pool[rng() % 3];
    return join(out);
  };
  Terms t;
  t.base = draw();
  t.side1 = draw();
  t.side2 = draw();
  return t;
}

const Terms& terms_for(int which) {
  static const Terms one = source_like(1 << 20, 1);
  static const Terms sixteen = source_like(16 << 20, 2);
  static const Terms repetitive = three_lines(100000, 3);
  return which == 0 ? one : which == 1 ? sixteen : repetitive;
}

void label(benchmark::State& state, const Terms& t) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(t.side1.size() + t.base.size() + t.side2.size()));
}

void BM_MaterializeConflict(benchmark::State& state) {
  const Terms& t = terms_for(static_cast<int>(state.range(0)));
  const std::vector<Bytes> adds = {t.side1, t.side2};
  const std::vector<Bytes> removes = {t.base};
  std::size_t out_size = 0;
  for (auto _ : state) {
    auto r = materialize_conflict(adds, removes);
    out_size = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["out_bytes"] = static_cast<double>(out_size);
  label(state, t);
}

// The floor: find every line of the three terms and copy the terms into
// one output buffer.
void BM_LineSplitCopy(benchmark::State& state) {
  const Terms& t = terms_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::size_t> starts;
    Bytes out;
    out.reserve(t.side1.size() + t.base.size() + t.side2.size());
    for (const Bytes* term : {&t.side1, &t.base, &t.side2}) {
      const std::uint8_t* p = term->data();
      const std::uint8_t* const end = p + term->size();
      while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        p = nl == nullptr ? end : static_cast<const std::uint8_t*>(nl) + 1;
        starts.push_back(static_cast<std::size_t>(p - term->data()));
      }
      out.insert(out.end(), term->begin(), term->end());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(starts.data());
  }
  label(state, t);
}

class GitFiles {
 public:
  explicit GitFiles(const Terms& t) {
    std::string pattern = "/tmp/nolu-bench-conflict-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    write("side1", t.side1);
    write("base", t.base);
    write("side2", t.side2);
  }
  ~GitFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  GitFiles(const GitFiles&) = delete;
  GitFiles& operator=(const GitFiles&) = delete;

  // One `git merge-file -p --diff3` run; its output goes to /dev/null.
  void merge() const {
    const std::string s1 = dir_ + "/side1", b = dir_ + "/base", s2 = dir_ + "/side2";
    const char* argv[] = {"git", "merge-file", "-p", "--diff3", s1.c_str(), b.c_str(), s2.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run git");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 127) throw std::runtime_error("git merge-file failed");
  }

 private:
  void write(const char* name, const Bytes& bytes) const {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string dir_;
};

void BM_GitMergeFile(benchmark::State& state) {
  const Terms& t = terms_for(static_cast<int>(state.range(0)));
  const GitFiles files(t);
  for (auto _ : state) files.merge();
  label(state, t);
}

// Arguments: 0 = 1 MiB sides, 1 = 16 MiB sides, 2 = 100,000 lines from 3.
BENCHMARK(BM_MaterializeConflict)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSplitCopy)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitMergeFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
