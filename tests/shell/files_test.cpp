// File commands over the filesystem interface: what they print, what they
// leave in the filesystem, and which calls they make.
#include <gtest/gtest.h>

#include <algorithm>

#include "nolu/platform/runtime.hpp"
#include "nolu/shell/path.hpp"
#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

// One script run against a fresh sample tree. The code is the status of the script's last command,
// so an earlier failure shows only in err: MkdirParents expects 0 although its second mkdir fails,
// because the closing ls succeeds.
struct FileCase {
  const char* name;
  const char* script;
  const char* out;
  const char* err;
  int code;
  // A path and the content it must hold afterwards ("" with `absent`).
  const char* check_path = nullptr;
  // Must be set whenever check_path is set and absent is false, since it is then compared with the
  // file's content as a C string.
  const char* check_content = nullptr;
  bool absent = false;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be shown as
// the raw bytes of the struct, which are pointers and say nothing.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FileCommand : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileCommand, Works) {
  const FileCase& c = GetParam();
  // Each case builds its own tree and interpreter, so no case can see what another one changed and
  // they may run in any order.
  auto fs = sample_tree();
  auto interp = make_interpreter(fs);
  Outcome o = run(interp, c.script);
  // A command that fails sets the code and writes to err; o.error is set when the run itself was
  // ended. No case here may end that way, and the checks below mean nothing if one does.
  ASSERT_FALSE(o.error) << o.error->to_string();
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.code, c.code);
  if (c.check_path) {
    auto content = fs->file_content(c.check_path);
    if (c.absent) {
      EXPECT_FALSE(content) << c.check_path;
    } else {
      ASSERT_TRUE(content) << c.check_path;
      EXPECT_EQ(*content, c.check_content);
    }
  }
}

