// The bridge from runtime tasks to asyncio futures, in an embedded
// interpreter (set up by raise_test.cpp): values and exceptions reach the
// awaiting coroutine, a task that needs no wait and takes its first steps
// on the loop's thread has its result set before the call returns, results
// queued for a busy loop arrive in order, a cancelled future cancels its
// task and gets nothing, a panicking task raises RuntimeError, loops in
// many threads and loops that take no readers are served, a closed loop
// drops its result, and a result that arrives after the interpreter
// finalised touches nothing.
#include "bridge/awaitable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binding/args.hpp"
#include "nolu/platform/sync.hpp"

namespace nolu::py {
namespace {

using namespace std::chrono_literals;

// Held tasks wait for a permit of the gate; each test makes a new one. Only
// touched under the interpreter lock (tasks get their own handle).
platform::AsyncSemaphore& bridge_gate() {
  static auto* gate = new platform::AsyncSemaphore(0);
  return *gate;
}
std::atomic<int> g_bridge_released{0};

struct CountOnDrop {
  CountOnDrop() = default;
  CountOnDrop(const CountOnDrop&) = delete;
  CountOnDrop& operator=(const CountOnDrop&) = delete;
  ~CountOnDrop() { g_bridge_released.fetch_add(1); }
};

platform::Task<TaskResult<long long>> bridge_value_after(long long ms) {
  co_await platform::sleep_for(std::chrono::milliseconds(ms));
  co_return ms * 2;
}

platform::Task<TaskResult<long long>> bridge_failing() {
  co_return make_unexpected(PyErrorDesc{PyExcKind::OSError, EAGAIN, "checkpoint conflict: moved"});
}

platform::Task<TaskResult<long long>> bridge_panicking() {
  co_await platform::yield_now();
  throw std::runtime_error("boom");
}

// The permits the held tasks took, never given back: each opening of the
// gate lets exactly one task through. (A permit given back as its task ends
// would let the next waiter through at once, its end racing the first's.)
std::mutex g_taken_mu;
std::vector<platform::SemaphorePermit>& taken_permits() {
  static auto* taken = new std::vector<platform::SemaphorePermit>();
  return *taken;
}

platform::Task<TaskResult<long long>> bridge_held(platform::AsyncSemaphore gate) {
  CountOnDrop guard;
  auto permit = co_await gate.acquire();
  std::lock_guard lock(g_taken_mu);
  taken_permits().push_back(std::move(permit));
  co_return 7;
}

platform::Task<TaskResult<void>> bridge_nothing() { co_return TaskResult<void>(); }

platform::Task<TaskResult<long long>> bridge_at_once(long long value) { co_return value; }

PyObject* to_int(long long value) { return PyLong_FromLongLong(value); }
PyObject* refuse_value(long long) {
  PyErr_SetString(PyExc_ValueError, "cannot convert");
  return nullptr;
}

// start(kind, ms=0): an awaitable of one test task.
PyObject* bridge_start(PyObject*, PyObject* args) noexcept {
  return entry([&]() -> PyResult<PyObject*> {
    const char* kind = nullptr;
    long long ms = 0;
    if (!PyArg_ParseTuple(args, "s|L", &kind, &ms)) return make_unexpected(PyErrSet{});
    const std::string k = kind;
    if (k == "value") return spawn_awaitable<long long>(bridge_value_after(ms), &to_int);
    if (k == "error") return spawn_awaitable<long long>(bridge_failing(), &to_int);
    if (k == "panic") return spawn_awaitable<long long>(bridge_panicking(), &to_int);
    if (k == "held") return spawn_awaitable<long long>(bridge_held(bridge_gate()), &to_int);
    if (k == "refused") return spawn_awaitable<long long>(bridge_value_after(ms), &refuse_value);
    if (k == "none") return spawn_awaitable(bridge_nothing());
    if (k == "now") return spawn_awaitable_here<long long>(bridge_at_once(ms), &to_int);
    return make_unexpected(set_error(PyExc_ValueError, "unknown kind"));
  });
}

PyObject* bridge_released(PyObject*, PyObject*) noexcept { return PyLong_FromLong(g_bridge_released.load()); }
PyObject* bridge_queued(PyObject*, PyObject*) noexcept {
  return PyLong_FromSize_t(bridge_gate().waiting());
}
PyObject* bridge_new_gate(PyObject*, PyObject*) noexcept {
  bridge_gate() = platform::AsyncSemaphore(0);
  Py_RETURN_NONE;
}
PyObject* bridge_open(PyObject*, PyObject* count) noexcept {
  bridge_gate().add_permits(PyLong_AsSize_t(count));
  Py_RETURN_NONE;
}

PyMethodDef g_bridge_defs[] = {
    {"start", &bridge_start, METH_VARARGS, nullptr},
    {"released", &bridge_released, METH_NOARGS, nullptr},
    {"queued", &bridge_queued, METH_NOARGS, nullptr},
    {"open_gate", &bridge_open, METH_O, nullptr},
    {"new_gate", &bridge_new_gate, METH_NOARGS, nullptr},
};

// Runs `code` with the functions above as globals; the error text if it
// raised, else "".
std::string run_bridge_code(const std::string& code) {
  Ref globals = Ref::steal(PyDict_New());
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  PyDict_SetItemString(globals.get(), "__builtins__", builtins.get());
  for (auto& def : g_bridge_defs) {
    Ref function = Ref::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
    PyDict_SetItemString(globals.get(), def.ml_name, function.get());
  }
  Ref result = Ref::steal(PyObject_CallMethod(builtins.get(), "exec", "sO", code.c_str(), globals.get()));
  if (result) return "";
  Ref exception = take_exception();
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), "__name__"));
  return str_of(name.get(), "?") + ": " + str_of(exception.get(), "?");
}

