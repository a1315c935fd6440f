"""A tmux server of one test's own, as the terminal a user watches in: its
commands, and a session in a terminal of 80 columns and 24 rows. Another
test's server, on its own socket, is never touched; the test that made one
kills it."""

import subprocess


class Tmux:
    def __init__(self, socket):
        self.socket = socket

    def __call__(self, *args):
        """Runs a tmux command against this server; the completed process."""
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)

    def start_terminal(self, session, command):
        """Runs the shell line `command` in the new detached session
        `session`, in a terminal of 80 columns and 24 rows."""
        return self("new-session", "-d", "-x", "80", "-y", "24", "-s", session, command)

    def kill_server(self):
        self("kill-server")
