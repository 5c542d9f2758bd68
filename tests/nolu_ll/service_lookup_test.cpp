// Name lookup against the fake service over loopback: the root and
// organisation branches (first realization, its service calls, concurrent
// first lookups, recreated repositories), the repository interior (modes,
// backings by the ignore rules, tree before heap, transitions and detached
// parents).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic_repo_services.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Takes two hex digits for each byte of the id, so a string starting "0a1f" gives bytes 10 and 31.
// The loop is bounded by the id's size, not the string's: extra digits are ignored, while a string
// that is too short makes substr or stoi throw, which ends the test.
vcs::TreeOid tree_from_hex(const std::string& hex) {
  vcs::TreeOid oid;
  for (std::size_t i = 0; i < oid.value.size(); ++i) {
    oid.value[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return oid;
}

// Gives each test a freshly built layer over a seeded acme/site, plus helpers that block on the
// layer's tasks. The tests compare what a lookup returned with what the service was asked and with
// the layer's own inode table, so the helpers reach into all three.
class LookupServiceTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    // Later assertions depend on these contents. README.md is 3 bytes, run.sh 10, app.log 4, and
    // the link's size is the 9 characters of its target. app.log and out/ are tracked and also
    // match .gitignore, which is the case where a stored entry gets an overlay backing.
    auto made = fake_->create_repo("acme", "site",
                                   {{"README.md", "hi\n"},
                                    {"bin/run.sh", {{"content", "#!/bin/sh\n"}, {"executable", true}}},
                                    {"link", {{"symlink", "README.md"}}},
                                    {"docs/guide.md", "read me\n"},
                                    {".gitignore", "*.log\nout/\n"},
                                    {"app.log", "log\n"},
                                    {"out/a.txt", "a\n"}});
    ASSERT_TRUE(made) << made.error().to_string();
    site_ = *made;
    build(config());
    // Construction may already have called the service. Dropping those records lets a test's
    // counts start from its own first lookup.
    clear();
  }
  void TearDown() override {
    // The layer goes before the base fixture is torn down, because it talks to the service that
    // the base fixture holds.
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  // Destroys the old layer before making the next, so two never run side by side. Each build gets
  // its own BasicRepoServices, so watcher and reset counts start again. If construction fails, the
  // assertion returns from this helper with ll_ empty, and ll() must not be used after that.
  void build(NoluConfig c) {
    ll_.reset();
    auto built = test::build_layer(std::move(c), nullptr, std::make_shared<BasicRepoServices>());
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
  }
  NoluLL& ll() { return *ll_; }
  // The cast is by reference, so it throws std::bad_cast if the layer was built with services that
  // do not derive from BasicRepoServices.
  BasicRepoServices& basic() { return dynamic_cast<BasicRepoServices&>(*services(ll())); }

  Result<FoundChild, LLError> look(Ino parent, const std::string& name) {
    // The parent's reference is a local here, so it is held until run() has the answer and is
    // dropped when this helper returns.
    const ActiveInodeAddr held = ll().reference(parent);
    return run(ll().lookup(held, name));
  }
  // Looks up and keeps the reference, failing the test on an error.
  FoundChild must(Ino parent, const std::string& name) {
    // This expectation is not fatal: after a failure the caller goes on with a default FoundChild.
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    auto found = look(parent, name);
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    return found ? std::move(*found) : FoundChild{};
  }
  Ino org() { return ll().org_dir_addr("acme").value(); }
  std::size_t count(std::string_view method) { return calls(method).size(); }
  // Returns a copy of the entry, so a test that changes the layer has to call this again to see
  // the new state.
  std::optional<InoEntry> entry(Ino ino) { return inodes(ll()).itable.get(ino); }

  // A local-only file of the repository, as a write of an ignored or new
  // path leaves one.
  void heap_file(const std::string& name, std::string_view text) {
    // Writes straight into the heap under the repository's root, with no lookup and no service
    // call, so the name has no inode until a test looks it up. The mode 0600 differs from the 0644
    // of a plain tracked file, which lets a test tell where the attributes came from.
    EphemeralHeap& heap = ephemeral(ll());
    auto file = heap.create_file(test::bytes_of(text), 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(EphemeralHeap::add_child(heap.repo_root("acme", "site"), name, *file));
  }

  nolu::testing::SeededRepo site_;
  std::optional<NoluLL> ll_;
};

TEST_F(LookupServiceTest, RootAndOrganisationRefuseWhatTheyDoNotHold) {
  log::ScopedCapture capture;
  auto missing = look(NoluLL::kRoot, "docs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LLError(LLError::PathNotFound{1, "docs"}));
  EXPECT_EQ(missing.error().to_string(), "'docs' not found in inode 1");
  // Logged once, inside the lookup's span, after the root branch's events.
  const auto failures = capture->find(log::Level::Debug, kLLLookupTarget, "lookup failed",
                                      {log::field("error", missing.error().debug_string())});
  // Fatal, as is the check on spans below, because the lines that follow index the first event and
  // take the last of its spans.
  ASSERT_EQ(failures.size(), 1u);
  ASSERT_FALSE(failures[0].spans.empty());
  EXPECT_EQ(failures[0].spans.back().name, "lookup");
  // Compares the whole vector, so the order of the span's fields counts as well as their values.
  // The innermost span is the last one, hence back().
  EXPECT_EQ(failures[0].spans.back().fields,
            (std::vector<log::Field>{log::field("name", "docs"), log::field("parent_ino", 1)}));
  EXPECT_TRUE(capture->contains(log::Level::Trace, kLLLookupTarget, "root-block"));
  EXPECT_TRUE(capture->contains(log::Level::Trace, kLLLookupTarget, "failed to find org ino addr"));

  NoluConfig c = config();
  // Narrows the organisation to one repository, so that "api" is refused by the layer's own
  // configuration. The zero OpenRepo count at the end shows that the refusal came without asking
  // the service to open anything.
  c.orgs[0].mounted_repos = MountedRepos::only({"site"});
  build(std::move(c));
  const FoundChild acme = must(NoluLL::kRoot, "acme");
  EXPECT_EQ(acme.attrs.ino, org());
  auto refused = look(org(), "api");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "repo 'acme/api' is not mounted; run `nolu repo open api --org acme` to mount");
  EXPECT_EQ(count("OpenRepo"), 0u);
}

TEST_F(LookupServiceTest, FirstLookupOfARepositoryOpensItOnceAndPresentsItsRoot) {
  const FoundChild first = must(org(), "site");
  EXPECT_EQ(count("OpenRepo"), 1u);
  EXPECT_EQ(first.attrs.perm, 0755);
  EXPECT_EQ(first.attrs.size, 0u);
  EXPECT_EQ(first.attrs.kind, INodeType::Directory);
  // Together with the comparison against repo_create_time below, this ties three values to one
  // moment: the root's creation time, its modification time and the time the layer recorded for
  // the repository.
  EXPECT_EQ(first.attrs.crtime, first.attrs.mtime);
  EXPECT_EQ(first.attrs.parent, org());
  EXPECT_TRUE(basic().watchers_started("acme", "site"));
  // The root inode is backed directly by the tree that the seed reported, so reading the mount
  // starts from that tree id.
  EXPECT_EQ(entry(first.attrs.ino)->backing, Backing::stored(StoredOid::tree(tree_from_hex(site_.tree_oid))));
  EXPECT_TRUE(entry(first.attrs.ino)->pinned);
  const WallTime created = repo_create_time(ll(), "acme", "site");
  EXPECT_EQ(created, first.attrs.crtime);

  const FoundChild again = must(org(), "site");
  EXPECT_EQ(again.attrs.ino, first.attrs.ino);
  EXPECT_EQ(count("OpenRepo"), 1u);

  // Watchers that ended are started again; the repository is not reopened.
  basic().stop_realtime_watchers("acme", "site");
  const FoundChild revived = must(org(), "site");
  EXPECT_EQ(revived.attrs.ino, first.attrs.ino);
  EXPECT_TRUE(basic().watchers_started("acme", "site"));
  EXPECT_EQ(count("OpenRepo"), 1u);
  EXPECT_EQ(repo_create_time(ll(), "acme", "site"), created);
}

// Eight tasks race to realize a repository that this layer has not looked up yet. One of them has
// to do the opening and the rest have to share its result: the same inode number, one OpenRepo and
// one start of the watchers.
TEST_F(LookupServiceTest, ConcurrentFirstLookupsOpenTheRepositoryOnce) {
  const Ino org_dir = org();
  std::vector<platform::JoinHandle<Result<FoundChild, LLError>>> lookups;
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(platform::spawn([this, org_dir]() -> platform::Task<Result<FoundChild, LLError>> {
      // The reference lives in the coroutine, so the parent stays referenced across the suspension
      // in co_await.
      const ActiveInodeAddr held = ll().reference(org_dir);
      co_return co_await ll().lookup(held, "site");
    }));
  }
  std::vector<Ino> numbers;
  for (auto& handle : lookups) {
    auto joined = run(handle.join());
    // Two results are nested here: the outer one says whether the task could be joined, the inner
    // one is the lookup's own answer.
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
    numbers.push_back((*joined)->attrs.ino);
  }
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), numbers.front()), 8);
  EXPECT_EQ(count("OpenRepo"), 1u);
  EXPECT_EQ(basic().watcher_starts(), 1u);
}

