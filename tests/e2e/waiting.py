"""What the end-to-end scripts share: waiting for a state of a server or a process, polled, with a
deadline, so that a busy machine makes a test slower but not wrong."""

import time


def until(condition, seconds=10.0):
    """True once condition() holds; its last answer once the seconds have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()
