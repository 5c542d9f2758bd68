// Encoding and decoding a ListTreeResponse of many entries: the largest
// message the client reads on the hot path of a directory listing.
#include <benchmark/benchmark.h>

#include <string>

#include "nolu/vcs/codec.hpp"

namespace {

using namespace nolu::vcs;

ListTreeResponse make_listing(std::size_t n) {
  ListTreeResponse r;
  r.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TreeEntry e;
    e.name = "file_" + std::to_string(i) + ".txt";
    e.mode = 100644;
    e.kind = TreeEntryKind::Blob;
    AnyOid id;
    for (std::size_t j = 0; j < id.value.size(); ++j) id.value[j] = static_cast<std::uint8_t>(i * 31 + j);
    e.target_oid = id;
    e.size_bytes = i * 977;
    r.entries.push_back(std::move(e));
  }
  r.next_page_token = Bytes(16, 0xAB);
  return r;
}

void BM_EncodeListTree(benchmark::State& state) {
  const auto listing = make_listing(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = encode(listing);
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_EncodeListTree)->Arg(100)->Arg(10000);

void BM_DecodeListTree(benchmark::State& state) {
  const std::string wire = encode(make_listing(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = decode<ListTreeResponse>(wire);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(wire.size()) * state.iterations());
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_DecodeListTree)->Arg(100)->Arg(10000);

void BM_EncodedLenApplyOps(benchmark::State& state) {
  ApplyOpsRequest request;
  request.repo_id = "repo";
  request.expected_last_op_id = 0;
  for (int i = 0; i < 500; ++i) {
    request.ops.push_back(Op{OpModifyFile{"dir/file_" + std::to_string(i), Bytes(64, 'x')}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(encoded_len(request));
  state.SetItemsProcessed(500 * state.iterations());
}
BENCHMARK(BM_EncodedLenApplyOps);

}  // namespace

BENCHMARK_MAIN();
