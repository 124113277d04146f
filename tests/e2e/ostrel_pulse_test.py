#!/usr/bin/env python3
"""ostrel on a real audio server: a private headless PipeWire session (scripts/pipewire-session)
served to ostrel through pipewire-pulse, with its null "Speakers" sink as the real output. The
loopback device is the real one: plughost publishing the driver bundle as the sink
co.quorvane.audio.device and its source, which ostrel records. Without plughost in the build, a
null sink of that name stands in and ostrel records its monitor, as on a plain PulseAudio desktop;
with it, the tests of a null sink's monitor and of following device changes still tap one. Players and recorders are pacat and parec.

Needs OSTREL (the binary) and SOURCE_DIR (the project) in the environment; PLUGHOST and
QUORVANE_AUDIO_BUNDLE (the driver bundle) to tap the real loopback device."""

import array
import contextlib
import os
import random
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from waiting import until

OSTREL = os.environ["OSTREL"]
SESSION = os.path.join(os.environ["SOURCE_DIR"], "scripts", "pipewire-session")
PLUGHOST = os.environ.get("PLUGHOST", "")
BUNDLE = os.environ.get("QUORVANE_AUDIO_BUNDLE", "")
LOOP = "co.quorvane.audio.device"
# Its monitor carries what was played before the sink's volume and mute, as the loopback device's
# input does.
LOOP_PROPERTIES = "sink_properties=device.description=Quorvane monitor.channel-volumes=false"
RATE = 48000
RAW = ["--format=float32le", f"--rate={RATE}", "--channels=2", "--raw", "--latency-msec=10"]

env = {}
folder = ""
host = None  # plughost, while it publishes the loopback device


def setUpModule():
    global folder
    folder = tempfile.mkdtemp(prefix="ostrel-pulse-")
    # Owned by this process: a test run that is killed leaves no daemons behind.
    owned = dict(os.environ, PIPEWIRE_SESSION_OWNER=str(os.getpid()))
    out = subprocess.run([SESSION, "start", folder + "/session"], check=True, text=True,
                         stdout=subprocess.PIPE, timeout=60, env=owned).stdout
    env.update(os.environ)
    env.pop("AUDIOHOST_SOCKET", None)  # the tap must take the real server
    for line in out.splitlines():
        if line.startswith("export "):
            key, value = line[len("export "):].split("=", 1)
            env[key] = value.strip("'")
    env["HOME"] = folder
    add_loopback()


def tearDownModule():
    remove_loopback()
    subprocess.run([SESSION, "stop", folder + "/session"], timeout=60)
    subprocess.run(["rm", "-rf", folder])


def add_loopback(null_sink=not PLUGHOST):
    """Publishes the loopback device: plughost with the driver, or a null sink of its name."""
    global host
    if null_sink:
        pactl("load-module", "module-null-sink", f"sink_name={LOOP}", LOOP_PROPERTIES)
        return
    with open(folder + "/plughost.err", "ab") as err:
        host = subprocess.Popen([PLUGHOST, "--driver", BUNDLE], env=env,
                                stdout=subprocess.DEVNULL, stderr=err)
    listed = lambda kind, name: name in pactl("list", "short", kind).split()
    if not until(lambda: listed("sinks", LOOP) and listed("sources", LOOP + ".source"), 20):
        raise RuntimeError("plughost published no device: " + open(folder + "/plughost.err").read())


@contextlib.contextmanager
def null_sink_as_loopback():
    """A null sink in place of plughost's device for a while, as on plain PulseAudio."""
    if not PLUGHOST:
        yield
        return
    remove_loopback()
    try:
        add_loopback(null_sink=True)
        yield
    finally:
        remove_loopback()
        add_loopback()


def remove_loopback():
    """Takes away whichever loopback device is published."""
    global host
    if host:
        host.terminate()
        host.wait(10)
        host = None
    for line in pactl("list", "short", "modules").splitlines():
        if f"sink_name={LOOP}" in line:
            pactl("unload-module", line.split()[0])
    until(lambda: LOOP not in pactl("list", "short", "sinks").split())