TEST_F(LookupServiceTest, ARepositoryRecreatedUnderItsNameResetsWhatItsRetiredIdentityPresented) {
  // A mount made while the repository had its first identity, and the
  // repository deleted and made again on the service since.
  const Ino org_dir = org();
  // The number is allocated for this parent and name, so the real lookup further down arrives at
  // the same inode. That is how the test can check that the mount is kept while its identity
  // changes.
  const Ino mount = allocate_or_reuse_ino(ll(), org_dir, "site");
  // Registers the entry and its mount record by hand, carrying the first repository id. The inode
  // number is used both as the entry's own number and as its mount, since a repository root is its
  // own origin.
  register_structural(
      ll(),
      InoEntry::new_with_repo(mount, "site", INode{org_dir, {}, {}, mount, 0, 0, 0, 0755, INodeType::Directory},
                              Backing::stored(StoredOid::tree(tree_from_hex(site_.tree_oid))), mount, false,
                              intern_repo_id(ll(), "acme", "site")),
      StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
          std::make_shared<const std::string>(site_.repo_id), "acme", "site", std::nullopt, mount, true})));
  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
  auto remade = fake_->create_repo("acme", "site", {{"fresh.txt", "new\n"}});
  ASSERT_TRUE(remade) << remade.error().to_string();
  // Without a new id there would be no retired identity, and the reset expected below would have
  // no cause.
  ASSERT_NE(remade->repo_id, site_.repo_id);

  // The lookup finds the registered mount under the old id while the service answers with the new
  // one. It keeps the inode, records one reset carrying the new id and the new tree, and leaves
  // the mount record naming the new id.
  const FoundChild found = must(org_dir, "site");
  EXPECT_EQ(found.attrs.ino, mount);
  EXPECT_EQ(basic().recreated_resets(),
            (std::vector<RecreatedRepoReset>{{"acme", "site", remade->repo_id, tree_from_hex(remade->tree_oid)}}));
  const auto info = owning_repo_mount(ll(), mount);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(*info->identity, remade->repo_id);

  // Under its current identity a realization resets nothing.
  basic().stop_realtime_watchers("acme", "site");
  must(org_dir, "site");
  EXPECT_EQ(basic().recreated_resets().size(), 1u);
}