// The lambda at the end turns each case's name into the test's name, so names must be unique and
// hold only characters GoogleTest accepts there. In LsLongShowsLinksAndModes the sed cuts each
// line to mode, size and name, because the date differs between runs; the link's size of 1 is the
// length of its target, "a". In GrepRecursiveNames a search of "." prints names with "./" before
// them, while one without a path prints them bare.
INSTANTIATE_TEST_SUITE_P(
    Commands, FileCommand,
    ::testing::Values(
        FileCase{"MkdirParents", "mkdir /x; mkdir /x; mkdir -p /x/y/z /x; ls /x/y", "z\n",
                 "mkdir: cannot create directory '/x': File exists\n", 0},
        FileCase{"RmVariants", "rm /d/a; rm /d; rm -r /d; rm /nope; rm -f /nope; ls /", "data\nsrc\n",
                 "rm: cannot remove '/d': Is a directory\nrm: cannot remove '/nope': No such file or directory\n", 0, "/d/b", "", true},
        FileCase{"RmRefusesRootAndDot", "rm -rf /; rm -r .; ls / | wc -l", "3\n",
                 "rm: it is dangerous to operate recursively on '/'\nrm: refusing to remove '.' or '..' directory: skipping '.'\n", 0},
        FileCase{"CpFileAndIntoDir", "cp /d/a /c1; mkdir /t; cp /d/a /d/b /t; ls /t; cp /d /t2", "a\nb\n",
                 "cp: -r not specified; omitting directory '/d'\n", 1, "/c1", "a\n"},
        FileCase{"CpRecursive", "cp -r /src /copy; find /copy -type f | sort", "/copy/README\n/copy/lib/deep/x.h\n/copy/lib/util.c\n/copy/main.c\n",
                 "", 0, "/copy/lib/deep/x.h", "#define TODO 1\n"},
        FileCase{"CpRefusesOwnSubtree", "cp -r /src /src/lib/inner; echo $?", "1\n",
                 "cp: cannot copy a directory, '/src', into itself, '/src/lib/inner'\n", 0, "/src/lib/inner", "", true},
        FileCase{"MvRenameAndIntoDir", "mv /d/a /d/z; mkdir /m; mv /d/z /d/b /m; ls /m; ls /d", "b\nz\nB\na.txt\n", "", 0, "/m/z",
                 "a\n"},
        FileCase{"MvRefusesOwnSubtree", "mv /src /src/lib; echo $?", "1\n",
                 "mv: cannot move '/src' to a subdirectory of itself, '/src/lib/src'\n", 0},
        FileCase{"MvMissing", "mv /nope /x", "", "mv: cannot stat '/nope': No such file or directory\n", 1},
        FileCase{"LinksAndReadlink", "ln -s /d/a /l; readlink /l; cat /l; readlink -f /l; ln /d/a /h; readlink /d/a; echo $?",
                 "/d/a\na\n/d/a\n1\n", "ln: hard links are not supported; use ln -s\n", 0},
        FileCase{"LsLongShowsLinksAndModes",
                 "ln -s a /d/l; chmod 755 /d/a; ls -l /d | sed -E 's/^([^ ]+) 1 user user +([0-9]+) [A-Z][a-z]{2} [ 0-9]{2} "
                 "[0-9]{2}:[0-9]{2} /\\1 \\2 /'",
                 "total 5\n-rw-r--r-- 2 B\n-rwxr-xr-x 2 a\n-rw-r--r-- 6 a.txt\n-rw-r--r-- 2 b\nlrwxrwxrwx 1 l -> a\n", "", 0},
        FileCase{"LsFlags", "touch /d/.hidden; ls -a /d | head -3; ls -1 /d/a /nope; ls -d /d /src", ".\n..\n.hidden\n/d/a\n/d\n/src\n",
                 "ls: cannot access '/nope': No such file or directory\n", 0},
        FileCase{"LsSeveralDirs", "ls /d /src/lib", "/d:\nB\na\na.txt\nb\n\n/src/lib:\ndeep\nutil.c\n", "", 0},
        FileCase{"ChmodModes", "chmod +x /d/a; [ -x /d/a ] && echo x; chmod -x /d/a; [ -x /d/a ] || echo nx; chmod 600 /d/b; ls -l /d/b | cut -c1-10; chmod zz /d/b",
                 "x\nnx\n-rw-------\n", "chmod: invalid mode: 'zz'\n", 1},
        FileCase{"TouchCreatesAndKeeps", "touch /new /d/a; cat /d/a; [ -f /new ] && echo made", "a\nmade\n", "", 0, "/new", ""},
        FileCase{"FindNameType", "find /src -name '*.c'; find /src -type d; find /src -maxdepth 1 -type f",
                 "/src/lib/util.c\n/src/main.c\n/src\n/src/lib\n/src/lib/deep\n/src/README\n/src/main.c\n", "", 0},
        FileCase{"FindExecAndDelete", "find /d -name 'a*' -exec cat {} \\;; find /d -name b -delete; ls /d", "a\na.txt\nB\na\na.txt\n", "", 0},
        FileCase{"FindRelative", "cd /src; find . -name '*.h'", "./lib/deep/x.h\n", "", 0},
        FileCase{"GrepRecursiveNames", "cd /src; grep -r TODO . | head -2; grep -rl --include='*.h' TODO", "./lib/deep/x.h:#define TODO 1\n./lib/util.c:// TODO one\nlib/deep/x.h\n",
                 "", 0},
        FileCase{"TeeWritesEachFile", "echo t | tee /t1 /t2 > /dev/null; cat /t1 /t2", "t\nt\n", "", 0, "/t2", "t\n"},
        FileCase{"SortOutputFile", "sort -o /sorted /data/words.txt; head -1 /sorted", "apple\n", "", 0},
        FileCase{"ScriptFiles", "printf 'echo \"run $1\"\\nexit 3\\n' > /s.sh; chmod +x /s.sh; /s.sh a; echo $?; ./nope", "run a\n3\n",
                 "bash: ./nope: No such file or directory\n", 127},
        FileCase{"Mkfifo", "mkfifo /p", "", "mkfifo: mkfifo not supported\n", 1}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

TEST(Files, EveryPathReachesTheFilesystemNormalised) {
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  auto interp = make_interpreter(probe);
  // From /src/lib the script reaches /src/main.c, /src/lib and /x, the last through
  // "../../d/../x/". The five ".." of the second cat are more than there are levels: the path
  // stops at the root and gives /d/a.
  Outcome o = run(interp, "cd /src/./lib/; cat ../main.c//  > /dev/null; ls deep/.. > /dev/null; touch ../../d/../x/; "
                          "cat ../../../../../d/a; echo /s*/l*/");
  ASSERT_FALSE(o.error);
  // The slash that ends the glob pattern stays in the word the shell prints, although the paths
  // the filesystem receives carry none.
  EXPECT_EQ(o.out, "a\n/src/lib/\n");
  // Normalising a path that is already normal changes nothing, so any path altered here had
  // reached the filesystem in raw form.
  for (const auto& p : probe->paths()) EXPECT_EQ(p, normalize_path(p)) << p;
  auto paths = probe->paths();
  // The loop above would also pass on an empty list; finding /x shows that calls were recorded and
  // that touch's path was resolved.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/x"), paths.end());
}

TEST(Files, OneWritePerRedirection) {
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  auto interp = make_interpreter(probe);
  // Three redirections, three calls: the loop's "> /out" is the one write, and its "2>> /err" and
  // the group's ">> /out" are the two appends, however many echoes run inside. An append per echo
  // would make five.
  Outcome o = run(interp, "for i in 1 2 3; do echo $i; echo e$i >&2; done > /out 2>> /err; { echo a; echo b; } >> /out");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(probe->calls("write_file"), 1);
  EXPECT_EQ(probe->calls("append_file"), 2);
  EXPECT_EQ(probe->inner().file_content("/out"), "1\n2\n3\na\nb\n");
  EXPECT_EQ(probe->inner().file_content("/err"), "e1\ne2\ne3\n");
}

TEST(Files, TouchAndMvDecideByStatusNotExists) {
  // A status that fails for a reason other than "not found" must not be
  // read as "missing": touch must not create, mv must not rename.
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  // The injected message comes back word for word in the command's error text, which the check on
  // err relies on.
  probe->fail("status", "/flaky", ShellError::io(IoErrorKind::Other, "service unavailable"));
  probe->fail("status", "/flakydir", ShellError::io(IoErrorKind::Other, "service unavailable"));
  auto interp = make_interpreter(probe);
  Outcome o = run(interp, "touch /flaky; echo $?; mv /d/a /flakydir; echo $?; ls /d | wc -l");
  ASSERT_FALSE(o.error);
  // Both commands fail with 1, and /d still lists its four entries (B, a, a.txt, b), so the file
  // to be moved stayed where it was.
  EXPECT_EQ(o.out, "1\n1\n4\n");
  EXPECT_EQ(o.err, "touch: cannot touch '/flaky': service unavailable\nmv: cannot stat '/flakydir': service unavailable\n");
  EXPECT_EQ(probe->calls("write_file"), 0);
  EXPECT_EQ(probe->calls("rename"), 0);
  EXPECT_EQ(probe->calls("exists"), 0);
}

TEST(Files, NonIoErrorsOfTheFilesystemEndTheRun) {
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  // Unlike an Io error, which a command reports before the script goes on, an Internal one ends
  // the whole run: "echo never" must not print.
  probe->fail("read_file", "/d/a", ShellError::internal("adapter bug"));
  auto interp = make_interpreter(probe);
  Outcome o = run(interp, "cat /d/a; echo never");
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind(), ShellError::Kind::Internal);
  EXPECT_EQ(o.out, "");
}

TEST(Files, TextOnly) {
  auto fs = sample_tree();
  // The length is given because the bytes end in a zero, at which a plain C string would stop. The
  // byte 0xff never occurs in valid UTF-8.
  fs->add_file("/bin.dat", std::string("\xff\xfe\x00", 3));
  auto interp = make_interpreter(fs);
  Outcome o = run(interp, "cat /bin.dat; echo $?; grep -r x /bin.dat; echo $?");
  ASSERT_FALSE(o.error);
  // cat fails with 1, while grep uses 2 for an error, since its 1 means that no line matched.
  EXPECT_EQ(o.out, "1\n2\n");
  EXPECT_EQ(o.err, "cat: /bin.dat: file is not valid UTF-8: \"/bin.dat\"\ngrep: /bin.dat: file is not valid UTF-8: \"/bin.dat\"\n");
}

TEST(Files, FilesystemLimitsRefuseLargeWrites) {
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  // Only the file size is limited, to 8 bytes. With its newline "short" takes 6 and fits; "much
  // too long" takes 14 and is refused.
  probe->set_limits(FsLimits{8, UINT64_MAX, UINT64_MAX});
  auto interp = make_interpreter(probe);
  Outcome o = run(interp, "echo short > /s; echo 'much too long' > /l; echo $?");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "1\n");
  EXPECT_EQ(o.err, "bash: /l: file too large: 14 bytes, max 8 bytes\n");
  // The one call is the write of /s: the oversized text is turned down without a write_file call
  // for /l.
  EXPECT_EQ(probe->calls("write_file"), 1);
}

