"""One progress line on a terminal, rewritten in place; plain result lines
otherwise, so a log stays readable."""

import sys
import time


class Progress:
    def __init__(self, stream=sys.stdout):
        self.stream = stream
        self.live = stream.isatty()
        self.start = time.perf_counter()
        self.width = 0
        self.shown = 0.0

    def update(self, stage, done, total):
        now = time.perf_counter()
        if not self.live or (now - self.shown < 0.1 and done < total):
            return
        self.shown = now
        filled = 20 * done // max(total, 1)
        text = (f"[{now - self.start:5.1f} s] {stage} "
                f"[{'#' * filled}{'.' * (20 - filled)}] {done}/{total}")
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def say(self, text=""):
        """A line that stays, printed above the progress line."""
        if self.live and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.width = 0
        self.stream.write(text + "\n")
        self.stream.flush()
