"""The build driver: which builder calls one configuration makes, in which
order and with which arguments (recording replacements of the three builder
functions), the saved source copy, and the twine upload loop."""

import os
import re
import stat
import sys
import textwrap

import pytest

from kelvor_build import quorvan
from kelvor_build.quorvan import KelvorBuildMain
from trees import write_tree


class Recorder:
    """Stands in for build_cython_extensions, build_cython_wheel and send_app."""

    def __init__(self, refuse=()):
        self.calls = []
        self.refuse = set(refuse)

    def extensions(self, **kw):
        self.calls.append(("ext", kw))
        return f"ext[{kw.get('python', 'default')}]"

    def wheel(self, **kw):
        self.calls.append(("wheel", kw))
        return f"whl[{kw['sources']}|{kw.get('python', 'default')}]"

    def send_app(self, *args):
        self.calls.append(("send", args))
        url = args[3]

        async def run():
            return url not in self.refuse

        return run()


@pytest.fixture
def recorder(monkeypatch):
    def install(refuse=()):
        rec = Recorder(refuse)
        monkeypatch.setattr(quorvan, "build_cython_extensions", rec.extensions)
        monkeypatch.setattr(quorvan, "build_cython_wheel", rec.wheel)
        monkeypatch.setattr(quorvan, "send_app", rec.send_app)
        return rec

    return install


@pytest.fixture
def config(tmp_path):
    src = tmp_path / "demo"
    src.mkdir()
    (src / "__init__.py").write_text("")
    return {
        "name": "demo",
        "sources": str(src),
        "target_path": str(tmp_path / "out"),
        "clear": True,
        "setup_config": {"version": "1.2.0", "author": "A"},
        "url_config": ["http://s1", "http://s2"],
    }


def base(config, **extra):
    kw = {"sources": config["sources"], "name": "demo", "target_path": config["target_path"], "clear": True}
    kw.update(extra)
    return kw


def wheel_kw(config, **extra):
    return {**base(config, **extra), "version": "1.2.0", "author": "A"}


@pytest.mark.parametrize(
    "method, python_config, expected_calls, expected_result",
    [
        pytest.param(
            "_build_wheel", ["A", "B"],
            lambda c: [("wheel", wheel_kw(c, python="A")), ("wheel", wheel_kw(c, python="B"))],
            lambda c: [f"whl[{c['sources']}|A]", f"whl[{c['sources']}|B]"],
            id="plain-two-interpreters",
        ),
        pytest.param(
            "_build_wheel", None,
            lambda c: [("wheel", wheel_kw(c))], lambda c: [f"whl[{c['sources']}|default]"], id="plain-none",
        ),
        pytest.param(
            "_build_wheel", [],
            lambda c: [("wheel", wheel_kw(c))], lambda c: [f"whl[{c['sources']}|default]"], id="plain-empty",
        ),
        pytest.param(
            # "self" is the default interpreter for plain wheels too, not four interpreters named s, e, l, f.
            "_build_wheel", "self",
            lambda c: [("wheel", wheel_kw(c))], lambda c: [f"whl[{c['sources']}|default]"], id="plain-self",
        ),
        pytest.param(
            "_build_ext_wheel", ["A", "B"],
            lambda c: [
                ("ext", base(c, python="A")), ("wheel", {**wheel_kw(c, python="A"), "sources": "ext[A]"}),
                ("ext", base(c, python="B")), ("wheel", {**wheel_kw(c, python="B"), "sources": "ext[B]"}),
            ],
            lambda c: (["whl[ext[A]|A]", "whl[ext[B]|B]"], []),
            id="ext-two-interpreters",
        ),
        pytest.param(
            "_build_ext_wheel", "self",
            lambda c: [("ext", base(c)), ("wheel", {**wheel_kw(c), "sources": "ext[default]"})],
            lambda c: (["whl[ext[default]|default]"], []),
            id="ext-self",
        ),
        pytest.param("_build_ext_wheel", None, lambda c: [], lambda c: ([], []), id="ext-none"),
        pytest.param("_build_ext_wheel", [], lambda c: [], lambda c: ([], []), id="ext-empty"),
    ],
)
def test_builder_calls(recorder, config, method, python_config, expected_calls, expected_result):
    rec = recorder()
    if python_config is not None:
        config["python_config"] = python_config
    result = getattr(KelvorBuildMain(), method)(config)
    # Without fast, a direct call contacts no server even with url_config set.
    assert rec.calls == expected_calls(config)
    assert result == expected_result(config)
    assert isinstance(result, tuple if method == "_build_ext_wheel" else list)
    # The sources are saved once, after the builds.
    assert os.path.isdir(os.path.join(config["target_path"], "lib", "demo", "demo-1.2.0"))