TEST(Files, ListingNamesThatAreNotOneComponentNeverBecomePaths) {
  // A listing entry "../victim" joined to /tree would be /victim: every
  // command that walks a tree must fail that listing instead.
  for (const std::string& name : std::vector<std::string>{"../victim", "..", ".", "x/../../victim", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto fs = sample_tree();
    fs->add_file("/tree/keep", "k\n");
    fs->add_file("/victim", "v\n");
    auto probe = std::make_shared<ProbeFs>(fs);
    // The name appears only in what the probe lists for /tree. The tree below holds a real
    // /victim, so a command that followed "../victim" would do visible damage.
    probe->add_listing_entry("/tree", name);
    auto interp = make_interpreter(probe);
    Outcome o = run(interp,
                    "find /tree -delete; echo $?; chmod -R 700 /tree; echo $?; cp -r /tree /copy; "
                    "echo $?; ls -R /tree > /dev/null; echo $?; grep -r k /tree; echo $?; "
                    "echo /tree/*");
    ASSERT_FALSE(o.error) << o.error->to_string();
    // The statuses are those of find, chmod, cp, ls and grep in turn. The glob does not fail: with
    // its listing refused it matches nothing and stays as written.
    EXPECT_EQ(o.out, "1\n1\n1\n2\n2\n/tree/*\n");
    EXPECT_NE(o.err.find("invalid entry name"), std::string::npos) << o.err;
    EXPECT_EQ(fs->file_content("/victim"), "v\n");
    // The bad name fails the listing as a whole, so find -delete does not remove even the valid
    // entry beside it.
    EXPECT_EQ(fs->file_content("/tree/keep"), "k\n");
    // /copy is allowed because it is the destination that cp was given; no other path outside
    // /tree may be touched.
    for (const auto& p : probe->paths()) EXPECT_TRUE(p == "/tree" || p.starts_with("/tree/") || p == "/copy") << p;
  }
}

class OneFileSearch final : public FsSearch {
 public:
  platform::Task<Result<std::vector<std::string>, ShellError>> candidates(std::string root, std::string literal) override {
    // Keeps the arguments of the latest call only, as "root|literal".
    seen = root + "|" + literal;
    co_return std::vector<std::string>{"/src/lib/util.c"};
  }
  std::string seen;
};

TEST(Files, GrepUsesTheFilesystemsSearch) {
  auto probe = std::make_shared<ProbeFs>(sample_tree());
  auto search = std::make_shared<OneFileSearch>();
  probe->set_search(search);
  auto interp = make_interpreter(probe);
  Outcome o = run(interp, "grep -rF TODO /src");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "/src/lib/util.c:// TODO one\n/src/lib/util.c:// TODO two\n");
  EXPECT_EQ(search->seen, "/src|TODO");
  EXPECT_EQ(probe->calls("read_file"), 1);
}