// Renders conflicts as a fixed text, answering Stale the first time (as a
// rendering that met a transition would).
class RenderingServices final : public BasicRepoServices {
 public:
  // The view's length leaves out the terminating null, so its size is the 40 bytes of the text.
  // The tracked README.md has 3, so the two sizes cannot be confused.
  static constexpr std::string_view kRendered = "<<<<<<< ours\nA\n=======\nB\n>>>>>>> theirs\n";
  platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(NoluData&,
                                                                                     InodeStore& inodes,
                                                                                     PathPublications&,
                                                                                     FileWalKey key,
                                                                                     PathConflictOids terms) override {
    // Stored before the Stale answer, so the count of terms is recorded on the failed attempt too.
    adds = terms.adds.size();
    // fetch_add returns the value before the increment, so exactly one call sees 0 and is refused,
    // even if several arrive together. The error names the inode that was being rendered.
    if (renders.fetch_add(1) == 0) co_return make_unexpected(LLError(LLError::Stale{key.addr}));
    // The rendered size is written to the inode table before the bytes are returned. The test then
    // expects the lookup to answer with this size instead of the stored blob's.
    inodes.itable.modify(key.addr, [](InoEntry& e) { e.attrs.size = kRendered.size(); });
    co_return platform::SharedBytes::copy_of(kRendered);
  }
  // Atomic because the layer's tasks may run on other threads than the test that reads the
  // counters.
  std::atomic<int> renders{0};
  std::atomic<std::size_t> adds{0};
};

