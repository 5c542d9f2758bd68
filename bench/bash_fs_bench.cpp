// Shell commands through the facade adapter on cached data, each against
// the same command over the interpreter's in-memory filesystem in the same
// run:
//   ls of a 1,000-entry directory (one listing, one status per entry)
//   cat of a 1 MiB text file to /dev/null
// and a bare run of `true` (the interpreter's share of Bash.exec("true")).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bash_fs/nolu_fs_adapter.hpp"
#include "bench_fake_service.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/memory_fs.hpp"
#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {
namespace {

constexpr int kBashFsEntries = 1000;
const std::string kBashFsMiB(1 << 20, 'm');

[[noreturn]] void bash_fs_fail(const std::string& what) {
  std::fprintf(stderr, "setup: %s\n", what.c_str());
  std::abort();
}

void bash_fs_run(benchmark::State& state, shell::Interpreter& interp, const std::string& script) {
  for (auto _ : state) {
    auto r = platform::block_on(interp.run(script, shell::OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("command failed");
  }
}

// acme/bash with big/ (1,000 files) and mib.txt, listed and read once so
// both are cached; one interpreter over NoluFs, one over MemoryFs with the
// same tree.
struct BashFsSetup {
  std::shared_ptr<NoluVfs> vfs;
  std::optional<shell::Interpreter> over_facade;
  std::optional<shell::Interpreter> in_memory;

  BashFsSetup() {
    nlohmann::json files = {{"mib.txt", kBashFsMiB}};
    for (int i = 0; i < kBashFsEntries; ++i) files["big/f" + std::to_string(i)] = "x";
    auto& fake = bench::fake_service();
    auto seeded = fake.seed_repo("acme", "k1", "bash", files);
    if (!seeded) bash_fs_fail(seeded.error().to_string());
    NoluConfig c;
    const std::string rest = fake.rest_base_url();
    c.api_base_url = rest.substr(0, rest.size() - std::string("/v1").size());
    c.vcs_url_override = fake.grpc_endpoint();
    c.orgs.push_back(OrgConfig{"acme", platform::SecretString("k1"), {}, MountedRepos::all()});
    auto built = platform::block_on(NoluVfs::builder(std::move(c)).build());
    if (!built) bash_fs_fail(built.error().to_string());
    vfs = std::make_shared<NoluVfs>(std::move(*built));
    over_facade.emplace(shell::InterpreterBuilder().filesystem(std::make_shared<py::NoluFs>(vfs)).build());
    auto warm = platform::block_on(over_facade->run("ls /acme/bash/big > /dev/null && cat /acme/bash/mib.txt > /dev/null",
                                                    shell::OutputCallback()));
    if (!warm || *warm != 0) bash_fs_fail("warming the facade");

    auto memory = std::make_shared<shell::MemoryFs>();
    memory->add_file("/acme/bash/mib.txt", kBashFsMiB);
    for (int i = 0; i < kBashFsEntries; ++i) memory->add_file("/acme/bash/big/f" + std::to_string(i), "x");
    in_memory.emplace(shell::InterpreterBuilder().filesystem(memory).build());
  }
};

BashFsSetup& bash_fs_setup() {
  static BashFsSetup* setup = new BashFsSetup();
  return *setup;
}

void BM_LsThousandOverFacade(benchmark::State& state) {
  bash_fs_run(state, *bash_fs_setup().over_facade, "ls /acme/bash/big > /dev/null");
}
BENCHMARK(BM_LsThousandOverFacade)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LsThousandInMemory(benchmark::State& state) {
  bash_fs_run(state, *bash_fs_setup().in_memory, "ls /acme/bash/big > /dev/null");
}
BENCHMARK(BM_LsThousandInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatMiBOverFacade(benchmark::State& state) {
  bash_fs_run(state, *bash_fs_setup().over_facade, "cat /acme/bash/mib.txt > /dev/null");
}
BENCHMARK(BM_CatMiBOverFacade)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatMiBInMemory(benchmark::State& state) {
  bash_fs_run(state, *bash_fs_setup().in_memory, "cat /acme/bash/mib.txt > /dev/null");
}
BENCHMARK(BM_CatMiBInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);

// The interpreter's share of a Python `exec("true")`: one run, no output.
void BM_RunTrueOverFacade(benchmark::State& state) { bash_fs_run(state, *bash_fs_setup().over_facade, "true"); }
BENCHMARK(BM_RunTrueOverFacade)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core