@pytest.mark.parametrize("jobs, cli_args, expected", [
    pytest.param(3, None, 3, id="config"),
    pytest.param(None, None, "absent", id="config-none"),
    pytest.param(None, ["--jobs", "4"], 4, id="cli"),
    pytest.param(2, ["-j", "5"], 5, id="cli-over-config"),
    pytest.param(2, [], 2, id="cli-without-option"),
])
def test_jobs_reach_the_extension_builder(recorder, config, tmp_path, jobs, cli_args, expected):
    """The configuration's optional `jobs` (or the command line's --jobs) goes to
    every extension build; the wheel builder never gets it."""
    import json
    from click.testing import CliRunner

    rec = recorder()
    config.update(python_config=["A", "B"], url_config=[])
    if jobs is not None:
        config["jobs"] = jobs
    if cli_args is None:
        KelvorBuildMain()._build_ext_wheel(config)
    else:
        path = tmp_path / "build.json"
        path.write_text(json.dumps(config))
        res = CliRunner().invoke(quorvan._cli, ["ext-wheel", *cli_args, str(path)])
        assert res.exit_code == 0, res.output
    ext_calls = [kw for kind, kw in rec.calls if kind == "ext"]
    assert len(ext_calls) == 2 and all(kw.get("jobs", "absent") == expected for kw in ext_calls)
    assert all("jobs" not in kw for kind, kw in rec.calls if kind == "wheel")


def test_cli_refuses_jobs_below_one(config, tmp_path):
    import json
    from click.testing import CliRunner

    path = tmp_path / "build.json"
    path.write_text(json.dumps(config))
    res = CliRunner().invoke(quorvan._cli, ["ext-wheel", "--jobs", "0", str(path)])
    assert res.exit_code == 2 and "--jobs" in res.output


def test_remote_dispatch_goes_on_after_a_refusing_server(recorder, config):
    rec = recorder(refuse={"http://s1"})
    config["python_config"] = []
    wheels, failures = KelvorBuildMain()._build_ext_wheel(config, True)
    assert (wheels, failures) == ([], [("demo", "http://s1")])
    sends = [args for kind, args in rec.calls if kind == "send"]
    assert sends == [(config["sources"], "demo", "1.2.0", url, config) for url in ("http://s1", "http://s2")]
    assert sends[0][4] is config  # the unchanged configuration itself travels


def test_publishing_uploads_only_local_wheels(recorder, config, monkeypatch):
    rec = recorder(refuse={"http://s2"})
    config["python_config"] = ["A"]
    uploaded = []
    monkeypatch.setattr(KelvorBuildMain, "_upload_pypi", staticmethod(lambda paths: uploaded.append(list(paths))))
    main = KelvorBuildMain()
    assert main._build_ext_wheel_pypi(config) == (["whl[ext[A]|A]"], [("demo", "http://s2")])
    assert uploaded == [["whl[ext[A]|A]"]]
    assert [k for k, _ in rec.calls] == ["ext", "wheel", "send", "send"]
    assert main.build_ext_wheel_pypi_fastapi(config) is None
    assert main._build_wheel_pypi(config) == [f"whl[{config['sources']}|A]"]