TEST_F(LookupServiceTest, AConflictedFileIsAnsweredWithItsRenderingsSize) {
  auto conflicted = fake_->control("/changes/conflicts",
                                   {{"org", "acme"}, {"repo", "site"},
                                    {"conflicts", {{{"path", "README.md"}, {"adds", {"A\n", "B\n"}}, {"removes", {"hi\n"}}}}}});
  ASSERT_TRUE(conflicted) << conflicted.error().to_string();
  auto services = std::make_shared<RenderingServices>();
  // build() would install plain BasicRepoServices, so the layer is constructed directly here. The
  // test keeps its own pointer to the services to read their counters, and the conflict is already
  // on the service when the new layer first looks at the repository.
  ll_.reset();
  auto built = platform::block_on(
      NoluLL::new_with_runtime_options(config(), TaskSpawner::runtime(), nullptr, services));
  ASSERT_TRUE(built) << built.error().to_string();
  ll_.emplace(std::move(*built));

  const FoundChild site = must(org(), "site");
  const FoundChild readme = must(site.attrs.ino, "README.md");
  EXPECT_EQ(readme.attrs.size, RenderingServices::kRendered.size());
  EXPECT_EQ(services->renders.load(), 2);  // the Stale attempt started over
  // The two added sides, "A\n" and "B\n"; the removed "hi\n" is not counted among them.
  EXPECT_EQ(services->adds.load(), 2u);
  EXPECT_EQ(must(site.attrs.ino, "link").attrs.size, 9u);  // not conflicted
  EXPECT_EQ(services->renders.load(), 2);
}

// Starts each test with site already mounted and the call record emptied, so counts cover lookups
// inside the repository and not its opening. The mount's lookup result is kept in a member so that
// its reference lasts through the test.
class InteriorTest : public LookupServiceTest {
 protected:
  void SetUp() override {
    LookupServiceTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // next line would use a layer that may not exist.
    if (HasFatalFailure()) return;
    site_ref_ = must(org(), "site");
    mount_ = site_ref_.attrs.ino;
    clear();
  }
  FoundChild site_ref_;
  Ino mount_ = 0;
};

TEST_F(InteriorTest, ModesSizesAndTimesComeFromTheTree) {
  const WallTime created = repo_create_time(ll(), "acme", "site");
  const FoundChild bin = must(mount_, "bin");
  struct Case {
    Ino parent;
    const char* name;
    std::uint16_t perm;
    INodeType kind;
    std::uint64_t size;
  };
  for (const Case& c : {Case{mount_, "README.md", 0644, INodeType::File, 3},
                        Case{bin.attrs.ino, "run.sh", 0755, INodeType::File, 10},
                        Case{mount_, "link", 0777, INodeType::Symlink, 9},
                        Case{mount_, "docs", 0755, INodeType::Directory, 0}}) {
    const FoundChild found = must(c.parent, c.name);
    EXPECT_EQ(found.attrs.perm, c.perm) << c.name;
    EXPECT_EQ(found.attrs.kind, c.kind) << c.name;
    // Directory sizes are left out of the comparison; the 0 in the table is a filler.
    if (c.kind != INodeType::Directory) {
      EXPECT_EQ(found.attrs.size, c.size) << c.name;
    }
    EXPECT_EQ(found.attrs.crtime, created) << c.name;
    EXPECT_EQ(found.attrs.mtime, created) << c.name;
    EXPECT_EQ(found.attrs.parent, c.parent) << c.name;
    // The origin is the mount's inode even for run.sh, whose parent is bin: it names the
    // repository root, not the containing directory.
    EXPECT_EQ(entry(found.attrs.ino)->origin(), mount_) << c.name;
  }
  // Once listed, a directory's other names are answered from the cache.
  EXPECT_EQ(count("ListTree"), 1u);
  const FoundChild again = must(mount_, "README.md");
  EXPECT_EQ(count("ListTree"), 1u);
  EXPECT_EQ(count("OpenRepo"), 0u);

  auto missing = look(mount_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LLError(LLError::PathNotFound{mount_, "nope"}));
  // Nothing is below a file or a link (the layer never follows one): a
  // path through either is not a directory, whether or not the name is
  // loaded or was ever asked for.
  const FoundChild link = must(mount_, "link");
  // The file appears twice so that asking again after a refusal is checked as well.
  for (const Ino below : {again.attrs.ino, link.attrs.ino, again.attrs.ino}) {
    auto under = look(below, "x");
    ASSERT_FALSE(under);
    EXPECT_EQ(under.error(), LLError(LLError::NotDirectory{below}));
  }
}

