#!/usr/bin/python3
"""Checks the release files that make dist writes, and runs the packaged program the ways
Helm runs a post-renderer, without Helm:

- Helm 4: the plugin archive is unpacked into a plugins folder, plugin.yaml is read and
  checked as strictly as Helm 4 reads a v1 manifest, the platformCommand for this OS and
  architecture is chosen and expanded as Helm's subprocess runtime does, and the command is
  run with the --post-renderer-args appended and the rendered stream on stdin;
- Helm 3: the binary of the Linux archive is run by its path with the args appended;
- linux/arm64 and windows/amd64: those entries of the plugin under qemu-aarch64 and wine,
  where they are installed.

Every run's stdout, stderr and status must equal those of the plain binary (--reference)
on the same input. Also checked: the archives' members, owners, modes and times, the
static binary, the .deb's fields and contents, lintian on the .deb, the man page, SHA256SUMS;
and the keychain against a real Secret Service with the shipped Linux binaries.

Usage: test_dist.py --dist DIR --reference PROGRAM [--testdata DIR]
"""

import argparse
import gzip
import hashlib
import io
import os
import platform
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import traceback
import zipfile

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "helm-tessermoor"


class Skip(Exception):
    pass


# Helm 4's v1 plugin manifest, decoded strictly: any other key is an error.
MANIFEST_KEYS = {"apiVersion", "type", "name", "version", "runtime", "config", "runtimeConfig"}
SUBPROCESS_KEYS = {"platformCommand", "platformHooks", "extraArgs", "expandHookArgs"}
PLATFORM_COMMAND_KEYS = {"os", "arch", "command", "args"}
PLUGIN_NAME = re.compile(r"^[A-Za-z0-9_-]+$")
SEMVER = re.compile(r"^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$")


def go_platform():
    """This machine as Go's runtime.GOOS and runtime.GOARCH name it."""
    arch = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64"}
    return platform.system().lower(), arch.get(platform.machine().lower(), platform.machine())


def platform_command(entries, goos, goarch):
    """Helm's choice of platformCommand: an exact os/arch match wins, then the first entry
    for the OS without an arch, then the first entry with neither. Returns (parts, args)."""
    eq = lambda a, b: (a or "").lower() == b.lower()
    found = None
    found_os = False
    for c in entries:
        cos, carch = c.get("os", ""), c.get("arch", "")
        if eq(cos, goos) and eq(carch, goarch):
            return c["command"].split(" "), list(c.get("args") or [])
        if (cos and not eq(cos, goos)) or carch:
            continue
        if not found_os and cos and eq(cos, goos):
            found, found_os = c, True
        elif found is None:
            found = c
    if found is None:
        return None, None
    return found["command"].split(" "), list(found.get("args") or [])


def go_expand(text, env):
    """Go's os.Expand: ${NAME} and $NAME, unknown names expand to nothing."""
    return re.sub(r"\$\{([^}]*)\}|\$([A-Za-z0-9_]+)",
                  lambda m: env.get(m.group(1) if m.group(1) is not None else m.group(2), ""), text)


def prepare_command(entries, goos, goarch, extra_args, env):
    """What Helm's subprocess runtime executes: the command split at blanks, each part and
    each arg expanded, then the user's --post-renderer-args."""
    parts, args = platform_command(entries, goos, goarch)
    assert parts and parts[0], "no plugin command is applicable for %s/%s" % (goos, goarch)
    return [go_expand(p, env) for p in parts] + [go_expand(a, env) for a in args] + list(extra_args)


def load_manifest(path):
    with open(path, "rb") as f:
        text = f.read()
    doc = yaml.safe_load(text)
    assert isinstance(doc, dict), "plugin.yaml is not a mapping"
    unknown = set(doc) - MANIFEST_KEYS
    assert not unknown, "plugin.yaml has keys that Helm 4 rejects: %s" % sorted(unknown)
    return doc


