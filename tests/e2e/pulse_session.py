"""What the tests of ostrel on a real audio server share: a private headless PipeWire session
(scripts/pipewire-session) served to ostrel through pipewire-pulse, with its null "Speakers" sink
as the real output and the loopback device published by plughost (or stood in for by a null sink
of its name); the tap run as the host application runs it; signals that name their position, and
the stream ostrel must make of them.

Needs OSTREL (the binary) and SOURCE_DIR (the project) in the environment; PLUGHOST and
QUORVANE_AUDIO_BUNDLE (the driver bundle) to tap the real loopback device. Each process that
imports it gets a session and a folder of its own, so test programs run side by side."""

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
folder = tempfile.mkdtemp(prefix="ostrel-pulse-")
host = None  # plughost, while it publishes the loopback device


def setUpModule():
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
        run_env = {**env, **(extra_env or {})}
        if "TSAN_OPTIONS" in run_env:
            # ThreadSanitizer sleeps a second at exit unless told not to; the tests time how soon
            # the tap ends.
            run_env["TSAN_OPTIONS"] += ":atexit_sleep_ms=0"
        self.proc = subprocess.Popen(argv, env=run_env,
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



class PulseTapCase(unittest.TestCase):
    """A test of the tap on the session: the loopback device published, Speakers the default
    output at the start of each test, and what each one started ended after it."""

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

    def play(self, played, meanwhile=None, lead=0.3, also=None):
        """Plays into the default output, lead seconds after the speakers' monitor began to be
        recorded, and runs meanwhile() while it plays; returns what the speakers heard, and with
        also, a device, what it gave too."""
        devices = {"heard": "speakers.monitor", **({"also": also} if also else {})}
        outs = {k: open(f"{folder}/{k}.raw", "wb") for k in devices}
        recorders = [subprocess.Popen(["parec", f"--device={device}", *RAW], env=env,
                                      stdout=outs[k]) for k, device in devices.items()]
        try:
            time.sleep(lead)
            player = subprocess.Popen(["pacat", "--playback", *RAW], env=env,
                                      stdin=subprocess.PIPE)
            feeder = threading.Thread(target=player.communicate, args=(played.tobytes(),))
            feeder.start()
            if meanwhile:
                meanwhile()
            feeder.join(30)
            self.assertEqual(player.wait(30), 0)
            time.sleep(0.4)
        finally:
            for r in recorders:
                r.terminate()
                r.wait(10)
            for out in outs.values():
                out.close()
        got = [floats(f"{folder}/{k}.raw") for k in devices]
        return got if also else got[0]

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
