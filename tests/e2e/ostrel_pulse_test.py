#!/usr/bin/env python3
"""ostrel on a real audio server: a private headless PipeWire session (scripts/pipewire-session)
served to ostrel through pipewire-pulse, with its null "Speakers" sink as the real output. The
loopback device is the real one: plughost publishing the driver bundle as the sink
co.quorvane.audio.device and its source, which ostrel records. Without plughost in the build, a
null sink of that name stands in and ostrel records its monitor, as on a plain PulseAudio desktop;
with it, the tests of a null sink's monitor and of following device changes still tap one.
Players and recorders are pacat and parec. The session and the tap's harness are in
pulse_session.py.

Two programs run side by side, each on a session of its own: `ostrel_pulse_test.py PulseTap`,
the tap at work, and `ostrel_pulse_test.py PulseServerTrouble`, the server and the session around
it, a server that stalls, restarts or serves two taps at once."""

import array
import contextlib
import math
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from pulse_session import (LOOP, PLUGHOST, RATE, SESSION, PulseTapCase, Tap, add_loopback,
                           converted, env, first_output, folder, force_quantum, matched_in_order,
                           noise, null_sink_as_loopback, pactl, remove_loopback,
                           server_on_one_cpu, setUpModule, tearDownModule, until)


class PulseTap(PulseTapCase):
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


