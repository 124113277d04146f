#!/usr/bin/env python3
"""The build installed into a temporary prefix (`cmake --install`), and every installed tool run
once from there, as a user would after installing the package: plughost with no argument
publishing the driver bundle installed beside it on a private PipeWire session, ostrel tapping that
device, dunmere on a vdir and on a headless EDS through the installed module, one lumisk request,
and audiohostd with audiohostctl. A file the install rules leave out fails one of these.

Needs CMAKE (the cmake binary), BUILD_DIR (the build to install) and SOURCE_DIR (the project) in
the environment; HEADLESS_EDS_RUN for the EDS check."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from waiting import until

CMAKE = os.environ["CMAKE"]
BUILD_DIR = os.environ["BUILD_DIR"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
HEADLESS_EDS_RUN = os.environ.get("HEADLESS_EDS_RUN", "")
SESSION = os.path.join(SOURCE_DIR, "scripts", "pipewire-session")
LOOP = "co.quorvane.audio.device"

folder = ""
prefix = ""
env = {}


def setUpModule():
    global folder, prefix
    folder = tempfile.mkdtemp(prefix="quorvane-install-")
    prefix = os.path.join(folder, "prefix")
    subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], check=True, timeout=120,
                   stdout=subprocess.DEVNULL)
    # Owned by this process: a test run that is killed leaves no daemons behind.
    owned = dict(os.environ, PIPEWIRE_SESSION_OWNER=str(os.getpid()))
    out = subprocess.run([SESSION, "start", folder + "/session"], check=True, text=True,
                         stdout=subprocess.PIPE, timeout=60, env=owned).stdout
    env.update(os.environ)
    for key in ("AUDIOHOST_SOCKET", "QUORVANE_CALENDARS", "TESSDATA_PREFIX",
                "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(key, None)
    for line in out.splitlines():
        if line.startswith("export "):
            key, value = line[len("export "):].split("=", 1)
            env[key] = value.strip("'")
    env["HOME"] = folder + "/home"
    env["XDG_DATA_HOME"] = folder + "/home/.local/share"
    os.makedirs(env["HOME"])


def tearDownModule():
    subprocess.run([SESSION, "stop", folder + "/session"], timeout=60)
    shutil.rmtree(folder, ignore_errors=True)


def tool(name):
    return os.path.join(prefix, "bin", name)


def run(args, stdin=None, extra=None, timeout=60):
    return subprocess.run(args, input=stdin, env=dict(env, **(extra or {})), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def pactl(*args):
    return run(["pactl", *args], timeout=30).stdout


class Plughost:
    """The installed plughost with no argument, until its device is on the session."""

    def __enter__(self):
        self.err = open(folder + "/plughost.err", "w+")
        self.process = subprocess.Popen([tool("plughost")], env=env, stdout=subprocess.DEVNULL,
                                        stderr=self.err)
        listed = lambda kind, name: name in pactl("list", "short", kind).split()
        if not until(lambda: listed("sinks", LOOP) and listed("sources", LOOP + ".source"), 15.0):
            self.__exit__()
            raise AssertionError("the installed plughost published no device: " + self.log)
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.status = self.process.wait(10)
        self.err.seek(0)
        self.log = self.err.read()
        self.err.close()
        until(lambda: LOOP not in pactl("list", "short", "sinks").split(), 15.0)


class InstalledTools(unittest.TestCase):
    def test_user_unit_names_the_installed_plughost(self):
        with open(os.path.join(prefix, "lib/systemd/user/plughost.service")) as unit:
            lines = unit.read().splitlines()
        self.assertIn("ExecStart=" + tool("plughost"), lines)

    def test_plughost_finds_its_bundle_and_ostrel_taps_it(self):
        with Plughost() as host:
            # The call tap on the real server: the loopback device found and made the default.
            tap = subprocess.Popen([tool("ostrel"), "--state=" + folder + "/ostrel-state"],
                                   env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
            try:
                first = tap.stderr.readline()
            finally:
                tap.stdin.close()
                tap.wait(20)
                tap.stderr.close()
            self.assertTrue(first.startswith('READY device="'), first)
            self.assertIn('via="Quorvane Audio"', first)
        self.assertEqual(host.status, 0, host.log)
        installed = os.path.join(prefix, "lib/quorvane/drivers/QuorvaneAudio.driver")
        self.assertIn("plughost: loaded " + installed, host.log)

    def test_a_bundle_of_the_users_own_overrides_the_installed_one(self):
        own = os.path.join(env["HOME"], ".local/lib/quorvane/drivers")
        os.makedirs(own)
        os.symlink(os.path.join(prefix, "lib/quorvane/drivers/QuorvaneAudio.driver"),
                   own + "/QuorvaneAudio.driver")
        try:
            with Plughost() as host:
                sinks = pactl("list", "short", "sinks").split()
            self.assertEqual(sinks.count(LOOP), 1)
            loaded = [l for l in host.log.splitlines() if l.startswith("plughost: loaded ")]
            self.assertEqual(loaded, ["plughost: loaded " + own + "/QuorvaneAudio.driver"])
        finally:
            shutil.rmtree(os.path.join(env["HOME"], ".local/lib"))

    def test_dunmere_status(self):
        calendars = folder + "/calendars"
        os.makedirs(calendars, exist_ok=True)
        with open(calendars + "/authorization", "w") as f:
            f.write("fullAccess\n")
        r = run([tool("dunmere"), "status"], extra={"QUORVANE_CALENDARS": calendars})
        self.assertEqual((r.returncode, json.loads(r.stdout)), (0, {"status": "granted"}), r.stderr)

    @unittest.skipUnless(HEADLESS_EDS_RUN, "built without the EDS store")
    def test_dunmere_loads_the_installed_eds_module(self):
        # EDS asks no consent, so "granted" with no vdir at all; the loader's trace names the
        # module file, as the build's own copy would answer the same.
        r = run([HEADLESS_EDS_RUN, "--", "env", "LD_DEBUG=files", tool("dunmere"), "status"],
                timeout=120)
        self.assertEqual((r.returncode, json.loads(r.stdout)), (0, {"status": "granted"}), r.stderr)
        module = os.path.join(prefix, "lib/quorvane/libquorvane_eds.so")
        tried = [line.split("file=", 1)[1].split(" ", 1)[0] for line in r.stderr.splitlines()
                 if "libquorvane_eds.so" in line and "dynamically loaded by" in line]
        self.assertEqual(tried[-1:], [module], "the module files dunmere opened")

    def test_lumisk_reads_a_screenshot(self):
        shot = os.path.join(SOURCE_DIR, "lumisk/samples/screenshot.png")
        r = run([tool("lumisk")], stdin=f"a1 fast {shot}\n", timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        reply = json.loads(r.stdout)
        self.assertEqual(reply["id"], "a1")
        self.assertIn("Inbox", [b["t"] for b in reply["blocks"]])

    def test_audiohostd_loads_the_installed_bundle(self):
        socket = folder + "/audiohost.sock"
        bundle = os.path.join(prefix, "lib/quorvane/drivers/QuorvaneAudio.driver")
        daemon = subprocess.Popen([tool("audiohostd"), "--socket", socket, "--driver", bundle],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(run([tool("audiohostctl"), "--socket", socket, "wait", "10"])
                             .returncode, 0)
            listing = run([tool("audiohostctl"), "--socket", socket, "list"])
            self.assertEqual(listing.returncode, 0, listing.stderr)
            self.assertIn(LOOP, listing.stdout)
        finally:
            daemon.terminate()
            daemon.wait(10)


if __name__ == "__main__":
    unittest.main()