// Five names cover the choice of backing. A tracked name is Stored, or StoredWithOverlay if the
// ignore rules match it. An untracked name from the heap is Local if ignored and Empty if not.
// README.md exists in both places, and its size of 3 instead of the heap copy's 11 shows that the
// tree won.
TEST_F(InteriorTest, BackingsFollowTheIgnoreRulesAndTheTreeBeatsTheHeap) {
  heap_file("README.md", "local copy\n");  // shadowed by the tracked file
  heap_file("local.log", "ignored\n");
  heap_file("notes.txt", "not yet published\n");
  struct Case {
    const char* name;
    Backing::Kind kind;
    std::uint64_t size;
  };
  for (const Case& c : {Case{"README.md", Backing::Kind::Stored, 3},
                        Case{"app.log", Backing::Kind::StoredWithOverlay, 4},
                        Case{"out", Backing::Kind::StoredWithOverlay, 0},
                        Case{"local.log", Backing::Kind::Local, 8},
                        Case{"notes.txt", Backing::Kind::Empty, 18}}) {
    const FoundChild found = must(mount_, c.name);
    const InoEntry e = entry(found.attrs.ino).value();
    EXPECT_EQ(e.backing.kind(), c.kind) << c.name;
    // An overlay backing starts without an overlay: looking a name up does not create one.
    EXPECT_EQ(e.backing.overlay(), nullptr) << c.name;
    if (c.kind != Backing::Kind::StoredWithOverlay || std::string(c.name) != "out") {
      EXPECT_EQ(found.attrs.size, c.size) << c.name;
    }
  }
  // The mode given by heap_file, so a local file's attributes come from the heap.
  EXPECT_EQ(must(mount_, "local.log").attrs.perm, 0600);
}

TEST_F(InteriorTest, ALookupBegunInATransitionAnswersFromTheNewTree) {
  // Adds new.txt on the service, while the mount's inode still points at the earlier tree. An
  // answer from that tree would be PathNotFound, so finding the file proves the new one was read.
  auto seeded = fake_->control("/seed", {{"org", "acme"}, {"repo", "site"}, {"files", {{"new.txt", "new\n"}}}});
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  const vcs::TreeOid next = tree_from_hex((*seeded)["tree_oid"]);

  // The order matters: the transition is open before the lookup is spawned, the backing changes
  // inside it, and it ends when the moved-to local leaves its scope. The join comes after that,
  // because the lookup may be waiting for the transition to end.
  RepoPathTransition transition = run(begin_repo_path_transition(ll(), "acme", "site"));
  const Ino mount = mount_;
  auto pending = platform::spawn([this, mount]() -> platform::Task<Result<FoundChild, LLError>> {
    const ActiveInodeAddr held = ll().reference(mount);
    co_return co_await ll().lookup(held, "new.txt");
  });
  // Give the lookup time to reach its wait (it must answer right whatever
  // the timing).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  inodes(ll()).itable.modify(mount_, [&](InoEntry& e) { e.backing = Backing::stored(StoredOid::tree(next)); });
  { RepoPathTransition ended = std::move(transition); }
  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().to_string();
  // The 4 bytes of "new\n".
  EXPECT_EQ((*joined)->attrs.size, 4u);
}