class Checker:
    def __init__(self, args):
        self.dist = os.path.abspath(args.dist)
        self.reference = os.path.abspath(args.reference)
        self.testdata = args.testdata
        self.tmp = tempfile.mkdtemp(prefix="tessermoor-dist-")
        self.passed = self.failed = self.skipped = 0
        self.goos, self.goarch = go_platform()
        self.key = os.path.join(ROOT, "examples", "demo.key")

    # ---- bookkeeping

    def case(self, name, fn):
        try:
            fn()
        except Skip as e:
            self.skipped += 1
            print("skip  %s: %s" % (name, e))
        except Exception as e:  # an assertion or a failed tool: the case fails
            self.failed += 1
            detail = str(e) if isinstance(e, AssertionError) else traceback.format_exc()
            print("FAIL  %s: %s" % (name, detail))
        else:
            self.passed += 1
            print("ok    %s" % name)

    # ---- inputs

    def version(self):
        names = [n for n in os.listdir(self.dist) if n.endswith("-linux-amd64.tar.gz")]
        assert len(names) == 1, "one Linux archive expected in %s, found %s" % (self.dist, names)
        return names[0][len(NAME) + 1:-len("-linux-amd64.tar.gz")]

    def path(self, name):
        return os.path.join(self.dist, name)

    def streams(self):
        """(label, bytes): the example stream, and real rendered streams each with the
        example's encrypted documents appended, and two real streams as they are."""
        with open(os.path.join(ROOT, "examples", "manifests.yaml"), "rb") as f:
            example = f.read()
        out = [("examples/manifests.yaml", example)]
        folder = os.path.join(self.testdata, "helm-streams")
        if os.path.isdir(folder):
            for i, name in enumerate(sorted(n for n in os.listdir(folder) if n.endswith(".yaml"))):
                with open(os.path.join(folder, name), "rb") as f:
                    real = f.read()
                joint = real if real.endswith(b"\n") or not real else real + b"\n"
                out.append((name + " + encrypted documents", joint + example))
                if i < 2:
                    out.append((name, real))
        return out

    def run(self, argv, stdin, env_extra=None, key_env=False):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VINTHARROW_")}
        if key_env:
            env["VINTHARROW_AGE_KEY_FILE"] = self.key
        env.update(env_extra or {})
        p = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=env, timeout=300)
        return p.returncode, p.stdout, p.stderr

    def compare(self, label, argv, extra, stdin, env_extra=None, key_env=False):
        """Runs argv + extra and the reference + extra on stdin: same status and output."""
        got = self.run(argv + extra, stdin, env_extra, key_env)
        want = self.run([self.reference] + extra, stdin, None, key_env)
        assert got[0] == want[0], "%s: status %d, the plain binary gives %d; stderr: %r" % (
            label, got[0], want[0], got[2][:300])
        assert got[1] == want[1], "%s: stdout differs from the plain binary's (%d bytes, %d expected)" % (
            label, len(got[1]), len(want[1]))
        assert got[2] == want[2], "%s: stderr %r, the plain binary gives %r" % (label, got[2][:300], want[2][:300])
        return got

    def decrypts(self, label, argv, extra, key_env=False, env_extra=None):
        """The example stream and the real ones decrypt as with the plain binary; the example's
        markers are gone; without a key the input comes back with status 1."""
        for name, stream in self.streams():
            status, out, _ = self.compare("%s, %s" % (label, name), argv, extra, stream, env_extra, key_env)
            assert status == 0, "%s, %s: status %d" % (label, name, status)
            if b"AGE-ENC:" in stream:
                assert b"AGE-ENC:" not in out and out, "%s, %s: markers left in the output" % (label, name)
        with open(os.path.join(ROOT, "examples", "manifests.yaml"), "rb") as f:
            example = f.read()
        status, out, err = self.compare(label + ", no key", argv, [], example, env_extra)
        assert status == 1 and out == example and err.startswith(b"error: "), \
            "%s, no key: status %d, input passed through: %s" % (label, status, out == example)

    def unpack_tar(self, archive, into):
        with tarfile.open(archive, "r:gz") as t:
            t.extractall(into)

    # ---- the cases

    def check_files_and_sums(self):
        v = self.version()
        assert SEMVER.match(v), "version %r is no semantic version" % v
        expected = ["%s-%s-linux-amd64.tar.gz" % (NAME, v), "%s-%s-linux-arm64.tar.gz" % (NAME, v),
                    "%s-%s-windows-amd64.zip" % (NAME, v),
                    "%s-%s-helm-plugin.tar.gz" % (NAME, v), "%s_%s_amd64.deb" % (NAME, v)]
        present = sorted(os.listdir(self.dist))
        for name in expected + ["SHA256SUMS"]:
            assert name in present, "%s missing from %s" % (name, self.dist)
        with open(self.path("SHA256SUMS")) as f:
            sums = dict(reversed(line.split(None, 1)) for line in f.read().splitlines())
        sums = {k.lstrip("*"): val for k, val in sums.items()}
        assert sorted(sums) == sorted(n for n in present if n != "SHA256SUMS"), \
            "SHA256SUMS covers %s, dist holds %s" % (sorted(sums), present)
        for name, digest in sums.items():
            with open(self.path(name), "rb") as f:
                assert hashlib.sha256(f.read()).hexdigest() == digest, "SHA256SUMS is wrong for " + name

    def check_provenance(self):
        """A signed release: the plugin archive's .prov, clear-signed, names the archive with its
        SHA-256 (Helm 4 checks it against that). Without a signing key there is none."""
        archive = "%s-%s-helm-plugin.tar.gz" % (NAME, self.version())
        provs = sorted(n for n in os.listdir(self.dist) if n.endswith(".prov"))
        if not provs:
            raise Skip("no .prov: the release was made without a signing key (make dist SIGN_KEY=...)")
        assert provs == [archive + ".prov"], "provenance files %s, only %s.prov expected" % (provs, archive)
        with open(self.path(archive + ".prov")) as f:
            body = f.read()
        assert body.startswith("-----BEGIN PGP SIGNED MESSAGE-----\n") and \
            "\n-----BEGIN PGP SIGNATURE-----\n" in body, "the .prov is no clear-signed text"
        with open(self.path(archive), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        assert "\n  %s: sha256:%s\n" % (archive, digest) in body, "the .prov names no SHA-256 %s for %s" % (
            digest, archive)

    def tar_members(self, archive):
        with tarfile.open(archive, "r:gz") as t:
            members = t.getmembers()
        names = [m.name for m in members]
        assert names == sorted(names), "members not in sorted order: %s" % names
        for m in members:
            assert m.uid == 0 and m.gid == 0 and m.uname in ("", "root") and m.gname in ("", "root"), \
                "%s: owner %d:%d" % (m.name, m.uid, m.gid)
            assert not m.mode & 0o022, "%s: mode %o writable by others" % (m.name, m.mode)
        assert len({m.mtime for m in members}) == 1, "members have different times"
        return {m.name: m for m in members}

    def check_linux_archives(self):
        v = self.version()
        for arch in ("amd64", "arm64"):
            top = "%s-%s-linux-%s" % (NAME, v, arch)
            members = self.tar_members(self.path(top + ".tar.gz"))
            want = {top, top + "/" + NAME, top + "/README.md"}
            if os.path.exists(os.path.join(ROOT, "LICENSE")):
                want.add(top + "/LICENSE")
            assert set(members) == want, "members %s, expected %s" % (sorted(members), sorted(want))
            assert members[top + "/" + NAME].mode & 0o777 == 0o755, "the %s binary is not mode 755" % arch

    def linux_binary(self, arch="amd64"):
        d = os.path.join(self.tmp, "linux-" + arch)
        if not os.path.isdir(d):
            self.unpack_tar(self.path("%s-%s-linux-%s.tar.gz" % (NAME, self.version(), arch)), d)
        return os.path.join(d, "%s-%s-linux-%s" % (NAME, self.version(), arch), NAME)

    def check_static(self):
        for arch, machine in (("amd64", "x86-64"), ("arm64", "ARM aarch64")):
            binary = self.linux_binary(arch)
            d = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True)
            assert "There is no dynamic section" in d.stdout, "readelf -d, %s: %s" % (arch, d.stdout[:500])
            f = subprocess.run(["file", "-b", binary], capture_output=True, text=True).stdout
            assert "statically linked" in f and machine in f, "file, %s: %s" % (arch, f)
        binary = self.linux_binary()
        # No interpreter, no environment, no name service: it still runs.
        p = subprocess.run([binary, "--version"], stdin=subprocess.DEVNULL, capture_output=True, env={})
        assert p.returncode == 0 and p.stdout == ("%s %s\n" % (NAME, self.version())).encode(), \
            "--version: %d %r" % (p.returncode, p.stdout)
        # No key source but a session bus named that is not there: the keychain is asked and
        # yields nothing, the missing-key failure (the real Secret Service: check_keychain).
        with open(os.path.join(ROOT, "examples", "manifests.yaml"), "rb") as f:
            stream = f.read()
        for arch in ("amd64", "arm64"):
            argv = [self.linux_binary(arch)]
            if arch == "arm64":
                if not shutil.which("qemu-aarch64"):
                    continue
                argv = ["qemu-aarch64"] + argv
            p = subprocess.run(argv, input=stream, capture_output=True, timeout=60,
                               env={"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"})
            assert p.returncode == 1 and p.stdout == stream and p.stderr.startswith(b"error: "), \
                "%s, no key, a bus named: status %d, input passed through: %s, stderr %r" % (
                    arch, p.returncode, p.stdout == stream, p.stderr[:200])

    def check_windows_zip(self):
        v = self.version()
        top = "%s-%s-windows-amd64" % (NAME, v)
        with zipfile.ZipFile(self.path(top + ".zip")) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            exe = z.read(top + "/" + NAME + ".exe")
        want = [top + "/" + NAME + ".exe", top + "/README.md"]
        if os.path.exists(os.path.join(ROOT, "LICENSE")):
            want.append(top + "/LICENSE")
        assert sorted(names) == sorted(want), "members %s, expected %s" % (names, want)
        assert names == sorted(names), "members not in sorted order"
        assert len({i.date_time for i in infos}) == 1, "members have different times"
        assert exe[:2] == b"MZ", "the .exe is no Windows program"
        plugin_exe = os.path.join(self.plugin_dir(), "bin", "windows-amd64", NAME + ".exe")
        with open(plugin_exe, "rb") as f:
            assert f.read() == exe, "the plugin's .exe differs from the zip's"

    def plugin_dir(self):
        """The plugin archive unpacked into a plugins folder, as helm plugin install leaves it."""
        plugins = os.path.join(self.tmp, "plugins")
        if not os.path.isdir(plugins):
            self.unpack_tar(self.path("%s-%s-helm-plugin.tar.gz" % (NAME, self.version())), plugins)
        return os.path.join(plugins, NAME)

    def check_plugin_archive(self):
        members = self.tar_members(self.path("%s-%s-helm-plugin.tar.gz" % (NAME, self.version())))
        assert all(n == NAME or n.startswith(NAME + "/") for n in members), \
            "members outside %s/: %s" % (NAME, sorted(members))
        assert NAME + "/plugin.yaml" in members, "no plugin.yaml"

    def check_plugin_manifest(self):
        d = self.plugin_dir()
        m = load_manifest(os.path.join(d, "plugin.yaml"))
        assert m.get("apiVersion") == "v1", "apiVersion %r" % m.get("apiVersion")
        assert m.get("type") == "postrenderer/v1", "type %r" % m.get("type")
        assert m.get("name") == NAME and PLUGIN_NAME.match(m["name"]), "name %r" % m.get("name")
        assert m.get("name") == os.path.basename(d), "name differs from the folder's"
        assert str(m.get("version")) == self.version(), "version %r, archives say %s" % (m.get("version"), self.version())
        assert m.get("runtime") == "subprocess", "runtime %r" % m.get("runtime")
        rc = m.get("runtimeConfig")
        assert isinstance(rc, dict), "runtimeConfig is not a mapping"
        assert not set(rc) - SUBPROCESS_KEYS, "runtimeConfig keys Helm 4 rejects: %s" % sorted(set(rc) - SUBPROCESS_KEYS)
        entries = rc.get("platformCommand")
        assert isinstance(entries, list) and entries, "no platformCommand"
        seen = set()
        for c in entries:
            assert isinstance(c, dict) and not set(c) - PLATFORM_COMMAND_KEYS, "platformCommand entry %r" % c
            assert c.get("os") and c.get("arch") and c.get("command"), "platformCommand entry %r" % c
            assert c["command"].startswith("${HELM_PLUGIN_DIR}/"), "command %r not under ${HELM_PLUGIN_DIR}" % c["command"]
            target = os.path.join(d, c["command"][len("${HELM_PLUGIN_DIR}/"):])
            assert os.path.isfile(target), "platformCommand %s/%s names a missing file" % (c["os"], c["arch"])
            if c["os"] != "windows":
                assert os.access(target, os.X_OK), "%s is not executable" % target
            seen.add((c["os"], c["arch"]))
        for want in [("linux", "amd64"), ("linux", "arm64"), ("windows", "amd64")]:
            assert want in seen, "no platformCommand for %s/%s" % want
        for arch in ("amd64", "arm64"):
            with open(os.path.join(d, "bin", "linux-" + arch, NAME), "rb") as a, \
                    open(self.linux_binary(arch), "rb") as b:
                assert a.read() == b.read(), "the plugin's linux/%s binary differs from the archive's" % arch

    def check_command_choice(self):
        entries = [{"os": "linux", "command": "os-only"}, {"command": "any"},
                   {"os": "linux", "arch": "amd64", "command": "exact a"},
                   {"os": "windows", "arch": "amd64", "command": "win"}]
        table = [("linux", "amd64", ["exact", "a"]), ("linux", "arm64", ["os-only"]),
                 ("darwin", "arm64", ["any"]), ("windows", "amd64", ["win"]), ("windows", "arm64", ["any"])]
        for goos, goarch, want in table:
            got, _ = platform_command(entries, goos, goarch)
            assert got == want, "%s/%s chose %s, Helm chooses %s" % (goos, goarch, got, want)
        assert go_expand("${A}/x/$B/${C}", {"A": "/p q", "B": "b"}) == "/p q/x/b/", "expansion"

    def helm4_argv(self, extra, goos=None, goarch=None, plugin_dir=None):
        d = self.plugin_dir()
        m = load_manifest(os.path.join(d, "plugin.yaml"))
        env = dict(os.environ)
        env.update({"HELM_PLUGIN_NAME": m["name"], "HELM_PLUGIN_DIR": plugin_dir or d,
                    "HELM_PLUGINS": os.path.dirname(d), "HELM_BIN": "helm"})
        return prepare_command(m["runtimeConfig"]["platformCommand"], goos or self.goos,
                               goarch or self.goarch, extra, env)

    def check_helm4(self):
        if (self.goos, self.goarch) != ("linux", "amd64"):
            raise Skip("this machine is %s/%s" % (self.goos, self.goarch))
        argv = self.helm4_argv([])
        assert argv[0] == os.path.join(self.plugin_dir(), "bin", "linux-amd64", NAME), "command " + argv[0]
        # --post-renderer-args "--key-file=..." and as two args; the key by the environment.
        self.decrypts("helm 4, --key-file=", argv, ["--key-file=" + self.key])
        self.decrypts("helm 4, --key-file", argv, ["--key-file", self.key])
        self.decrypts("helm 4, VINTHARROW_AGE_KEY_FILE", argv, [], key_env=True)

    def check_helm3(self):
        binary = self.linux_binary()
        self.decrypts("helm 3, by path", [binary], ["--key-file", self.key])

    def check_qemu(self):
        qemu = shutil.which("qemu-aarch64")
        if not qemu:
            raise Skip("qemu-aarch64 is not installed")
        argv = self.helm4_argv([], "linux", "arm64")
        assert argv[0] == os.path.join(self.plugin_dir(), "bin", "linux-arm64", NAME), "command " + argv[0]
        self.decrypts("helm 4, linux/arm64 under qemu", [qemu] + argv, ["--key-file=" + self.key])

    def check_wine(self):
        wine = shutil.which("wine") or shutil.which("wine64")
        if not wine:
            raise Skip("wine is not installed")
        exe = os.path.join(self.plugin_dir(), "bin", "windows-amd64", NAME + ".exe")
        kind = subprocess.run(["file", "-b", exe], capture_output=True, text=True).stdout
        if "PE32+" not in kind:
            raise Skip("the packaged .exe is no x86-64 Windows program: " + kind.strip())
        # A prefix of our own, kept between runs: making one takes a while.
        prefix = os.environ.get("WINEPREFIX", os.path.join(ROOT, "build-dist-wine"))
        env = {"WINEDEBUG": "-all", "WINEPREFIX": prefix}
        winpath = lambda p: subprocess.run(["winepath", "-w", p], capture_output=True, text=True,
                                           env=dict(os.environ, **env)).stdout.strip()
        plugin_win = winpath(self.plugin_dir())
        key_win = winpath(self.key)
        assert plugin_win and key_win, "winepath gave no Windows path"
        argv = self.helm4_argv(["--key-file", key_win], "windows", "amd64", plugin_win)
        assert argv[0].lower().endswith("\\helm-tessermoor/bin/windows-amd64/helm-tessermoor.exe"), argv[0]
        streams = self.streams()[:3]
        for name, stream in streams:
            got = self.run([wine] + argv, stream, env)
            want = self.run([self.reference, "--key-file", self.key], stream)
            assert got[0] == want[0] and got[1] == want[1], "wine, %s: status %d (%d expected), stdout %s; stderr %r" % (
                name, got[0], want[0], "equal" if got[1] == want[1] else "differs", got[2][:300])
        # No key: the message on stderr, the input back unchanged, status 1.
        name, stream = streams[0]
        got = self.run([wine] + argv[:-2], stream, env)
        assert got[0] == 1 and got[1] == stream and got[2].startswith(b"error: "), \
            "wine, no key: status %d, input passed through: %s, stderr %r" % (got[0], got[1] == stream, got[2][:200])

    def deb_binary(self):
        """The .deb unpacked with dpkg-deb -x: its /usr/bin/helm-tessermoor."""
        into = os.path.join(self.tmp, "deb")
        if not os.path.isdir(into):
            subprocess.run(["dpkg-deb", "-x", self.path("%s_%s_amd64.deb" % (NAME, self.version())), into],
                           check=True)
        return os.path.join(into, "usr", "bin", NAME)

    def keychain(self, binary):
        """The real Secret Service test (gnome-keyring in a private session bus) on a shipped binary."""
        if (self.goos, self.goarch) != ("linux", "amd64"):
            raise Skip("this machine is %s/%s" % (self.goos, self.goarch))
        p = subprocess.run(["sh", os.path.join(ROOT, "tests", "keychain", "secret_service_test.sh"), binary,
                            os.path.join(ROOT, "tests", "testdata", "cli")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        out = p.stdout.decode(errors="replace")
        if p.returncode == 77:
            raise Skip(out.strip())
        assert p.returncode == 0, "%s:\n%s" % (binary, out)

    def check_keychain_linux_archive(self):
        self.keychain(self.linux_binary())

    def check_keychain_plugin(self):
        self.keychain(os.path.join(self.plugin_dir(), "bin", "linux-amd64", NAME))

    def check_keychain_deb(self):
        self.keychain(self.deb_binary())

    def check_keychain_arm64(self):
        qemu = shutil.which("qemu-aarch64")
        if not qemu:
            raise Skip("qemu-aarch64 is not installed")
        # The test runs its program by path: a script that hands it to qemu.
        wrapper = os.path.join(self.tmp, "arm64-under-qemu")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (qemu, os.path.join(self.plugin_dir(), "bin", "linux-arm64", NAME)))
        os.chmod(wrapper, 0o755)
        self.keychain(wrapper)

    def check_lintian(self):
        lintian = shutil.which("lintian")
        assert lintian, "lintian is not installed (make test-dist installs it)"
        deb = self.path("%s_%s_amd64.deb" % (NAME, self.version()))
        p = subprocess.run([lintian, "--no-cfg", "--display-level", ">=warning", deb], capture_output=True,
                           text=True, timeout=600)
        tags = [l for l in p.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        assert not tags and p.returncode == 0, "lintian (status %d):\n%s%s" % (
            p.returncode, "\n".join(tags or p.stdout.splitlines()), p.stderr[-500:])

    def check_man_page(self):
        """The .deb's man page is helm-tessermoor.1 with the version filled in."""
        page = os.path.join(os.path.dirname(self.deb_binary()), "..", "share", "man", "man1", NAME + ".1.gz")
        with open(os.path.join(ROOT, NAME + ".1"), "rb") as a:
            want = a.read().replace(b"@TESSERMOOR_VERSION@", self.version().encode())
        with gzip.open(page, "rb") as b:
            got = b.read()
        assert got == want, "the .deb's man page is not %s.1 with the version %s" % (NAME, self.version())
        assert ('.TH HELM-TESSERMOOR 1 ' in got.decode() and '"%s %s"' % (NAME, self.version()) in got.decode()), \
            "the man page's title line names no version %s" % self.version()
        filled = os.path.join(self.tmp, NAME + ".1")
        with open(filled, "wb") as f:
            f.write(got)
        g = subprocess.run(["groff", "-ww", "-z", "-man", filled], capture_output=True,
                           text=True)
        assert g.returncode == 0 and not g.stderr, "groff -ww: %s" % g.stderr
        m = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MAN_DISABLE_SECCOMP="1"))
        assert m.returncode == 0 and not m.stderr and "KEY SOURCES" in m.stdout, \
            "man -l: status %d, %s" % (m.returncode, m.stderr[:500])

    def check_deb(self):
        v = self.version()
        deb = self.path("%s_%s_amd64.deb" % (NAME, v))
        field = lambda f: subprocess.run(["dpkg-deb", "-f", deb, f], capture_output=True, text=True,
                                         check=True).stdout.strip()
        assert field("Package") == NAME, "Package " + field("Package")
        assert field("Version") == v, "Version " + field("Version")
        assert field("Architecture") == "amd64", "Architecture " + field("Architecture")
        depends = field("Depends")
        assert depends in ("", "libc6") or depends.startswith("libc6 "), "Depends: " + depends
        description = field("Description").splitlines()
        assert len(description) > 2 and description[0] and all(l.startswith(" ") for l in description[1:]), \
            "Description wants a synopsis and a long description: %r" % description
        maintainer = field("Maintainer")
        assert re.match(r"^%s <[^@ ]+@[^@ ]+\.invalid>$" % NAME, maintainer), "Maintainer " + maintainer
        assert field("Section") == "utils", "Section " + field("Section")
        assert field("Priority") == "optional", "Priority " + field("Priority")
        assert not field("Homepage"), "Homepage " + field("Homepage")
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        line = [l for l in listing.splitlines() if l.endswith(" ./usr/bin/" + NAME)]
        assert line and line[0].startswith("-rwxr-xr-x root/root "), "./usr/bin/%s: %s" % (NAME, line)
        files = {l.split()[-1] for l in listing.splitlines() if l.startswith("-")}
        for want in ["./usr/share/doc/%s/copyright" % NAME, "./usr/share/doc/%s/changelog.gz" % NAME,
                     "./usr/share/doc/%s/README.md" % NAME, "./usr/share/man/man1/%s.1.gz" % NAME,
                     "./usr/share/lintian/overrides/" + NAME]:
            assert want in files, "%s is not in the .deb" % want
        into = os.path.dirname(os.path.dirname(os.path.dirname(self.deb_binary())))
        with open(os.path.join(into, "usr", "share", "doc", NAME, "copyright")) as f:
            copyright_text = f.read()
        assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"), \
            "the copyright file is not in the machine-readable format"
        assert "/usr/share/common-licenses/Apache-2.0" in copyright_text, "the copyright file does not point to the license"
        with open(os.path.join(into, "usr", "bin", NAME), "rb") as a, open(self.linux_binary(), "rb") as b:
            assert a.read() == b.read(), "the .deb's binary differs from the Linux archive's"

    def main(self):
        if not os.access(self.reference, os.X_OK):
            print("FAIL  the plain binary %s is not built" % self.reference)
            return 1
        if not os.path.isdir(self.dist):
            print("FAIL  %s does not exist: run make dist" % self.dist)
            return 1
        try:
            for name, fn in [("files and SHA256SUMS", self.check_files_and_sums),
                             ("linux archives", self.check_linux_archives),
                             ("static binary", self.check_static),
                             ("plugin archive", self.check_plugin_archive),
                             ("plugin archive's provenance", self.check_provenance),
                             ("plugin.yaml as Helm 4 reads it", self.check_plugin_manifest),
                             ("windows zip", self.check_windows_zip),
                             ("Helm's choice of platformCommand", self.check_command_choice),
                             ("plugin run as Helm 4 runs it", self.check_helm4),
                             ("binary run as Helm 3 runs it", self.check_helm3),
                             ("plugin's linux/arm64 command under qemu", self.check_qemu),
                             ("plugin's windows/amd64 command under wine", self.check_wine),
                             (".deb", self.check_deb),
                             ("man page", self.check_man_page),
                             ("lintian on the .deb", self.check_lintian),
                             ("keychain, the linux-amd64 archive's binary", self.check_keychain_linux_archive),
                             ("keychain, the plugin's linux-amd64 binary", self.check_keychain_plugin),
                             ("keychain, the .deb's binary", self.check_keychain_deb),
                             ("keychain, the plugin's linux-arm64 binary under qemu", self.check_keychain_arm64)]:
                self.case(name, fn)
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)
        print("dist: %d passed, %d failed, %d skipped" % (self.passed, self.failed, self.skipped))
        return 1 if self.failed else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist"))
    parser.add_argument("--reference", default=os.path.join(ROOT, "build", NAME))
    parser.add_argument("--testdata", default=os.path.join(ROOT, "..", "shared", "testdata"))
    sys.exit(Checker(parser.parse_args()).main())
