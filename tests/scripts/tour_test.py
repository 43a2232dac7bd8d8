"""The README's tour, run as a reader runs it: every command of its fenced
`sh` blocks, in order, from the checkout, on a fresh root, with the
project's scripts; each checked against the block that follows it, which
shows (part of) what it prints. tour_test.sh runs this.

How the README is read:
- the tour is the section "## A tour", up to the next "## " heading;
- a block ```sh holds commands, one a line (a command goes on while a quote
  is open; blank lines and "#" lines are no commands); ```sh until marks a
  command the reader repeats until it shows what the README says;
- a ```text or ```json block right after shows what the last command
  before it prints: each of its lines is a whole line of the output (blanks
  at the ends aside), in order, where "…" stands for any text and a line
  "…" alone for any lines; a shown output that opens with "error:" is a
  command that fails, any other one must succeed;
- `scripts/run` is the first terminal: it is started in the background and
  waited for, and a running server is stopped first with SIGINT to its
  process group, as Ctrl+C would.
Ends 0 (passed), 1 (failed) or 77 (skipped: port 50056 is taken, outside a
network of its own).
Usage: tour_test.py VORNASERVER CHECKOUT BUILD_DIR"""

import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
ELISION = "…"
RUN = "scripts/run"
COMMAND_TIMEOUT = 120  # seconds for one command
UNTIL_TIMEOUT = 600  # for a command repeated until it shows its output
START_TIMEOUT = 600  # for scripts/run, its build check included
STOP_TIMEOUT = 60


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


class Step:
    def __init__(self, command, until):
        self.command = command
        self.until = until
        self.shows = None  # the lines the README shows, or None

    def must_fail(self):
        shown = [line.strip() for line in self.shows or [] if line.strip() not in ("", ELISION)]
        return bool(shown) and shown[0].startswith("error:")


def tour_section(readme):
    lines = readme.splitlines()
    try:
        start = lines.index("## A tour")
    except ValueError:
        raise Failed("README.md has no section \"## A tour\"")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start + 1:end]


def fenced_blocks(lines):
    """Each fenced block as (the words of its info string, its lines)."""
    blocks, info, body = [], None, []
    for line in lines:
        if line.startswith("```"):
            if info is None:
                info, body = line[3:].split(), []
            else:
                blocks.append((info, body))
                info = None
        elif info is not None:
            body.append(line)
    if info is not None:
        raise Failed("the tour's last fenced block is not closed")
    return blocks


def commands_of(body):
    commands, pending = [], ""
    for line in body:
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        pending = pending + "\n" + line if pending else line
        try:
            shlex.split(pending)
        except ValueError:
            continue  # a quote is still open
        commands.append(pending)
        pending = ""
    if pending:
        raise Failed(f"a command of the tour never closes its quote: {pending}")
    return commands


def tour_steps(readme):
    steps, last_block = [], None
    for info, body in fenced_blocks(tour_section(readme)):
        kind = info[0] if info else ""
        if kind == "sh":
            commands = commands_of(body)
            if not commands:
                raise Failed("a sh block of the tour holds no command")
            steps.extend(Step(c, "until" in info[1:]) for c in commands)
        elif kind in ("text", "json"):
            if last_block != "sh" or steps[-1].shows is not None:
                raise Failed(f"a {kind} block of the tour follows no command: {body[:3]}")
            steps[-1].shows = body
        else:
            raise Failed(f"a fenced block of the tour is neither sh, text nor json: {info}")
        last_block = kind
    if not steps or steps[0].command != RUN:
        raise Failed(f"the tour does not open with {RUN}")
    return steps


def missing_line(output, shown):
    """The first shown line the output lacks, or None when it shows them all."""
    lines = [line.strip() for line in output.splitlines()]
    at = 0
    for want in (line.strip() for line in shown):
        if want in ("", ELISION):
            continue
        pattern = re.compile(".*".join(re.escape(part) for part in want.split(ELISION)))
        while at < len(lines) and not pattern.fullmatch(lines[at]):
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None


