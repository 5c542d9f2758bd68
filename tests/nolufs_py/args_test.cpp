// Argument conversions in an embedded interpreter (the environment is set up
// by raise_test.cpp): epoch milliseconds and the integer and text forms the
// classes and methods take.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "binding/args.hpp"
#include "binding/ref.hpp"
#include "time/py_time.hpp"

namespace nolu::py {
namespace {

// A Python value written as an expression.
Ref eval_py(const std::string& expression) {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  EXPECT_TRUE(builtins);
  // The "{}" in the format passes a new empty dict as the globals. Called from C there may be no
  // Python frame to take them from; eval adds the builtins to the dict itself, so names such as
  // float and type resolve.
  Ref value = Ref::steal(PyObject_CallMethod(builtins.get(), "eval", "s{}", expression.c_str()));
  EXPECT_TRUE(value) << expression;
  return value;
}

// The current error's class name and text, cleared.
std::pair<std::string, std::string> take_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error and hands over three references, any of which may be null; the Refs
  // release them.
  PyErr_Fetch(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = Ref::steal(value);
  Ref traceback_ref = Ref::steal(traceback);
  if (!type_ref) return {"(none)", ""};
  Ref name = Ref::steal(PyObject_GetAttrString(type_ref.get(), "__name__"));
  return {str_of(name.get(), "?"), str_of(value_ref.get(), "?")};
}

TEST(ArgEpochMs, ConvertsFloatsAndRefusesWithTheRightClass) {
  struct Case {
    std::string expression;
    std::optional<EpochTime> time;
    std::string error_class;
    std::string error_text;
  };
  // A float that no time can hold (NaN, an infinity, 1e22) is a ValueError with this ending. A
  // value that does not become a float at all is a TypeError, even 10**400, for which Python
  // itself raises OverflowError.
  const std::string tail = ": cannot convert float seconds to Duration: value is either too big or NaN";
  // Seconds round down and nanoseconds stay non-negative: -1500 ms is -2 s plus 500,000,000 ns.
  // True counts as 1 ms, which is 1,000,000 ns.
  const std::vector<Case> cases = {
      {"1500.0", EpochTime{1, 500'000'000}, "", ""},
      {"-1500", EpochTime{-2, 500'000'000}, "", ""},
      {"True", EpochTime{0, 1'000'000}, "", ""},
      {"type('F', (), {'__float__': lambda self: 2000.0})()", EpochTime{2, 0}, "", ""},
      {"float('nan')", std::nullopt, "ValueError", "invalid atime_ms NaN" + tail},
      {"-float('inf')", std::nullopt, "ValueError", "invalid atime_ms -inf" + tail},
      {"1e22", std::nullopt, "ValueError", "invalid atime_ms 10000000000000000000000" + tail},
      {"'1500'", std::nullopt, "TypeError", "argument 'atime_ms': must be real number, not str"},
      {"None", std::nullopt, "TypeError", "argument 'atime_ms': must be real number, not NoneType"},
      {"10**400", std::nullopt, "TypeError", "argument 'atime_ms': int too large to convert to float"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Ref value = eval_py(c.expression);
    auto time = arg_epoch_ms("atime_ms", value.get());
    if (c.time) {
      ASSERT_TRUE(time.has_value()) << take_error().second;
      EXPECT_EQ(*time, *c.time);
    } else {
      ASSERT_FALSE(time.has_value());
      // Taking the error also clears it, so the next case starts with none pending.
      EXPECT_EQ(take_error(), std::make_pair(c.error_class, c.error_text));
    }
  }
}

TEST(ArgConversions, IntegersAndBoolsAreStrict) {
  struct Case {
    std::string expression;
    bool u64_ok;
    bool bool_ok;
  };
  // 2**64 - 1 is the largest value accepted. True passes as an integer because bool is a subclass
  // of int, but 0 is no bool, and 1.0 is refused rather than truncated.
  const std::vector<Case> cases = {
      {"0", true, false},          {"2**64 - 1", true, false}, {"2**64", false, false},
      {"-1", false, false},        {"1.0", false, false},      {"True", true, true},
      {"'1'", false, false},       {"False", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Ref value = eval_py(c.expression);
    auto n = arg_u64("size", value.get());
    EXPECT_EQ(n.has_value(), c.u64_ok);
    // The error has to be taken before arg_bool runs, or it would still be pending during that
    // call.
    if (!n) {
      EXPECT_TRUE(take_error().second.starts_with("argument 'size': "));
    }
    auto b = arg_bool("flag", value.get());
    EXPECT_EQ(b.has_value(), c.bool_ok);
    if (!b) {
      EXPECT_EQ(take_error().first, "TypeError");
    }
  }
}

}  // namespace
}  // namespace nolu::py