TEST(MemoryFs, ListsByNameBytes) {
  auto fs = sample_tree();
  auto entries = platform::block_on(fs->read_dir("/d"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  // Order is by byte value, not by locale: "B" (0x42) comes before "a" (0x61), and "a" before the
  // longer "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.txt", "b"}));
  EXPECT_EQ((*entries)[0].metadata.type, FileType::File);
  EXPECT_EQ((*entries)[0].metadata.mode, 0644u);
}

TEST(MemoryFs, FailsWithTheStandardKinds) {
  auto fs = sample_tree();
  fs->add_symlink("/nowhere", "/dangling");
  fs->add_symlink("/d", "/dl");
  // Success maps to Other, a kind that no check below expects, so a call that wrongly succeeds
  // fails its check instead of reading an error that is not there.
  auto kind = [](const auto& r) { return r ? IoErrorKind::Other : r.error().io_kind(); };
  using platform::block_on;
  EXPECT_EQ(kind(block_on(fs->read_file("/nope"))), IoErrorKind::NotFound);
  EXPECT_EQ(kind(block_on(fs->read_file("/d"))), IoErrorKind::IsADirectory);
  EXPECT_EQ(kind(block_on(fs->read_dir("/d/a"))), IoErrorKind::NotADirectory);
  EXPECT_EQ(kind(block_on(fs->make_dir("/d", false))), IoErrorKind::AlreadyExists);
  EXPECT_EQ(kind(block_on(fs->remove("/d", false))), IoErrorKind::IsADirectory);
  // The recursive flag does not excuse a missing path.
  EXPECT_EQ(kind(block_on(fs->remove("/nope", true))), IoErrorKind::NotFound);
  EXPECT_EQ(kind(block_on(fs->copy("/d", "/x"))), IoErrorKind::IsADirectory);
  // write_file does not create missing parent directories.
  EXPECT_EQ(kind(block_on(fs->write_file("/nope/f", "x"))), IoErrorKind::NotFound);
  EXPECT_EQ(kind(block_on(fs->read_link("/d/a"))), IoErrorKind::InvalidInput);
  // A link's target may hold up to 4096 bytes: 4097 is refused, and the next line shows that
  // exactly 4096 is accepted.
  EXPECT_EQ(kind(block_on(fs->symlink(std::string(4097, 'x'), "/long"))), IoErrorKind::InvalidInput);
  EXPECT_TRUE(block_on(fs->symlink(std::string(4096, 'x'), "/long")));
  EXPECT_EQ(kind(block_on(fs->set_modified("/nope", FileTime{}))), IoErrorKind::NotFound);
  // Links: status does not follow, exists does; a dangling link does not exist.
  EXPECT_EQ(block_on(fs->status("/dl"))->type, FileType::Symlink);
  EXPECT_TRUE(block_on(fs->exists("/dl/a")));
  EXPECT_FALSE(block_on(fs->exists("/dangling")));
  // With true an existing directory counts as success, where the same call with false gave
  // AlreadyExists above.
  EXPECT_TRUE(block_on(fs->make_dir("/d", true)));
  // Writing takes any bytes; it is read_file that checks the encoding and reports InvalidData.
  EXPECT_TRUE(block_on(fs->write_file("/bytes", std::string("\xff", 1))));
  auto r = block_on(fs->read_file("/bytes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), IoErrorKind::InvalidData);
}

TEST(MemoryFs, DefaultSlotsOfTheInterface) {
  auto fs = std::make_shared<MemoryFs>();
  // The calls go through the interface, to reach what it offers for operations a filesystem need
  // not support.
  FileSystem& base = *fs;
  using platform::block_on;
  auto fifo = block_on(base.make_fifo("/p", 0644));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "mkfifo not supported");
  EXPECT_EQ(block_on(base.limits())->max_file_size, UINT64_MAX);
  // Having no snapshot is a successful result that holds null, not an error, and restore likewise
  // answers false.
  EXPECT_EQ(*block_on(base.snapshot()), nullptr);
  EXPECT_FALSE(*block_on(base.restore(nullptr)));
  EXPECT_EQ(block_on(base.search()), nullptr);
  // add_file creates the missing parent /a, so usage counts two directories, the root and /a, and
  // three bytes for "xyz".
  fs->add_file("/a/b", "xyz");
  auto usage = block_on(base.usage());
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->files, 1u);
  EXPECT_EQ(usage->directories, 2u);
  EXPECT_EQ(usage->bytes, 3u);
}

}  // namespace
}  // namespace nolu::shell::testing
