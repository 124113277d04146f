#!/usr/bin/env python3
"""ostrel while plughost restarts mid-call, as its user service does after a crash: the loopback
device goes and comes back under a new ID. Runs on the private PipeWire session of
ostrel_pulse_test.py, with its helpers.

Needs OSTREL, SOURCE_DIR, PLUGHOST and QUORVANE_AUDIO_BUNDLE in the environment."""

import signal
import unittest

import ostrel_pulse_test as pulse
from waiting import until

BACK = "REBUILD Quorvane Audio came back"


def setUpModule():
    pulse.setUpModule()


def tearDownModule():
    pulse.tearDownModule()


def load_tests(loader, tests, pattern):
    """Only this file's tests: the ones it inherits run in ostrel_pulse."""
    names = [n for n in loader.getTestCaseNames(PlughostRestart) if n in vars(PlughostRestart)]
    return unittest.TestSuite(PlughostRestart(n) for n in names)


class PlughostRestart(pulse.PulseTap):
    def crash_and_restart_plughost(self):
        """Kills plughost as a crash would and starts it again once its device has gone."""
        pulse.host.send_signal(signal.SIGKILL)
        pulse.host.wait(10)
        pulse.host = None
        self.assertTrue(until(lambda: pulse.LOOP not in pulse.pactl("list", "short",
                                                                    "sinks").split()))
        pulse.add_loopback()

    def lines_until(self, tap, wanted, seconds=10.0):
        """The status lines up to and with wanted, or all that came before they stopped."""
        seen = []
        while seen[-1:] != [wanted] and (line := tap.line(seconds)) is not None:
            seen.append(line)
        return seen

    def test_the_call_is_heard_and_streamed_again_after_plughost_restarts(self):
        tap = self.start()
        self.crash_and_restart_plughost()

        # One line says the tap is back on the loopback device. While it was gone the server made
        # the speakers the default, which the tap may report as a new output; the loopback device
        # itself is never taken for one.
        seen = self.lines_until(tap, BACK)
        self.assertEqual(seen[-1:], [BACK], seen)
        self.assertTrue(all(line == 'SWITCHED device="Speakers" (new output)'
                            for line in seen[:-1]), seen)
        self.assertDefaultSinkBecomes(pulse.LOOP)

        before = len(tap.samples())
        played = pulse.noise(0.6, 21)
        heard, source = self.play(played)
        until(lambda: tap.settled(), 5.0)
        self.assertConvertsMostOfWhatTheSourceGave(tap.samples()[before:], played, source)
        self.assertHeardExactly(heard, played, 1.0)
        with open(tap.state) as state:
            self.assertEqual(state.read(), "speakers")
        self.stop()  # and the default is the speakers again


if __name__ == "__main__":
    unittest.main(verbosity=2)
