// Encoding and decoding the two heaviest messages of the client's hot paths,
// a ListTreeResponse of many entries (directory listings) and an
// ApplyOpsRequest of 500 operations (writes), each beside the same message
// through protoc's generated C++ (the Protoc* reference, built from the test
// schema and filled from our own encoding, so both hold the same content).
#include <benchmark/benchmark.h>

#include <string>

#include "nolu/vcs/codec.hpp"
#include "nolu_vcs.pb.h"

namespace {

using namespace nolu::vcs;

// Builds a deterministic listing of n entries, so equal sizes give the same message in each
// benchmark that uses it, whether ours or protoc's.
ListTreeResponse make_listing(std::size_t n) {
  ListTreeResponse r;
  r.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TreeEntry e;
    e.name = "file_" + std::to_string(i) + ".txt";
    e.mode = 100644;
    e.kind = TreeEntryKind::Blob;
    AnyOid id;
    // The cast keeps the low eight bits, so ids differ between neighbouring entries and wrap
    // freely: entry 9 starts at 9 * 31 = 279, stored as 23.
    for (std::size_t j = 0; j < id.value.size(); ++j) id.value[j] = static_cast<std::uint8_t>(i * 31 + j);
    e.target_oid = id;
    e.size_bytes = i * 977;
    r.entries.push_back(std::move(e));
  }
  r.next_page_token = Bytes(16, 0xAB);
  return r;
}

// The listing is built once, before the timed loop. Each pass then pays for encoding into a new
// string and for freeing it.
void BM_EncodeListTree(benchmark::State& state) {
  const auto listing = make_listing(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = encode(listing);
    // The same listing is encoded on every pass, so the last size times the iteration count gives
    // the total bytes.
    bytes = wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  // An item is one entry, not one message: with Arg(100), each iteration counts as 100 items.
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_EncodeListTree)->Arg(100)->Arg(10000);

void BM_DecodeListTree(benchmark::State& state) {
  // Encoding happens outside the loop, so only decoding, and destroying the decoded result, is
  // timed.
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

// Builds n file modifications with distinct paths and 64 bytes of content each, under one fixed
// change id and repository id.
ApplyOpsRequest make_apply_ops(std::size_t n) {
  ApplyOpsRequest request;
  request.repo_id = "repo_0123456789abcdef0123";
  ChangeId change;
  for (std::size_t i = 0; i < change.bytes.size(); ++i) change.bytes[i] = static_cast<std::uint8_t>(i * 13);
  request.change_id = change;
  request.expected_last_op_id = 41;
  for (std::size_t i = 0; i < n; ++i) {
    request.ops.push_back(Op{OpModifyFile{"dir/file_" + std::to_string(i), Bytes(64, 'x')}});
  }
  return request;
}

// Times the length computation alone, on the same 500 operations that BM_EncodeApplyOps encodes.
// It is registered without an Arg, so it must not read state.range(0); the count here and the one
// in the item total have to change together.
void BM_EncodedLenApplyOps(benchmark::State& state) {
  const auto request = make_apply_ops(500);
  for (auto _ : state) benchmark::DoNotOptimize(encoded_len(request));
  state.SetItemsProcessed(500 * state.iterations());
}
BENCHMARK(BM_EncodedLenApplyOps);

void BM_EncodeApplyOps(benchmark::State& state) {
  const auto request = make_apply_ops(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string wire = encode(request);
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_EncodeApplyOps)->Arg(500);

void BM_DecodeApplyOps(benchmark::State& state) {
  const std::string wire = encode(make_apply_ops(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = decode<ApplyOpsRequest>(wire);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
}
BENCHMARK(BM_DecodeApplyOps)->Arg(500);

// --- the same through protoc's generated classes ---------------------------------

template <class Proto>
Proto protoc_copy(const std::string& wire) {
  Proto message;
  // A failed parse ends the whole program, since encoding a partly filled message would give a
  // meaningless figure.
  if (!message.ParseFromString(wire)) std::abort();
  return message;
}

// Parses the wire bytes into a Proto before timing, then serializes into a new string per pass, as
// our encode benchmarks do. It reads state.range(0), so callers must be registered with an Arg.
template <class Proto>
void protoc_encode(benchmark::State& state, const std::string& wire) {
  const auto message = protoc_copy<Proto>(wire);
  for (auto _ : state) {
    std::string out = message.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
}

template <class Proto>
void protoc_decode(benchmark::State& state, const std::string& wire) {
  for (auto _ : state) {
    // A fresh message per pass puts construction and destruction inside the timing, matching our
    // decode, which also yields a new object each time.
    Proto message;
    if (!message.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.range(0) * state.iterations());
}

void BM_ProtocEncodeListTree(benchmark::State& state) {
  // The argument is evaluated before the call, so building and encoding the listing stay untimed,
  // and the temporary string outlives the loop that refers to it.
  protoc_encode<nolu_testproto::ListTreeResponse>(state, encode(make_listing(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ProtocEncodeListTree)->Arg(100)->Arg(10000);

void BM_ProtocDecodeListTree(benchmark::State& state) {
  protoc_decode<nolu_testproto::ListTreeResponse>(state, encode(make_listing(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ProtocDecodeListTree)->Arg(100)->Arg(10000);

void BM_ProtocEncodeApplyOps(benchmark::State& state) {
  protoc_encode<nolu_testproto::ApplyOpsRequest>(state, encode(make_apply_ops(static_cast<std::size_t>(state.range(0)))));
}
BENCHMARK(BM_ProtocEncodeApplyOps)->Arg(500);

void BM_ProtocDecodeApplyOps(benchmark::State& state) {
  protoc_decode<nolu_testproto::ApplyOpsRequest>(state, encode(make_apply_ops(static_cast<std::size_t>(state.range(0)))));
}
// The size matches BM_DecodeApplyOps, so the two results can be compared directly.
BENCHMARK(BM_ProtocDecodeApplyOps)->Arg(500);

}  // namespace