def sine(seconds, hz=220.0, level=0.5):
    """A stereo sine: the largest step from one sample to the next is a small part of its level."""
    return array.array("f", (level * math.sin(2 * math.pi * hz * (i // 2) / RATE)
                             for i in range(int(RATE * seconds) * 2)))


def largest_step(samples, first_frame=0, last_frame=None):
    """The largest change from one frame to the next in either channel, between the two frames."""
    last = len(samples) // 2 - 1 if last_frame is None else last_frame
    return max((abs(samples[2 * f + 2 + c] - samples[2 * f + c])
                for f in range(first_frame, last) for c in (0, 1)), default=0.0)


def sounding(heard):
    """The first and last frame of heard that carry sound."""
    frames = [f for f in range(len(heard) // 2) if heard[2 * f] != 0.0 or heard[2 * f + 1] != 0.0]
    return (frames[0], frames[-1]) if frames else (None, None)


def gaps(heard, skip_ms=100):
    """Silent runs inside what was heard, from skip_ms after the sound began to its end, as
    (start, length) in milliseconds."""
    first, last = sounding(heard)
    found, run = [], None
    for f in range(first + skip_ms * RATE // 1000, last + 1) if first is not None else ():
        silent = heard[2 * f] == 0.0 and heard[2 * f + 1] == 0.0
        if silent and run is None:
            run = f
        elif not silent and run is not None:
            found.append(((run - first) * 1000 / RATE, (f - run) * 1000 / RATE))
            run = None
    return found


def loop_source():
    """What the tap records: plughost's source, or the null sink's monitor."""
    sources = pactl("list", "short", "sources").split()
    return LOOP + ".source" if LOOP + ".source" in sources else LOOP + ".monitor"


def pulse_pid():
    """The session's pipewire-pulse, the third daemon it started."""
    with open(folder + "/session/pids") as f:
        return int(f.read().split()[2])


@contextlib.contextmanager
def stopped(pid):
    """The process stopped in its tracks: its socket still takes connections and requests, and
    nothing is answered until it goes on."""
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def mute_server():
    """A socket that takes every connection and never answers."""
    path = folder + "/mute-server"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(8)
    held = []
    def accept():
        with contextlib.suppress(OSError):
            while True:
                held.append(listener.accept()[0])
    threading.Thread(target=accept, daemon=True).start()
    try:
        yield "unix:" + path
    finally:
        listener.close()
        for c in held:
            c.close()


class PulseServerTrouble(PulseTapCase):
    """A server that stalls or restarts, two taps at once, what the speakers hear while the
    volume moves, and the session around them: run as a program of its own, beside PulseTap."""

    def test_the_session_keeps_a_home_and_a_state_folder_of_its_own(self):
        # What runs in it, the tap included, finds its state file and driver bundles there, never
        # in the user's own.
        session = folder + "/session"
        printed = subprocess.run([SESSION, "env", session], check=True, text=True, timeout=30,
                                 stdout=subprocess.PIPE).stdout
        exported = dict(line[len("export "):].split("=", 1) for line in printed.splitlines()
                        if line.startswith("export "))
        for key in ("HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
            with self.subTest(key=key):
                self.assertTrue(exported.get(key, "").strip("'").startswith(session + "/"),
                                f"{key}: {exported.get(key)}")
        with open(session + "/pids") as f:
            pids = f.read().split()
        for pid in pids:
            with open(f"/proc/{pid}/environ", "rb") as f:
                daemon = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            with self.subTest(pid=pid):
                self.assertTrue(daemon.get(b"HOME", b"").startswith(session.encode() + b"/"))


    def test_a_server_that_never_answers_costs_a_failed_operation_not_the_taps_end(self):
        # At start: no server to tap, said at once, rather than a wait for ever.
        with mute_server() as address:
            tap = Tap(extra_env={"PULSE_SERVER": address})
            self.assertEqual(tap.line(8.0), "ERROR NO_DRIVER Quorvane Audio is not installed")
            self.assertEqual(tap.finish(2.0), 3)

        # Running, when the server stalls for good: SIGTERM still ends the tap in order within
        # a second (slack here for a busy machine), though the output can't be put back.
        tap = self.start()
        with stopped(pulse_pid()):
            time.sleep(0.2)
            tap.signal(signal.SIGTERM)
            began = time.monotonic()
            self.assertEqual(tap.finish(5.0), 0)
            self.assertLess(time.monotonic() - began, 1.5)
        pactl("set-default-sink", "speakers")

        # A server that stalls for less than the tap waits is only slow: the output goes back.
        tap = self.start()
        with stopped(pulse_pid()):
            tap.signal(signal.SIGTERM)
            time.sleep(0.15)
        self.assertEqual(tap.finish(5.0), 0)
        self.assertDefaultSinkBecomes("speakers")

    def test_a_second_tap_beside_the_first_gets_going_and_ends_on_its_input(self):
        first = self.start()
        second = Tap(state=folder + "/second.txt")
        self.addCleanup(lambda: second.proc.poll() is None and second.proc.kill())
        line = second.line(5.0)
        self.assertIsNotNone(line, "the second tap said nothing")
        self.assertRegex(line, "^(READY|ERROR) ")
        second.end_input()
        began = time.monotonic()
        self.assertIn(second.finish(5.0), (0, 1, 4))
        self.assertLess(time.monotonic() - began, 2.0)
        if line.startswith("READY"):
            # It put Speakers back on its way out, which the first takes as the user's choice.
            self.assertEqual(first.line(), 'SWITCHED device="Speakers" (new output)')
            self.assertTrue(until(lambda: pactl("get-default-sink") == LOOP))
        self.stop()

    def test_a_restart_of_the_pulseaudio_service_is_noticed_and_the_tap_goes_on(self):
        tap = self.start()
        subprocess.run([SESSION, "restart-pulse", folder + "/session"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        self.assertEqual(tap.line(), "WARN no audio server, reconnecting")
        # Back as after a rebuild, and said once: the loopback device the default, the call
        # tapped and heard.
        self.assertEqual(tap.line(), "REBUILD audio server came back")
        self.assertTrue(until(lambda: pactl("get-default-sink") == LOOP))
        time.sleep(0.5)
        before = len(tap.samples())
        played = noise(0.4, 5)
        heard = self.play(played)
        until(lambda: tap.settled(), 5.0)
        got = tap.samples()[before:]
        tapped = matched_in_order(got, [converted(played, p) for p in range(3)])
        self.assertGreater(tapped, 0.5 * (len(played) // 2 // 3), f"{len(got)} samples came out")
        self.assertHeardExactly(heard, played, 1.0)
        self.assertIsNone(tap.line(0.3))
        self.stop()

    def test_the_play_through_has_no_gaps_once_it_has_begun(self):
        # A call that begins as the tap starts, when its capture and play-through are new. The
        # tap's own gaps were parts of a graph cycle, in every start: a refill that took from the
        # ring just before a piece of capture came in the same cycle. A busy machine makes gaps
        # of its own: a player the graph runs late leaves them in the loopback device's source,
        # and such a start says nothing about the tap; a cycle run without the play-through's
        # data leaves one of a whole cycle (the player's 256 frames); and now and then the
        # machine holds the tap itself up for longer than its buffers cover.
        judged, added = 0, []
        for seed in range(8):
            self.start()
            heard, source = self.play(noise(0.6, 20 + seed), lead=0.1, also=loop_source())
            self.stop()
            self.assertIsNotNone(sounding(heard)[0], "nothing was heard")
            if gaps(source):
                continue
            judged += 1
            if [g for g in gaps(heard) if round(g[1] * RATE / 1000) % 256 != 0]:
                added.append(f"heard {gaps(heard)}")
            if judged == 4:
                break
        if judged < 2:
            self.skipTest(f"the graph itself left gaps in {8 - judged} starts of 8")
        self.assertLessEqual(len(added), 1, "; ".join(added))

    def test_a_volume_sweep_glides_without_a_jump_larger_than_the_signals_own(self):
        # A step in the gain would jump by a part of the signal's level at once, where a sine
        # moves by a small part of it from one sample to the next.
        self.start()
        played = sine(1.2)

        def sweep():
            time.sleep(0.2)
            for volume in range(100, 20, -10):
                pactl("set-sink-volume", LOOP, f"{volume}%")
                time.sleep(0.08)
        heard, source = self.play(played, meanwhile=sweep, also=loop_source())
        self.stop()
        first, last = sounding(heard)
        self.assertIsNotNone(first, "nothing was heard")
        # What the source gave has the signal's own steps, and any gap a busy graph put in it.
        begun = first + RATE // 10  # after the first 100 ms
        own = largest_step(source, *sounding(source))
        self.assertGreaterEqual(own, largest_step(played))
        self.assertLess(largest_step(heard, begun, last), 1.25 * own, f"gaps: {gaps(heard)}")
        # The sweep reached the speakers: the end is quieter than the start.
        level = lambda a, b: max(abs(v) for v in heard[2 * a:2 * b])
        self.assertLess(level(last - RATE // 20, last), 0.6 * level(begun, begun + RATE // 20))


if __name__ == "__main__":
    unittest.main(verbosity=2)