// A reset moves the generation when it takes `state`, then changes the
// presentation under it: a lookup begun meanwhile reads the generation
// already moved, so only `state` held keeps it off the half-done reset.
TEST_F(InteriorTest, ALookupBegunDuringAResetAnswersFromWhatTheResetLeaves) {
  auto seeded = fake_->control("/seed", {{"org", "acme"}, {"repo", "site"}, {"files", {{"new.txt", "new\n"}}}});
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  const vcs::TreeOid next = tree_from_hex((*seeded)["tree_oid"]);

  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll(), "acme", "site");
  // Held in an optional so that the guard can be released in the middle of the test, after the
  // backing has been switched and before the join. Joining with the guard still held would block
  // on a lookup that is itself waiting for it.
  std::optional<platform::MutexGuard> reset(run(publication->lock_state_for_reset()));
  const Ino mount = mount_;
  auto pending = platform::spawn([this, mount]() -> platform::Task<Result<FoundChild, LLError>> {
    const ActiveInodeAddr held = ll().reference(mount);
    co_return co_await ll().lookup(held, "new.txt");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Shows that the lookup really is blocked. Were it finished here, it would have answered from
  // the tree that the reset is replacing.
  EXPECT_FALSE(pending.is_finished());
  inodes(ll()).itable.modify(mount_, [&](InoEntry& e) { e.backing = Backing::stored(StoredOid::tree(next)); });
  reset.reset();
  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().to_string();
  EXPECT_EQ((*joined)->attrs.size, 4u);
}

// Once the mount's listing is in memory and its ignore files probed, a
// lookup needs nothing that suspends but `state`: while another task holds
// it, no lookup answers (a listed name, a local one, a loaded one, a
// missing one); once it is let go, each answers as it would have, with no
// listing fetched again.
TEST_F(InteriorTest, WarmLookupsWaitForAHeldState) {
  // Warms the layer: this loads README.md and brings the mount's listing into memory. The listing
  // count is taken after it, so any later fetch shows up as a difference.
  const FoundChild loaded = must(mount_, "README.md");
  heap_file("local.txt", "local\n");
  const std::size_t listings = count("ListTree");
  struct Case {
    const char* name;
    std::optional<Ino> same_as;  // the inode a loaded name answers with
    bool found;
  };
  const std::vector<Case> cases{{"docs", std::nullopt, true},
                                {"local.txt", std::nullopt, true},
                                {"README.md", loaded.attrs.ino, true},
                                {"absent.txt", std::nullopt, false}};
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll(), "acme", "site");
  // Takes plain lock_state, not the reset form used in the test above, so what holds the lookups
  // back is the lock alone.
  std::optional<platform::MutexGuard> held(run(publication->lock_state()));
  std::vector<platform::JoinHandle<Result<FoundChild, LLError>>> pending;
  for (const Case& c : cases) {
    // The name is copied into the task as a string, so the task does not depend on the loop's
    // variable.
    pending.push_back(platform::spawn([this, name = std::string(c.name)]() -> platform::Task<Result<FoundChild, LLError>> {
      const ActiveInodeAddr parent = ll().reference(mount_);
      co_return co_await ll().lookup(parent, name);
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(pending[i].is_finished()) << cases[i].name;
  held.reset();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto joined = run(pending[i].join());
    ASSERT_TRUE(joined) << cases[i].name;
    // Compares success with the expected outcome, so absent.txt has to fail just as the other
    // three have to succeed.
    EXPECT_EQ(joined->has_value(), cases[i].found) << cases[i].name;
    if (cases[i].same_as && *joined) {
      EXPECT_EQ((*joined)->attrs.ino, *cases[i].same_as) << cases[i].name;
    }
  }
  EXPECT_EQ(count("ListTree"), listings);
}

// Names around the directory ordering edges: the service lists a directory
// as if its name ended in "/", between "a.b" and "a0". A cached listing in
// that order is searched as it stands.
TEST_F(LookupServiceTest, NamesAroundTheDirectoryOrderAreFound) {
  // In byte order "-" is 2d, "." is 2e, "/" is 2f and "0" is 30, so the listing runs a-, a.b, a/,
  // a0, ab/, b. Compared as plain "a", the directory would belong before "a-", and an ordered
  // search that ignored the slash could miss it.
  auto made = fake_->create_repo("acme", "edges",
                                 {{"a-", "1"}, {"a.b", "22"}, {"a/f", "x"}, {"a0", "4444"}, {"ab/f", "y"}, {"b", "55555"}});
  ASSERT_TRUE(made) << made.error().to_string();
  const Ino mount = must(org(), "edges").attrs.ino;
  struct Case {
    const char* name;
    INodeType kind;
    std::uint64_t size;
  };
  for (const Case& c : {Case{"a-", INodeType::File, 1}, Case{"a.b", INodeType::File, 2},
                        Case{"a", INodeType::Directory, 0}, Case{"a0", INodeType::File, 4},
                        Case{"ab", INodeType::Directory, 0}, Case{"b", INodeType::File, 5}}) {
    const FoundChild found = must(mount, c.name);
    EXPECT_EQ(found.attrs.kind, c.kind) << c.name;
    if (c.kind == INodeType::File) {
      EXPECT_EQ(found.attrs.size, c.size) << c.name;
    }
  }
  // Near misses from different places: "A" sorts before the first entry and "c" after the last,
  // "a." is a prefix of a listed name, "ab-" and "a1" fall between neighbours, and "f" exists only
  // inside the subdirectories.
  for (const char* missing : {"a.", "A", "ab-", "a1", "c", "f"}) {
    auto found = look(mount, missing);
    ASSERT_FALSE(found) << missing;
    EXPECT_EQ(found.error(), LLError(LLError::PathNotFound{mount, missing}));
  }
  auto listing = run(ll().data()->list_tree_shared("acme", "edges", tree_from_hex(made->tree_oid)));
  ASSERT_TRUE(listing);
  // Confirms that the lookups above ran against a listing recognised as ordered, which makes this
  // the counterpart of the out-of-order test below.
  EXPECT_TRUE((*listing)->in_git_order());
}

// A service that lists a directory out of order: every name is still found
// (through the listing's index), a name it no longer lists is not.
TEST_F(InteriorTest, AListingOutOfOrderIsSearchedThroughItsIndex) {
  // Renames the first entry in the service's answer, which is .gitignore. "zz-first" then stands
  // ahead of README.md, breaking the order. The fault has to be in place before the first lookup,
  // because the listing is fetched once and then reused.
  ASSERT_TRUE(fake_->add_fault(
      {{"method", "ListTree"}, {"action", "set_field"}, {"field", "entries.0.name"}, {"value", "zz-first"}}));
  struct Case {
    const char* name;
    INodeType kind;
  };
  for (const Case& c : {Case{"zz-first", INodeType::File}, Case{"README.md", INodeType::File},
                        Case{"bin", INodeType::Directory}, Case{"out", INodeType::Directory},
                        Case{"link", INodeType::Symlink}, Case{"app.log", INodeType::File}}) {
    EXPECT_EQ(must(mount_, c.name).attrs.kind, c.kind) << c.name;
  }
  // The entry now carries the other name, so the old one has to be reported as missing even though
  // the repository still has the file.
  auto gone = look(mount_, ".gitignore");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), LLError(LLError::PathNotFound{mount_, ".gitignore"}));
  EXPECT_EQ(count("ListTree"), 1u);
  auto listing = run(ll().data()->list_tree_shared("acme", "site", tree_from_hex(site_.tree_oid)));
  ASSERT_TRUE(listing);
  EXPECT_FALSE((*listing)->in_git_order());
}

TEST_F(InteriorTest, AParentDetachedMeanwhileIsStaleNotMissing) {
  const FoundChild docs = must(mount_, "docs");
  const Ino dir = docs.attrs.ino;
  RepoPathTransition transition = run(begin_repo_path_transition(ll(), "acme", "site"));
  auto pending = platform::spawn([this, dir]() -> platform::Task<Result<FoundChild, LLError>> {
    const ActiveInodeAddr held = ll().reference(dir);
    co_return co_await ll().lookup(held, "missing.md");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Detaches the directory while the lookup may be waiting on the transition. "missing.md" is not
  // in docs at all, so a lookup that went on to search would say PathNotFound; the parent's state
  // has to be judged before the name.
  run(detach_pinned_inode(ll(), dir));
  { RepoPathTransition ended = std::move(transition); }
  auto joined = run(pending.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), LLError(LLError::Stale{dir}));
  // Also outside a transition.
  auto later = look(dir, "guide.md");
  ASSERT_FALSE(later);
  // guide.md does exist in docs, so Stale here comes from the detached parent and not from the
  // name.
  EXPECT_EQ(later.error(), LLError(LLError::Stale{dir}));
}

}  // namespace
}  // namespace nolu::core
