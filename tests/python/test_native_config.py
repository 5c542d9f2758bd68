"""The configuration classes RepoConfig, DiskCacheConfig and NoluConfig, and
validate_layout. Their conversion into the core configuration is tested in
C++ (tests/nolufs_py), where the converted record can be inspected."""

import json

import pytest


def make_config(m, **kwargs):
    return m.NoluConfig("acme", "secret-key-123", [m.RepoConfig("widgets")], **kwargs)


def test_constructors_store_every_field(native):
    m = native
    repo = m.RepoConfig("widgets", bookmark="main", change_id=None, read_only=True)
    assert (repo.name, repo.bookmark, repo.change_id, repo.read_only) == ("widgets", "main", None, True)
    bare = m.RepoConfig(name="r")
    assert (bare.bookmark, bare.change_id, bare.read_only) == (None, None, None)

    disk = m.DiskCacheConfig("/tmp/cache", max_size_bytes=2**64 - 1, block_size_bytes=512)
    assert (disk.path, disk.max_size_bytes, disk.block_size_bytes) == ("/tmp/cache", 2**64 - 1, 512)

    cfg = m.NoluConfig("acme", "k", (repo, bare), layout='{"/w": "widgets"}', mounted_repos="all",
                       disk_cache=disk, api_base_url="http://h/v1", vcs_url="http://h:1")
    assert cfg.org == "acme" and cfg.api_key == "k"
    assert [r.name for r in cfg.repos] == ["widgets", "r"]
    assert cfg.repos[0].read_only is True
    assert cfg.layout == '{"/w": "widgets"}'
    assert cfg.mounted_repos == "all"
    assert cfg.disk_cache.block_size_bytes == 512
    assert (cfg.api_base_url, cfg.vcs_url) == ("http://h/v1", "http://h:1")

    defaults = make_config(m)
    assert (defaults.layout, defaults.mounted_repos, defaults.disk_cache,
            defaults.api_base_url, defaults.vcs_url) == (None, None, None, None, None)


def test_text_signatures(native):
    assert native.RepoConfig.__text_signature__ == "(name, *, bookmark=None, change_id=None, read_only=None)"
    assert native.DiskCacheConfig.__text_signature__ == "(path, *, max_size_bytes=None, block_size_bytes=None)"
    assert native.NoluConfig.__text_signature__ == (
        "(org, api_key, repos, *, layout=None, mounted_repos=None, disk_cache=None, api_base_url=None, "
        "vcs_url=None)")
    assert native.RepoConfig.bookmark.__doc__.startswith("Create a new change from the tip of this bookmark.")
    assert "EROFS" in native.RepoConfig.read_only.__doc__
    assert native.NoluConfig.layout.__doc__ == (
        "Serialized `LayoutSpec` document. Parsed and validated at the binding boundary.")


# (constructor call, argument named in the TypeError)
CONSTRUCTOR_TYPE_ERRORS = [
    (lambda m: m.RepoConfig(1), "name"),
    (lambda m: m.RepoConfig("r", bookmark=1), "bookmark"),
    (lambda m: m.RepoConfig("r", change_id=b"x"), "change_id"),
    (lambda m: m.RepoConfig("r", read_only=1), "read_only"),
    (lambda m: m.RepoConfig("r", read_only="yes"), "read_only"),
    (lambda m: m.RepoConfig("\ud800"), "name"),
    (lambda m: m.DiskCacheConfig(None), "path"),
    (lambda m: m.DiskCacheConfig("/c", max_size_bytes=-1), "max_size_bytes"),
    (lambda m: m.DiskCacheConfig("/c", max_size_bytes=2**64), "max_size_bytes"),
    (lambda m: m.DiskCacheConfig("/c", block_size_bytes=1.5), "block_size_bytes"),
    (lambda m: m.NoluConfig(1, "k", []), "org"),
    (lambda m: m.NoluConfig("o", None, []), "api_key"),
    (lambda m: m.NoluConfig("o", "k", "widgets"), "repos"),
    (lambda m: m.NoluConfig("o", "k", ["widgets"]), "repos"),
    (lambda m: m.NoluConfig("o", "k", None), "repos"),
    (lambda m: m.NoluConfig("o", "k", [], layout={}), "layout"),
    (lambda m: m.NoluConfig("o", "k", [], disk_cache="/tmp"), "disk_cache"),
    (lambda m: m.NoluConfig("o", "k", [], api_base_url=1), "api_base_url"),
    (lambda m: m.NoluConfig("o", "k", [], vcs_url=1), "vcs_url"),
]


@pytest.mark.parametrize("call, argument", CONSTRUCTOR_TYPE_ERRORS)
def test_constructor_conversion_errors_name_the_argument(native, call, argument):
    with pytest.raises(TypeError) as info:
        call(native)
    assert str(info.value).startswith(f"argument '{argument}': ")