@pytest.mark.parametrize(
    "setup_config, error",
    [
        pytest.param({"name": "other"}, "got multiple values for keyword argument 'name'", id="repeats-name"),
        pytest.param({"clear": False}, "got multiple values for keyword argument 'clear'", id="repeats-clear"),
        pytest.param(None, "argument after ** must be a mapping, not NoneType", id="none"),
    ],
)
def test_setup_config_errors_are_type_errors(recorder, config, setup_config, error):
    recorder()
    config["setup_config"] = setup_config
    with pytest.raises(TypeError, match=re.escape(error)):
        KelvorBuildMain()._build_wheel(config)


def test_missing_version_saves_under_none(recorder, config):
    recorder()
    config["setup_config"] = {}
    KelvorBuildMain()._build_wheel(config)
    assert os.listdir(os.path.join(config["target_path"], "lib", "demo")) == ["demo-None"]


def test_build_config_template_is_fresh_and_exact():
    a, b = KelvorBuildMain._build_config(), KelvorBuildMain._build_config()
    assert a == b and a is not b
    a["setup_config"]["install_requires"].append("x")
    assert KelvorBuildMain._build_config()["setup_config"]["install_requires"] == ["依赖包列表，默认空"]
    assert list(a) == ["name", "sources", "target_path", "clear", "setup_config", "python_config", "url_config"]
    assert list(a["setup_config"]) == [
        "version", "author", "author_email", "description", "long_description", "long_description_content_type",
        "url", "install_requires", "package_data", "entry_points", "classifiers", "options",
    ]
    assert a["setup_config"]["package_data"] == {"外部文件配置，默认{'': ['*']}"}
    assert a["setup_config"]["entry_points"] == {"程序入口，默认空"}
    assert a["python_config"] == [r"python版本路径，如 C:\ProgramData\miniconda3\envs\py3.8\python.exe"]
    assert a["url_config"][0].startswith("远程构建地址，如 ")
    assert a["url_config"][0].endswith("，远程构建必为 ext_wheel_pypi ，谨慎使用")


# ---- the saved source copy ----

def tree(root):
    return sorted(
        os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs
    )


def test_save_lib_replaces_an_existing_copy(tmp_path):
    src = tmp_path / "demo"
    write_tree(src, {"__init__.py": "", "a.py": "A = 1\n"})
    target = tmp_path / "out"
    KelvorBuildMain._save_lib(str(src), str(target), "demo", "1.0")
    (src / "a.py").unlink()
    (src / "b.py").write_text("B = 2\n")
    assert KelvorBuildMain._save_lib(str(src), str(target), "demo", "1.0") is None
    assert tree(target / "lib" / "demo" / "demo-1.0") == ["__init__.py", "b.py"]


def test_save_lib_inside_sources_leaves_out_only_the_build_outputs(tmp_path):
    # The build server builds with target_path == sources: earlier outputs lie in the tree.
    src = tmp_path / "demo"
    write_tree(src, {
        "__init__.py": "", "core.py": "",
        "lib/__init__.py": "",           # the package's own subpackage named lib stays
        "lib/util.py": "",               # ... and so does anything in it but lib/demo
        "tmp/setup.py": "", "ext/demo/core.so": "", "dist/demo/demo.whl": "",
        "dist/other/other.whl": "",      # not this package's output folder
    })
    KelvorBuildMain._save_lib(str(src), str(src), "demo", "2")
    KelvorBuildMain._save_lib(str(src), str(src), "demo", "2")  # again, over the first copy inside the tree
    assert tree(src / "lib" / "demo" / "demo-2") == [
        "__init__.py", "core.py", "dist/other/other.whl", "lib/__init__.py", "lib/util.py",
    ]