class Tour:
    def __init__(self, checkout, build, scratch):
        self.checkout = checkout
        self.scratch = scratch
        self.root = os.path.join(scratch, "root")
        self.log = os.path.join(self.root, "Program Files", "Brindlemoor", "logs", "vorna_server.log")
        self.env = dict(os.environ, VORNA_ROOT=self.root, VORNA_BUILD_DIR=build)
        # The tour runs on the embedded machine, at the default address.
        for name in ("VORNA_API_ADDRESS", "VORNA_CONTROL_SOCKET", "VORNA_MACHINE", "VORNA_SERVICE"):
            self.env.pop(name, None)
        self.server = None
        self.starts = 0

    def log_text(self, start=0):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()[start:]
        except FileNotFoundError:
            return ""

    def log_tail(self):
        return "\n--- the end of the server's log\n" + "\n".join(self.log_text().splitlines()[-30:])

    def start(self, step):
        if self.server is not None:
            self.stop()
        log_from = len(self.log_text())
        self.starts += 1
        out_path = os.path.join(self.scratch, f"run-{self.starts}.out")
        with open(out_path, "w") as out:
            self.server = subprocess.Popen(["bash", "-c", step.command], cwd=self.checkout, env=self.env,
                                           stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            log = self.log_text(log_from)
            if "Server listening on" in log:
                break
            if "Failed to start the API server" in log:
                self.stop(orderly=False)
                # ctest runs the tour in a network of its own
                # (tests/support/own_network.sh), where no other server can
                # hold the port.
                if self.starts == 1 and os.environ.get("VORNA_TEST_OWN_NETWORK") != "1":
                    raise Skipped("port 50056 is taken by another server")
                raise Failed("the server started again could not take port 50056" + self.log_tail())
            if self.server.poll() is not None or time.monotonic() > deadline:
                code = self.server.poll()
                self.stop(orderly=False)
                with open(out_path) as f:
                    said = f.read()
                raise Failed(f"{step.command} ended with {code} or did not start within "
                             f"{START_TIMEOUT} s:\n{said}" + self.log_tail())
            time.sleep(0.1)
        with open(out_path) as f:
            return 0, f.read()

    def stop(self, orderly=True):
        if self.server is None:
            return
        server, self.server = self.server, None
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGINT if orderly else signal.SIGKILL)
        try:
            code = server.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
            raise Failed(f"Ctrl+C did not stop the server within {STOP_TIMEOUT} s" + self.log_tail())
        if orderly and code != 0:
            raise Failed(f"Ctrl+C ended the server with {code}" + self.log_tail())

    def run(self, step):
        try:
            done = subprocess.run(["bash", "-c", step.command], cwd=self.checkout, env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failed(f"{step.command} did not end within {COMMAND_TIMEOUT} s" + self.log_tail())
        return done.returncode, done.stdout

    def take(self, step):
        """Runs one step, repeated while the README says so; what it printed."""
        deadline = time.monotonic() + UNTIL_TIMEOUT
        while True:
            code, output = self.start(step) if step.command == RUN else self.run(step)
            missing = missing_line(output, step.shows) if step.shows is not None else None
            code_right = (code != 0) == step.must_fail()
            if (missing is None and code_right) or not step.until or time.monotonic() > deadline:
                break
            time.sleep(1)
        if not code_right:
            raise Failed(f"{step.command} ended with {code}:\n{output}" + self.log_tail())
        if missing is not None:
            raise Failed(f"{step.command} did not show \"{missing}\""
                         + (f" within {UNTIL_TIMEOUT} s" if step.until else "")
                         + f"; it printed:\n{output}" + self.log_tail())


def main():
    checkout, build = sys.argv[2], sys.argv[3]
    began = time.monotonic()
    with open(os.path.join(checkout, "README.md"), encoding="utf-8") as f:
        steps = tour_steps(f.read())
    with tempfile.TemporaryDirectory() as scratch:
        tour = Tour(checkout, build, scratch)
        try:
            for step in steps:
                at = time.monotonic()
                tour.take(step)
                print(f"{time.monotonic() - at:6.1f} s  {step.command.splitlines()[0]}", flush=True)
            tour.stop()
        finally:
            tour.stop(orderly=False)
    print(f"the tour: {len(steps)} commands passed in {time.monotonic() - began:.0f} s")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Skipped as why:
        print(f"SKIPPED: {why}")
        sys.exit(SKIPPED)
    except Failed as why:
        print(f"FAILED: {why}")
        sys.exit(1)