def pactl(*args, check=True):
    return subprocess.run(["pactl", *args], env=env, check=check, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30).stdout.strip()


def force_quantum(frames):
    """Runs the graph at this quantum whatever its nodes ask for; 0 lets them decide again."""
    subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(frames)],
                   env=env, check=True, timeout=30, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def server_on_one_cpu():
    """Every thread of the session's daemons on one CPU for a while."""
    threads = [int(t) for pid in open(folder + "/session/pids").read().split()
               for t in os.listdir(f"/proc/{pid}/task")]
    saved = {t: os.sched_getaffinity(t) for t in threads}
    cpu = min(os.sched_getaffinity(0))
    try:
        for t in threads:
            os.sched_setaffinity(t, {cpu})
        yield
    finally:
        for t, mask in saved.items():
            with contextlib.suppress(OSError):  # a thread that has ended meanwhile
                os.sched_setaffinity(t, mask)


def first_output(node, channel):
    """The node's output port of this channel, as pw-link names it."""
    ports = subprocess.run(["pw-link", "-o"], env=env, text=True, check=True,
                           stdout=subprocess.PIPE, timeout=30).stdout.split()
    return next(p for p in ports if p.startswith(node + ":") and p.endswith("_" + channel))


def noise(seconds, seed):
    """Stereo floats that are never near zero, with values that name their position."""
    rnd = random.Random(seed)
    return array.array("f", (rnd.choice((-1, 1)) * rnd.uniform(0.05, 0.7)
                             for _ in range(int(RATE * seconds) * 2)))


def to_int16(v):
    if v != v:
        return 0
    s = 32767.0 if v >= 1.0 else max(v, -1.0) * 32767.0
    return int(s)