def test_save_lib_missing_sources_is_file_not_found_and_keeps_the_earlier_copy(tmp_path):
    src = write_tree(tmp_path / "demo", {"__init__.py": "", "a.py": ""})
    target = tmp_path / "out"
    KelvorBuildMain._save_lib(str(src), str(target), "demo", "1")
    with pytest.raises(FileNotFoundError) as err:
        KelvorBuildMain._save_lib(str(tmp_path / "nope"), str(target), "demo", "1")
    assert err.value.filename == str(tmp_path / "nope")
    assert tree(target / "lib" / "demo" / "demo-1") == ["__init__.py", "a.py"]


def link_to_outside_folder(saved, outside):
    (saved / "linked").symlink_to(outside, target_is_directory=True)


def link_to_outside_file(saved, outside):
    (saved / "linked.py").symlink_to(outside / "keep.py")


def link_in_a_subfolder(saved, outside):
    (saved / "sub").mkdir()
    (saved / "sub" / "linked").symlink_to(outside, target_is_directory=True)


@pytest.mark.parametrize("plant", [
    pytest.param(link_to_outside_folder, id="link-to-a-folder"),
    pytest.param(link_to_outside_file, id="link-to-a-file"),
    pytest.param(link_in_a_subfolder, id="link-in-a-subfolder"),
])
def test_save_lib_removes_links_in_the_old_copy_without_following_them(tmp_path, plant):
    outside = write_tree(tmp_path / "outside", {"keep.py": "K = 1\n", "deep/keep.txt": "k"})
    src = write_tree(tmp_path / "demo", {"__init__.py": "", "a.py": ""})
    target = tmp_path / "out"
    KelvorBuildMain._save_lib(str(src), str(target), "demo", "1")
    plant(target / "lib" / "demo" / "demo-1", outside)
    KelvorBuildMain._save_lib(str(src), str(target), "demo", "1")
    assert tree(target / "lib" / "demo" / "demo-1") == ["__init__.py", "a.py"]
    assert tree(outside) == ["deep/keep.txt", "keep.py"]


def test_save_lib_refuses_a_saved_copy_that_is_itself_a_link(tmp_path):
    outside = write_tree(tmp_path / "outside", {"keep.py": ""})
    src = write_tree(tmp_path / "demo", {"__init__.py": ""})
    (tmp_path / "out" / "lib" / "demo").mkdir(parents=True)
    (tmp_path / "out" / "lib" / "demo" / "demo-1").symlink_to(outside, target_is_directory=True)
    with pytest.raises(NotADirectoryError):
        KelvorBuildMain._save_lib(str(src), str(tmp_path / "out"), "demo", "1")
    assert tree(outside) == ["keep.py"]


# ---- the upload loop ----

@pytest.fixture
def fake_twine(tmp_path, monkeypatch):
    """A `twine` first on PATH that records its arguments and fails for wheels named *bad*."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "twine-calls"
    script = bindir / "twine"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import sys
        with open({str(record)!r}, "a") as f:
            f.write(repr(sys.argv[1:]) + "\\n")
        print("twine says hello")
        sys.exit(1 if "bad" in sys.argv[-1] else 0)
    """))
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}{os.environ['PATH']}")
    return record


def test_upload_loop_runs_twine_per_wheel_and_goes_on_after_failure(fake_twine, capfd):
    paths = ["/w/a b;$(x).whl", "/w/bad.whl", "/w/c.whl"]
    assert KelvorBuildMain._upload_pypi(paths) is None
    calls = [eval(line) for line in fake_twine.read_text().splitlines()]
    assert calls == [["upload", p] for p in paths]  # each path one argument, no shell
    out = capfd.readouterr().out
    assert out.count("twine says hello") == 3
    assert [l for l in out.splitlines() if l.startswith("上传成功")] == ["上传成功：/w/a b;$(x).whl", "上传成功：/w/c.whl"]


def test_upload_of_nothing_runs_nothing(fake_twine, capfd):
    KelvorBuildMain._upload_pypi([])
    assert not fake_twine.exists()
    assert capfd.readouterr().out == ""
