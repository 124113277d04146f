#!/usr/bin/env python3
"""ostrel while plughost restarts mid-call, as its user service does after a crash: the loopback
device goes and comes back under a new ID. Runs on a private PipeWire session of its own
(tests/e2e/pulse_session.py).

Needs OSTREL, SOURCE_DIR, PLUGHOST and QUORVANE_AUDIO_BUNDLE in the environment."""

import signal
import unittest

import pulse_session as session
from pulse_session import setUpModule, tearDownModule  # noqa: F401 (unittest calls them)
from waiting import until

BACK = "REBUILD Quorvane Audio came back"


class PlughostRestart(session.PulseTapCase):
    def crash_and_restart_plughost(self):
        """Kills plughost as a crash would and starts it again once its device has gone."""
        session.host.send_signal(signal.SIGKILL)
        session.host.wait(10)
        session.host = None
        self.assertTrue(until(lambda: session.LOOP not in session.pactl("list", "short",
                                                                    "sinks").split()))
        session.add_loopback()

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
        self.assertDefaultSinkBecomes(session.LOOP)

        before = len(tap.samples())
        played = session.noise(0.6, 21)
        heard = self.play(played)
        until(lambda: tap.settled(), 5.0)
        self.assertConvertsWhatWasPlayed(tap.samples()[before:], played)
        self.assertHeardExactly(heard, played, 1.0)
        with open(tap.state) as state:
            self.assertEqual(state.read(), "speakers")
        self.stop()  # and the default is the speakers again


if __name__ == "__main__":
    unittest.main(verbosity=2)