def converted(played, phase):
    """The stream ostrel must write for played stereo floats: every third mono frame."""
    f32 = array.array("f", [0.0])
    out = []
    for f in range(phase, len(played) // 2, 3):
        f32[0] = played[2 * f] + played[2 * f + 1]
        f32[0] = f32[0] * 0.5  # mixed in single precision, as the tap does
        out.append(to_int16(f32[0]))
    return out


def floats(path):
    with open(path, "rb") as f:
        data = f.read()
    return array.array("f", data[: len(data) // 4 * 4])


def matched_in_order(got, wants, window=8):
    """How many samples of got sit in runs of at least window samples that appear, in order, in
    one of wants. Drops, silent chunks and a change of phase between runs (the server may insert
    silence when the player runs late) are allowed; a changed sample is not."""
    index = {}
    for want in wants:
        for i in range(len(want) - window + 1):
            index.setdefault(tuple(want[i:i + window]), (want, i))
    matched, i = 0, 0
    while i + window <= len(got):
        found = index.get(tuple(got[i:i + window]))
        if found is None:
            i += 1
            continue
        want, j = found
        n = window
        while i + n < len(got) and j + n < len(want) and got[i + n] == want[j + n]:
            n += 1
        matched += n
        i += n
    return matched


class Tap:
    """ostrel as the host application runs it: pipes on all three standard streams."""

    def __init__(self, *args, state=None, extra_env=None):
        self.state = state if state is not None else folder + "/state.txt"
        argv = [OSTREL, *args] + ([f"--state={self.state}"] if state != "" else [])
        self.proc = subprocess.Popen(argv, env={**env, **(extra_env or {})},
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.audio = bytearray()
        self.lines = []
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._drain_audio, daemon=True),
                        threading.Thread(target=self._drain_status, daemon=True)]
        for r in self.readers:
            r.start()

    def _drain_audio(self):
        while chunk := self.proc.stdout.read1(65536):
            with self.lock:
                self.audio += chunk

    def _drain_status(self):
        for line in self.proc.stderr:
            with self.lock:
                self.lines.append(line.decode().rstrip("\n"))

    def line(self, seconds=10.0):
        """The next status line, or None when none comes in time."""
        if not until(lambda: self.lines, seconds):
            return None
        with self.lock:
            return self.lines.pop(0)

    def settled(self, seconds=0.3):
        """True once nothing more has come out on stdout for a while."""
        size = len(self.audio)
        time.sleep(seconds)
        return len(self.audio) == size

    def samples(self):
        with self.lock:
            data = bytes(self.audio[: len(self.audio) // 2 * 2])
        return array.array("h", data)

    def finish(self, seconds=10.0):
        try:
            status = self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for r in self.readers:
            r.join(5)
        self.proc.stdin.close()
        return status

    def end_input(self):
        self.proc.stdin.close()

    def signal(self, signo):
        self.proc.send_signal(signo)


class PulseTap(unittest.TestCase):
    def setUp(self):
        if host and host.poll() is not None:
            raise RuntimeError(f"plughost ended ({host.returncode}): "
                               + open(folder + "/plughost.err").read())
        pactl("set-default-sink", "speakers")
        pactl("set-sink-volume", LOOP, "100%")
        pactl("set-sink-mute", LOOP, "0")
        self.assertTrue(until(lambda: pactl("get-default-sink") == "speakers"))
        self.tap = None

    def tearDown(self):
        if self.tap and self.tap.proc.poll() is None:
            self.tap.proc.kill()
            self.tap.finish()
        for line in pactl("list", "short", "modules").splitlines():
            if "sink_name=headphones" in line:
                pactl("unload-module", line.split()[0], check=False)

    def start(self, *args, **kwargs):
        self.tap = Tap(*args, **kwargs)
        self.assertEqual(self.tap.line(), 'READY device="Speakers" via="Quorvane Audio"')
        self.assertTrue(until(lambda: pactl("get-default-sink") == LOOP))
        return self.tap

    def stop(self):
        self.tap.signal(signal.SIGTERM)
        self.assertEqual(self.tap.finish(), 0)
        self.assertIsNone(self.tap.line(0.3))
        self.assertDefaultSinkBecomes("speakers")

    def play(self, played):
        """Plays into the default output while the speakers' monitor is recorded; returns what
        the speakers heard."""
        heard = folder + "/heard.raw"
        with open(heard, "wb") as out:
            recorder = subprocess.Popen(["parec", "--device=speakers.monitor", *RAW], env=env,
                                        stdout=out)
            try:
                time.sleep(0.3)
                subprocess.run(["pacat", "--playback", *RAW], env=env, input=played.tobytes(),
                               check=True, timeout=30)
                time.sleep(0.4)
            finally:
                recorder.terminate()
                recorder.wait(10)
        return floats(heard)

    def assertDefaultSinkBecomes(self, name):
        """The server has taken the default the tap set. On a busy machine pipewire-pulse may
        still report the old default for a moment after the tap has exited; a tap that never put
        it back still fails here."""
        self.assertTrue(until(lambda: pactl("get-default-sink") == name),
                        f"the default sink is {pactl('get-default-sink')}, not {name}")

    def assertConvertsWhatWasPlayed(self, got, played):
        """The stream got is the conversion of what was played, in runs, and holds nearly all of
        it; returns how many of its samples matched."""
        matched = matched_in_order(got, [converted(played, p) for p in range(3)])
        expected = len(played) // 2 // 3
        self.assertGreater(matched, 0.9 * expected, f"{len(got)} samples came out")
        return matched

    def assertHeardExactly(self, heard, played, gain):
        """Every sample heard is a played one times the gain, exactly, or silence at gain 0. The
        ring drops its backlog when the machine is slow (a sanitizer build is), so not every one
        need be heard."""
        sound = [v for v in heard if v != 0.0]
        if gain == 0.0:
            self.assertEqual(sound, [])
            return
        values = set(played)
        exact = sum(1 for v in sound if v / gain in values)
        self.assertGreater(exact, 0.25 * len(played), f"{len(sound)} samples heard")
        self.assertGreater(exact, 0.98 * len(sound))

    def test_stream_is_the_conversion_of_what_was_played_and_play_through_follows_the_loopback(
            self):
        # volume (%), mute, gain the speakers must hear
        cases = [(100, 0, 1.0), (50, 0, 0.25), (50, 1, 0.0), (100, 1, 0.0)]
        tap = self.start()
        for seed, (volume, mute, gain) in enumerate(cases):
            with self.subTest(volume=volume, mute=mute):
                pactl("set-sink-volume", LOOP, f"{volume}%")
                pactl("set-sink-mute", LOOP, str(mute))
                time.sleep(0.2)  # the tap follows at once; give the server's event its way here
                before = len(tap.samples())
                played = noise(0.6, seed)
                heard = self.play(played)

                # The stream on stdout is never scaled: the exact conversion in every case.
                until(lambda: tap.settled(), 5.0)
                got = tap.samples()[before:]
                best = self.assertConvertsWhatWasPlayed(got, played)
                nonzero = sum(1 for s in got if s != 0)
                self.assertGreater(best, 0.98 * nonzero)

                # The speakers hear the same samples, scaled by volume squared, or silence.
                self.assertHeardExactly(heard, played, gain)
        self.stop()

    def test_the_stream_goes_on_while_the_play_through_refills_in_every_cycle(self):
        # As on a desktop with one sound card, one clock drives the loopback device and the
        # speakers (a recorder of both joins them); at 512 frames the play-through is asked to
        # refill in every cycle; and, as on a busy machine, the server's main loop runs only once
        # its graph has done a whole cycle. pipewire-pulse sends a client's record data only in
        # a cycle in which nothing else waits to go to that client.
        with null_sink_as_loopback():
            self.stream_goes_on_while_the_play_through_refills_in_every_cycle()

    def stream_goes_on_while_the_play_through_refills_in_every_cycle(self):
        tap = self.start()
        recorder = subprocess.Popen(
            ["pw-record", "--target", "0", "--channels", "2", "--format", "f32",
             "-P", "{ node.name = ostrel.test.clock }", f"{folder}/clock.wav"], env=env,
            stderr=subprocess.DEVNULL)
        force_quantum(512)
        try:
            self.assertTrue(until(lambda: "ostrel.test.clock:input_FR" in
                                  subprocess.run(["pw-link", "-i"], env=env, text=True,
                                                 stdout=subprocess.PIPE, timeout=30).stdout))
            for node, port in ((LOOP, "FL"), ("speakers", "FR")):  # the two sinks' monitors
                subprocess.run(["pw-link", first_output(node, port),
                                f"ostrel.test.clock:input_{port}"], env=env, check=True,
                               timeout=30)
            with server_on_one_cpu():
                time.sleep(0.3)
                before = len(tap.samples())
                played = noise(0.6, 8)
                self.play(played)
                until(lambda: tap.settled(), 5.0)
                got = tap.samples()[before:]
        finally:
            force_quantum(0)
            recorder.terminate()
            recorder.wait(10)
        self.assertConvertsWhatWasPlayed(got, played)
        self.stop()

    def test_play_through_goes_on_when_the_servers_cycle_is_longer_than_the_tap_queues(self):
        # At 1024 frames a cycle asks for more than the tap's three 10 ms buffers hold once one
        # is partly played. Desktops run at such quanta (a user's minimum, a Bluetooth output);
        # the play-through must then play what it has, not wait for a full cycle for ever.
        self.start()
        force_quantum(1024)
        try:
            time.sleep(0.3)
            played = noise(0.6, 7)
            heard = self.play(played)
        finally:
            force_quantum(0)
        self.assertHeardExactly(heard, played, 1.0)
        self.stop()

    def test_follows_a_new_default_a_new_output_and_an_output_that_goes(self):
        # On plughost's device, WirePlumber now and then makes Speakers the default as the other
        # output goes, and the tap then rightly reports a new output rather than a departure.
        with null_sink_as_loopback():
            self.follow_a_new_default_a_new_output_and_an_output_that_goes()

    def follow_a_new_default_a_new_output_and_an_output_that_goes(self):
        tap = self.start()
        # The user picks the speakers: adopted, and the loopback device is the default again.
        pactl("set-default-sink", "speakers")
        self.assertEqual(tap.line(), 'SWITCHED device="Speakers" (new output)')
        self.assertTrue(until(lambda: pactl("get-default-sink") == LOOP))

        # A second output appears without touching the real one: nothing to say.
        pactl("load-module", "module-null-sink", "sink_name=headphones",
              "sink_properties=device.description=Headphones")
        self.assertIsNone(tap.line(1.0))
        pactl("set-default-sink", "headphones")
        self.assertEqual(tap.line(), 'SWITCHED device="Headphones" (new output)')
        self.assertTrue(until(lambda: pactl("get-default-sink") == LOOP))
        self.assertEqual(open(tap.state).read(), "headphones")

        # The real output goes: the tap moves to the one that is left.
        for line in pactl("list", "short", "modules").splitlines():
            if "sink_name=headphones" in line:
                pactl("unload-module", line.split()[0])
        self.assertEqual(tap.line(), 'SWITCHED device="Speakers" (device went away)')
        self.assertEqual(open(tap.state).read(), "speakers")

        # A rebuild on the same devices, after which the call is still tapped.
        tap.signal(signal.SIGUSR1)
        self.assertEqual(tap.line(), "REBUILD asked by parent")
        before = len(tap.samples())
        self.play(noise(0.3, 7))
        self.assertGreater(len(tap.samples()) - before, 3000)
        self.stop()

    def test_each_orderly_end_restores_the_output(self):
        for how in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, None):
            with self.subTest(how=how):
                tap = self.start()
                self.assertEqual(open(tap.state).read(), "speakers")
                if how:
                    tap.signal(how)
                else:
                    tap.end_input()
                self.assertEqual(tap.finish(), 0)
                self.assertIsNone(tap.line(0.3))
                self.assertDefaultSinkBecomes("speakers")
                self.assertFalse(os.path.exists(tap.state))

    def test_restore_after_a_kill_by_the_state_file_in_the_desktops_state_folder(self):
        state_home = folder + "/state-home"
        os.makedirs(state_home + "/Ondel", exist_ok=True)
        state = state_home + "/Ondel/ostrel-output.txt"
        tap = self.start(state="", extra_env={"XDG_STATE_HOME": state_home})
        self.assertEqual(open(state).read(), "speakers")
        tap.signal(signal.SIGKILL)
        tap.finish()
        self.assertEqual(pactl("get-default-sink"), LOOP)  # left behind without clean-up

        restore = Tap("--restore", state="", extra_env={"XDG_STATE_HOME": state_home})
        self.assertEqual(restore.line(), 'RESTORED device="Speakers"')
        self.assertEqual(restore.finish(), 0)
        self.assertDefaultSinkBecomes("speakers")
        self.assertFalse(os.path.exists(state))

    def test_without_the_loopback_device_or_without_a_server(self):
        remove_loopback()
        try:
            for extra in ({}, {"PULSE_SERVER": "unix:" + folder + "/no-such-server"}):
                with self.subTest(extra=extra):
                    tap = Tap(extra_env=extra)
                    self.assertEqual(tap.line(), "ERROR NO_DRIVER Quorvane Audio is not installed")
                    self.assertEqual(tap.finish(), 3)
                    self.assertEqual(pactl("get-default-sink"), "speakers")
        finally:
            add_loopback()

    @unittest.skipUnless(PLUGHOST, "the null sink is the loopback device throughout")
    def test_a_null_sinks_monitor_stands_in_on_plain_pulseaudio(self):
        with null_sink_as_loopback():
            tap = self.start()
            before = len(tap.samples())
            played = noise(0.4, 11)
            self.play(played)
            until(lambda: tap.settled(), 5.0)
            self.assertConvertsWhatWasPlayed(tap.samples()[before:], played)
            self.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