TEST(Bridge, DeliversValuesExceptionsAndConversionFailures) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio
async def main():
    assert await start("value", 5) == 10
    assert await start("none") is None
    try:
        await start("error")
        raise AssertionError("no exception")
    except BlockingIOError as e:
        assert e.errno == 11 and e.strerror == "checkpoint conflict: moved", e
    try:
        await start("refused")
        raise AssertionError("no exception")
    except ValueError as e:
        assert str(e) == "cannot convert", e
    try:
        await start("panic")
        raise AssertionError("no exception")
    except RuntimeError as e:
        text = str(e)
        assert text.startswith("internal nolu bug: task panicked: boom (at "), text
        assert "bridge_test.cpp" in text, text
asyncio.run(main())
)"),
            "");
}

TEST(Bridge, ManyGatheredCallsEachGetTheirOwnResult) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio
async def main():
    results = await asyncio.gather(*(start("value", i % 3) for i in range(2000)))
    assert results == [(i % 3) * 2 for i in range(2000)], results[:10]
asyncio.run(main())
)"),
            "");
}

TEST(Bridge, ATaskThatNeedsNoWaitIsDoneWhenTheCallReturns) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio
async def main():
    now = start("now", 3)
    assert now.done() and now.result() == 3
    later = start("value", 1)
    assert not later.done()
    assert await later == 2
asyncio.run(main())
)"),
            "");
}

TEST(Bridge, ResultsQueuedForABusyLoopArriveInTheOrderTheTasksEnded) {
  // The loop's thread is kept busy (time.sleep) while the held tasks end
  // one after another, so all their results wait in its channel; their
  // futures are then set in that order, in one batch.
  EXPECT_EQ(run_bridge_code(R"(
import asyncio, time
new_gate()
async def main():
    before = released()
    held = []
    for i in range(20):
        # One at a time, so they wait at the gate in this order.
        held.append(start("held"))
        while queued() < i + 1:
            await asyncio.sleep(0.001)
    order = []
    for i, future in enumerate(held):
        future.add_done_callback(lambda f, i=i: order.append(i))
    for i in range(20):
        open_gate(1)
        while released() < before + i + 1:
            pass
        time.sleep(0.005)
    assert not any(f.done() for f in held)
    await asyncio.gather(*held)
    assert order == list(range(20)), order
asyncio.run(main())
)"),
            "");
}

TEST(Bridge, LoopsInManyThreadsAndLoopsWithoutReadersAreServed) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio, threading
async def calls(n):
    results = await asyncio.gather(*(start("value", i % 2) for i in range(n)))
    assert results == [(i % 2) * 2 for i in range(n)], results[:10]
errors = []
def in_thread():
    try:
        for _ in range(3):
            asyncio.run(calls(200))
    except BaseException as e:
        errors.append(e)
threads = [threading.Thread(target=in_thread) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors
class NoReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError
for _ in range(2):
    loop = NoReaders()
    try:
        loop.run_until_complete(calls(50))
    finally:
        loop.close()
)"),
            "");
}

TEST(Bridge, WithoutARunningLoopTheCallRaisesAndStartsNothing) {
  const int before = g_bridge_released.load();
  const std::string error = run_bridge_code("start('held')");
  EXPECT_EQ(error.rfind("RuntimeError: no running event loop", 0), 0u) << error;
  // The task was dropped unstarted, its guard never made.
  EXPECT_EQ(g_bridge_released.load(), before);
}

TEST(Bridge, CancellingTheFutureCancelsTheTaskAndDeliversNothing) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio
new_gate()
async def main():
    before = released()
    held = [start("held") for _ in range(3)]
    while queued() < 3:
        await asyncio.sleep(0.001)
    held[1].cancel()
    while released() < before + 1:
        await asyncio.sleep(0.001)
    assert queued() == 2
    open_gate(2)
    assert await held[0] == 7 and await held[2] == 7
    assert held[1].cancelled()
    # A waiter over the cancelled future sees only the cancellation.
    try:
        await held[1]
        raise AssertionError("cancelled future gave a value")
    except asyncio.CancelledError:
        pass
asyncio.run(main())
)"),
            "");
}

TEST(Bridge, AResultForAClosedLoopIsDroppedAndDeliveryGoesOn) {
  EXPECT_EQ(run_bridge_code(R"(
import asyncio
new_gate()
async def make():
    return start("held")
loop = asyncio.new_event_loop()
orphan = loop.run_until_complete(make())
while queued() < 1:
    pass
loop.close()
open_gate(1)
async def main():
    # The orphan's result met a closed loop; later calls are still served.
    await asyncio.sleep(0.05)
    assert await start("value", 1) == 2
    assert not orphan.done()
asyncio.run(main())
)"),
            "");
}

TEST(BridgeDeathTest, AResultAfterFinalisationTouchesNoPython) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string error = run_bridge_code(R"(
import asyncio
async def make():
    return start("value", 100)
loop = asyncio.new_event_loop()
pending = loop.run_until_complete(make())
)");
        if (!error.empty()) std::_Exit(2);
        if (Py_FinalizeEx() != 0) std::_Exit(3);
        std::this_thread::sleep_for(300ms);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolu::py