@pytest.mark.parametrize("call, message", [
    (lambda m: m.RepoConfig(), "RepoConfig() missing required argument 'name'"),
    (lambda m: m.RepoConfig("r", "main"), "RepoConfig() takes at most 1 positional argument (2 given)"),
    (lambda m: m.RepoConfig("r", name="s"), "RepoConfig() got multiple values for argument 'name'"),
    (lambda m: m.NoluConfig("o", "k", [], org_name="x"), "NoluConfig() got an unexpected keyword argument"),
    (lambda m: m.DiskCacheConfig("/c", 1), "takes at most 1 positional argument"),
])
def test_constructor_matching_errors(native, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(native)


# (class factory, property, good value, bad value)
SETTERS = [
    (lambda m: m.RepoConfig("r"), "name", "s", None),
    (lambda m: m.RepoConfig("r"), "bookmark", "dev", 3),
    (lambda m: m.RepoConfig("r"), "change_id", None, 3),
    (lambda m: m.RepoConfig("r"), "read_only", False, 0),
    (lambda m: m.DiskCacheConfig("/c"), "path", "/d", 3),
    (lambda m: m.DiskCacheConfig("/c"), "max_size_bytes", 10, -5),
    (lambda m: m.DiskCacheConfig("/c"), "block_size_bytes", None, "4096"),
    (make_config, "org", "other", b"o"),
    (make_config, "api_key", "new-key", 1),
    (make_config, "layout", None, 1),
    (make_config, "api_base_url", "http://x", 1),
    (make_config, "vcs_url", "http://y", 1),
    (make_config, "disk_cache", None, 1),
    (make_config, "repos", [], "r"),
]


@pytest.mark.parametrize("factory, prop, good, bad", SETTERS)
def test_setters_convert_and_refuse(native, factory, prop, good, bad):
    obj = factory(native)
    setattr(obj, prop, good)
    assert getattr(obj, prop) == good
    with pytest.raises(TypeError) as info:
        setattr(obj, prop, bad)
    assert str(info.value).startswith(f"argument '{prop}': ")
    assert getattr(obj, prop) == good, "a refused value changed the object"
    with pytest.raises(AttributeError):
        delattr(obj, prop)
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


MOUNTED_REPOS = [
    (None, None),
    ("all", "all"),
    ([], []),
    (["a", "b"], ["a", "b"]),
    (("a", "b"), ["a", "b"]),
    (["a", "a"], ["a", "a"]),
]


@pytest.mark.parametrize("given, read_back", MOUNTED_REPOS)
def test_mounted_repos_forms(native, given, read_back):
    assert make_config(native, mounted_repos=given).mounted_repos == read_back
    cfg = make_config(native)
    cfg.mounted_repos = given
    assert cfg.mounted_repos == read_back


@pytest.mark.parametrize("given, message", [
    ("repo1", "mounted_repos string must be 'all'; got 'repo1'. To mount a single named repo, pass "
              "['repo1'] instead."),
    ("All", "mounted_repos string must be 'all'; got 'All'. To mount a single named repo, pass "
            "['All'] instead."),
    (["a", 1], "mounted_repos must be list[str] or the literal string 'all'"),
    (5, "mounted_repos must be list[str] or the literal string 'all'"),
    ({"a"}, "mounted_repos must be list[str] or the literal string 'all'"),
])
def test_mounted_repos_refused_with_value_error(native, given, message):
    with pytest.raises(ValueError) as info:
        make_config(native, mounted_repos=given)
    assert str(info.value) == message
    cfg = make_config(native, mounted_repos=["kept"])
    with pytest.raises(ValueError):
        cfg.mounted_repos = given
    assert cfg.mounted_repos == ["kept"]


def test_values_are_copied_in_and_out(native):
    m = native
    repo = m.RepoConfig("first")
    names = ["a"]
    disk = m.DiskCacheConfig("/c")
    cfg = m.NoluConfig("acme", "k", [repo], mounted_repos=names, disk_cache=disk)
    repo.name = "changed"
    names.append("b")
    disk.path = "/elsewhere"
    assert cfg.repos[0].name == "first"
    assert cfg.mounted_repos == ["a"]
    assert cfg.disk_cache.path == "/c"

    read = cfg.repos
    read[0].name = "renamed"
    read.append(m.RepoConfig("extra"))
    cfg.mounted_repos.append("z")
    cfg.disk_cache.path = "/other"
    assert [r.name for r in cfg.repos] == ["first"]
    assert cfg.mounted_repos == ["a"]
    assert cfg.disk_cache.path == "/c"
    assert cfg.repos[0] is not cfg.repos[0]


def test_api_key_reads_back_but_is_never_shown(native):
    cfg = make_config(native)
    assert cfg.api_key == "secret-key-123"
    for text in (repr(cfg), str(cfg), repr(cfg.repos), repr(cfg.disk_cache)):
        assert "secret-key-123" not in text
    cfg.api_key = "rotated"
    assert cfg.api_key == "rotated" and "rotated" not in repr(cfg)


def test_both_revisions_construct_fine(native):
    repo = native.RepoConfig("r", bookmark="main", change_id="zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz")
    assert repo.bookmark == "main" and repo.change_id == "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"


VALID_LAYOUTS = [
    {},
    {"/work": {"kind": "repo", "name": "widgets", "mode": "ro"}},
    {"/work/app": {"kind": "repo", "name": "app", "mode": "rw", "bookmark": "main"}},
    {"/libs": [{"kind": "repo", "name": "a", "mode": "ro", "alias": "alpha"},
               {"kind": "repo", "name": "b", "mode": "rw"}]},
]


@pytest.mark.parametrize("layout", VALID_LAYOUTS)
def test_validate_layout_accepts_valid_documents(native, layout):
    assert native.validate_layout(json.dumps(layout)) is None


@pytest.mark.parametrize("text, expected, exact", [
    ("[", "layout must be a valid LayoutSpec JSON document: ", False),
    ("[]", "layout must be a valid LayoutSpec JSON document: ", False),
    ('{"/a": {"kind": "repo"}}', "layout must be a valid LayoutSpec JSON document: ", False),
    ('{"work": {"kind": "repo", "name": "w", "mode": "ro"}}', "top-level path 'work' must be absolute", True),
    ('{"/": {"kind": "repo", "name": "w", "mode": "ro"}}', "layout path '/' cannot be a mount endpoint", True),
])
def test_validate_layout_errors(native, text, expected, exact):
    with pytest.raises(ValueError) as info:
        native.validate_layout(text)
    if exact:
        assert str(info.value) == expected
    else:
        assert str(info.value).startswith(expected)
        assert len(str(info.value)) > len(expected)
