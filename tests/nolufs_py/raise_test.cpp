// Error descriptions made into Python exceptions, in an embedded
// interpreter: the class CPython picks for an errno, and the errno, strerror
// and text users read.
#include "errors/raise.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nolu::py {
namespace {

// Registered as a global environment so that the interpreter is running before the first test body
// touches a Python object.
class EmbeddedPython : public ::testing::Environment {
 public:
  void SetUp() override { Py_Initialize(); }
};
// The initialiser runs before main, in time for the registration to count. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
const auto* const kPythonEnvironment = ::testing::AddGlobalTestEnvironment(new EmbeddedPython);

// Reads the name from the object's actual type, which may be a subclass of the class asked for.
// The attribute call returns a new reference, which Ref takes over; a null one gives "<error>".
std::string class_name(PyObject* object) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  return name ? str_of(name.get(), "<error>") : "<error>";
}

TEST(MakeException, ClassErrnoAndStrerror) {
  // The class expected can differ from the kind in desc, because CPython's OSError constructor
  // picks a subclass by errno: EAGAIN gives BlockingIOError, while EROFS has none and stays
  // OSError.
  struct Case {
    PyErrorDesc desc;
    std::string cls;
    std::string errno_text;  // "None" or the number
    std::string str;
  };
  // "None" and an empty errno_text mean different things: an OSError made without an errno still
  // has the attribute, set to None, while ValueError and NotImplementedError have no such
  // attribute and skip the check. The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the
  // bytes ef bf bd.
  const std::vector<Case> cases = {
      {{PyExcKind::FileNotFoundError, {}, "path not found: \"/o/r/missing.txt\""},
       "FileNotFoundError", "None", "path not found: \"/o/r/missing.txt\""},
      {{PyExcKind::OSError, EAGAIN, "checkpoint conflict: moved"}, "BlockingIOError", "11",
       "[Errno 11] checkpoint conflict: moved"},
      {{PyExcKind::OSError, EROFS, "repo is read-only"}, "OSError", "30", "[Errno 30] repo is read-only"},
      {{PyExcKind::OSError, EEXIST, "posix errno 17"}, "FileExistsError", "17", "[Errno 17] posix errno 17"},
      {{PyExcKind::NotADirectoryError, ENOTDIR, "path is not a directory: \"/o/r/f\"", "/o/r/f/x"},
       "NotADirectoryError", "20", "[Errno 20] path is not a directory: \"/o/r/f\": '/o/r/f/x'"},
      {{PyExcKind::FileNotFoundError, ENOENT, "'h.txt' not found in \"/o/r\"", "/o/r/h.txt", "/o/r/i.txt"},
       "FileNotFoundError", "2", "[Errno 2] 'h.txt' not found in \"/o/r\": '/o/r/h.txt' -> '/o/r/i.txt'"},
      {{PyExcKind::OSError, {}, "internal nolu bug: x"}, "OSError", "None", "internal nolu bug: x"},
      {{PyExcKind::ValueError, {}, "bad \xff bytes"}, "ValueError", "", "bad \xef\xbf\xbd bytes"},
      {{PyExcKind::NotImplementedError, {}, "'mknod' is not supported"}, "NotImplementedError", "",
       "'mknod' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc.message);
    Ref exception = make_exception(c.desc);
    ASSERT_TRUE(exception);
    EXPECT_EQ(class_name(exception.get()), c.cls);
    EXPECT_EQ(str_of(exception.get(), "<error>"), c.str);
    if (!c.errno_text.empty()) {
      Ref errno_value = Ref::steal(PyObject_GetAttrString(exception.get(), "errno"));
      ASSERT_TRUE(errno_value);
      EXPECT_EQ(str_of(errno_value.get(), "<error>"), c.errno_text);
    }
    // With an errno, str() adds the number and file names around the message, so strerror is
    // checked separately for the bare message. A file name that was not given reads as None.
    if (c.desc.errno_value) {
      Ref strerror = Ref::steal(PyObject_GetAttrString(exception.get(), "strerror"));
      ASSERT_TRUE(strerror);
      EXPECT_EQ(str_of(strerror.get(), "<error>"), c.desc.message);
      Ref filename = Ref::steal(PyObject_GetAttrString(exception.get(), "filename"));
      Ref filename2 = Ref::steal(PyObject_GetAttrString(exception.get(), "filename2"));
      ASSERT_TRUE(filename && filename2);
      EXPECT_EQ(str_of(filename.get(), "<error>"), c.desc.filename.value_or("None"));
      EXPECT_EQ(str_of(filename2.get(), "<error>"), c.desc.filename2.value_or("None"));
    }
  }
}

TEST(MakeException, RaiseSetsTheCurrentError) {
  // The return value is of no interest here; the effect to check is the interpreter's error
  // indicator.
  static_cast<void>(raise({PyExcKind::IsADirectoryError, {}, "inode 9 is a directory"}));
  ASSERT_NE(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_IsADirectoryError));
  // A pending exception would otherwise stay set in the interpreter that the tests share and
  // disturb later Python calls.
  PyErr_Clear();
}

}  // namespace
}  // namespace nolu::py
