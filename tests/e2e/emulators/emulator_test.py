#!/usr/bin/env python3
"""The form in real terminal emulators, typed into with real key events.

    emulator_test.py QUIPWELL_BINARY [EMULATOR ...]

Starts an X server (Xvfb) and, in turn, xterm, st, alacritty and kitty
(with software rendering), urxvt, and tmux and screen inside an xterm, each
running `quipwell ADD` in a fresh directory. xdotool types through XTEST, as a keyboard does, every key of the
form's key table, the keypad with Num Lock on and off among them. Each run
must save the record the keys make, byte for byte, end with status 0 and
leave the terminal's modes (stty -g) as they were before it.

    emulator_test.py --keys [EMULATOR ...]

prints instead what each emulator sends for the word moves, the arrows, Home,
End and the keypad's, with no keypad mode, with ESC = and with ESC [?1h ESC =.

Without CI=true, a missing tool or an X server or emulator that does not
start skips (exit status 77, the reason printed); with CI=true it fails.
Every wait is for a condition, with a deadline.
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

SKIP = 77
IN_CI = os.environ.get("CI") == "true"
START_TIMEOUT = 30.0  # an emulator's window and the form's first key wait
END_TIMEOUT = 20.0    # after the last key, until the run has ended

# Pauses between keys are the typist's, not waits for a result: an Esc must
# stand alone for longer than the program's escape window (50 ms) and than
# tmux's (500 ms by default), or it would be Alt with the next key.
KEY_DELAY_MS = 15
ESC_PAUSE = 0.7


class Unavailable(Exception):
    """A tool, the X server or an emulator cannot be had here."""


def say(*parts):
    print(*parts, flush=True)


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


# --- what is typed, and what it must save -----------------------------------

# One step: ("key", [keysym, ...]), ("type", text), ("numlock", on) or
# ("pause", seconds). Each line exercises some keys of the form's table and
# ends with one of the keys that finish a line.
def keystrokes(name):
    return [
        # 1: Ctrl+Left, Home, Right, Delete, Backspace, Ctrl+H; Enter.
        ("type", "hello world"), ("key", ["ctrl+Left"]), ("type", "big "),
        ("key", ["Home", "Right", "Right", "Delete", "BackSpace", "ctrl+h", "Return"]),
        # 2: Insert (overwrite, then insert again); Tab, F1 and Page Up only
        # beep; Down.
        ("type", "overwrite"), ("key", ["Home", "Insert"]), ("type", "OVER"),
        ("key", ["Insert", "minus", "Tab", "F1", "Prior", "Down"]),
        # 3: Ctrl+Y, then Ctrl+Q y from the cursor; Up.
        ("type", "erase me"), ("key", ["ctrl+y"]), ("type", "kept text"),
        ("key", ["Left"] * 5 + ["ctrl+q", "y", "Up"]),
        # 4: Esc undoes the line; Ctrl+J is Enter.
        ("type", "undone"), ("key", ["Escape"]), ("pause", ESC_PAUSE), ("type", "redo"),
        ("key", ["ctrl+j"]),
        # 5: Num Lock on, the keypad types digits and signs; keypad Enter.
        ("numlock", True),
        ("key", ["KP_End", "KP_Down", "KP_Next", "KP_Delete", "KP_Left", "KP_Add", "KP_Subtract",
                 "KP_Multiply", "KP_Divide", "KP_Insert", "KP_Begin", "KP_Right", "KP_Home", "KP_Up",
                 "KP_Prior", "KP_Enter"]),
        # 6: Num Lock off, the keypad moves and edits; keypad 5 is no key,
        # keypad Page Up and Down only beep; keypad Down.
        ("numlock", False), ("type", "abc def"),
        ("key", ["KP_Home", "KP_Delete", "KP_Right", "KP_Insert"]), ("type", "X"),
        ("key", ["KP_Insert", "KP_Left", "KP_Begin"]), ("type", "Y"),
        ("key", ["KP_End", "KP_Left", "KP_Home", "KP_Prior", "KP_Next", "KP_Down"]),
        # 7: a character beyond ASCII; keypad Up.
        ("type", "\u00e9clair"), ("key", ["KP_Up"]),
        # 8: Ctrl+Left twice from the end, Ctrl+Right, End; Enter.
        ("type", "one two three"), ("key", ["ctrl+Left", "ctrl+Left"]), ("type", "Z"),
        ("key", ["Home", "ctrl+Right"]), ("type", "2"), ("key", ["End", "Return"]),
        # 9: signed by the emulator; Enter saves.
        ("type", "Typed in " + name), ("key", ["Return"]),
    ]


def expected_record(name):
    lines = ["lo big world", "OVER-write", "kept", "redo", "123.4+-*/056789", "bYX def",
             "\u00e9clair", "one 2Ztwo three", "Typed in " + name]
    record = b""
    for line in lines:
        record += line.encode("cp437").ljust(70, b" ")
    return record


# --- the X server and the keyboard ------------------------------------------

class XServer:
    def __init__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 "-noreset"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as error:
            raise Unavailable(f"Xvfb does not start: {error}")
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                self.stop()
                raise Unavailable("Xvfb did not report a display: " + self.process.stderr.read().decode()[-400:])
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


# Characters the test types that the server's keyboard map lacks. Without a
# key of their own xdotool binds a spare key for each keystroke and takes it
# back at once, and an emulator that reads the map a moment late sees a
# different key or none; bound before any emulator starts, they are keys
# like the others.
TYPED_KEYSYMS = ["eacute"]


def bind_typed_keysyms(environment):
    listing = subprocess.run(["xmodmap", "-pke"], env=environment, capture_output=True, text=True,
                             check=True, timeout=20).stdout
    free = [int(line.split()[1]) for line in listing.splitlines()
            if line.startswith("keycode") and line.rstrip().endswith("=")]
    free = [code for code in free if code > 8]
    if len(free) < len(TYPED_KEYSYMS):
        raise Unavailable("no spare key in the keyboard map for " + ", ".join(TYPED_KEYSYMS))
    for code, keysym in zip(free, TYPED_KEYSYMS):
        subprocess.run(["xmodmap", "-e", f"keycode {code} = {keysym}"], env=environment, check=True, timeout=20)


class Keyboard:
    def __init__(self, environment):
        self.environment = environment

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *arguments], env=self.environment, check=True, timeout=60)

    def num_lock(self):
        state = subprocess.run(["xset", "q"], env=self.environment, capture_output=True, text=True, check=True)
        return "Num Lock:    on" in state.stdout

    def set_num_lock(self, on):
        if self.num_lock() != on:
            self.xdotool("key", "Num_Lock")
        wait_for(lambda: self.num_lock() == on, 5, "Num Lock " + ("on" if on else "off"))

    def play(self, steps):
        for kind, value in steps:
            if kind == "key":
                self.xdotool("key", "--delay", str(KEY_DELAY_MS), *value)
            elif kind == "type":
                self.xdotool("type", "--delay", str(KEY_DELAY_MS), value)
            elif kind == "numlock":
                self.set_num_lock(value)
            elif kind == "pause":
                time.sleep(value)


# --- emulators -------------------------------------------------------------

def emulators(work):
    """name -> (command that runs `argv` in a new window, extra environment)."""
    tmux_socket = os.path.join(work, "tmux.socket")
    screenrc = os.path.join(work, "screenrc")
    with open(screenrc, "w") as f:
        f.write("startup_message off\n")
    return {
        "xterm": (lambda argv: ["xterm", "-geometry", "80x25", "-e", *argv], {}),
        "st": (lambda argv: ["st", "-g", "80x25", "-e", *argv], {}),
        "alacritty": (lambda argv: ["alacritty", "-o", "window.dimensions.columns=80",
                                    "-o", "window.dimensions.lines=25", "-e", *argv],
                      {"LIBGL_ALWAYS_SOFTWARE": "1"}),
        "kitty": (lambda argv: ["kitty", "-o", "initial_window_width=80c", "-o", "initial_window_height=25c",
                                "-o", "remember_window_size=no", *argv], {"LIBGL_ALWAYS_SOFTWARE": "1"}),
        "urxvt": (lambda argv: ["urxvt", "-geometry", "80x25", "-e", *argv], {}),
        # tmux and screen in an xterm: a row more for tmux's status line.
        "tmux": (lambda argv: ["xterm", "-geometry", "80x26", "-e", "tmux", "-S", tmux_socket, "-f", "/dev/null",
                               "new-session", *argv], {}),
        "screen": (lambda argv: ["xterm", "-geometry", "80x25", "-e", "screen", "-c", screenrc, *argv], {}),
    }


REQUIRED_TOOLS = {"Xvfb": "xvfb", "xdotool": "xdotool", "xset": "x11-xserver-utils",
                  "xmodmap": "x11-xserver-utils"}
EMULATOR_TOOLS = {"xterm": ["xterm"], "st": ["st"], "alacritty": ["alacritty"], "kitty": ["kitty"],
                  "urxvt": ["urxvt"], "tmux": ["xterm", "tmux"], "screen": ["xterm", "screen"]}

# Records the modes before and after, and the status, in the run's directory.
WRAPPER = """cd "$1" || exit 1
stty -g > before.modes
tty > tty.name
"$2" ADD
echo $? > status.part
stty -g > after.modes
mv status.part status
"""


def in_raw_mode(tty_path):
    try:
        fd = os.open(tty_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        lflag = termios.tcgetattr(fd)[3]
        return not (lflag & termios.ICANON) and not (lflag & termios.ECHO)
    finally:
        os.close(fd)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def describe_record(record):
    return [record[i:i + 70].rstrip(b" ").decode("cp437") for i in range(0, len(record), 70)]


def start_window(name, launch, environment, argv, directory):
    """Runs argv in a new window of the emulator `name` and gives it the
    keyboard once argv has written tty.name and its terminal is in raw mode."""
    try:
        emulator = subprocess.Popen(launch(argv), env=environment, stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(directory, "emulator.log"), "wb"),
                                    start_new_session=True)
    except OSError as error:
        raise Unavailable(f"{name} does not start: {error}")
    try:
        def started():
            if emulator.poll() is not None:
                raise Unavailable(f"{name} ended at once (status {emulator.returncode}): "
                                  + (read(os.path.join(directory, "emulator.log")) or b"").decode(errors="replace")[-400:])
            tty = read(os.path.join(directory, "tty.name"))
            return tty is not None and in_raw_mode(tty.decode().strip())
        try:
            wait_for(started, START_TIMEOUT, f"{name} to wait for keys")
        except TimeoutError as error:
            raise Unavailable(f"{name}: {error}")
        # The keyboard's focus: the emulator's window, with the pointer on it.
        windows = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(emulator.pid)],
                                                 env=environment, capture_output=True, text=True).stdout.split(),
                           START_TIMEOUT, f"{name}'s window")
        window = windows[-1]
        keyboard = Keyboard(environment)
        keyboard.xdotool("windowfocus", "--sync", window)
        keyboard.xdotool("mousemove", "--window", window, "100", "100")
    except BaseException:
        end_window(emulator)
        raise
    return emulator


def end_window(emulator):
    try:
        emulator.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(emulator.pid, 9)
        emulator.wait()


def run_one(name, launch, extra_env, binary, base_env, work, wrapper):
    directory = os.path.join(work, name)
    os.mkdir(directory)
    with open(os.path.join(directory, "QUIPWELL.CFG"), "wb") as f:
        f.write(b"Header one\r\nHeader two\r\n=====\r\n-----\r\nU\r\n2\r\n")
    old = "An older thought".encode().ljust(70, b" ") + b" " * 560
    with open(os.path.join(directory, "QUIPWELL.DAT"), "wb") as f:
        f.write(old)
    environment = dict(base_env, **extra_env)
    keyboard = Keyboard(environment)
    keyboard.set_num_lock(False)
    started = time.monotonic()
    emulator = start_window(name, launch, environment, ["sh", wrapper, directory, binary], directory)
    try:
        keyboard.play(keystrokes(name))
        problems = []
        ended = lambda: read(os.path.join(directory, "status")) is not None
        try:
            wait_for(ended, END_TIMEOUT, f"{name}'s run to end")
        except TimeoutError as error:
            # Some key did not end its line: Enters end the rest, so that the
            # record shows which lines came out wrong.
            problems.append(f"{error}; the form still waited after the last key")
            keyboard.xdotool("key", "--delay", str(KEY_DELAY_MS), *["Return"] * 9)
            wait_for(ended, END_TIMEOUT, f"{name}'s run to end after nine more Enters")
        elapsed = time.monotonic() - started
        status = read(os.path.join(directory, "status")).decode().strip()
        if status != "0":
            problems.append(f"exit status {status}")
        data = read(os.path.join(directory, "QUIPWELL.DAT")) or b""
        record = data[len(old):]
        want = expected_record(name)
        if data[:len(old)] != old or record != want:
            problems.append(f"saved {describe_record(record)}, expected {describe_record(want)}")
        before = read(os.path.join(directory, "before.modes"))
        after = read(os.path.join(directory, "after.modes"))
        if before is None or before != after:
            problems.append(f"terminal modes after the end {after!r}, before {before!r}")
        return problems, elapsed
    finally:
        end_window(emulator)


# --- what each emulator sends -------------------------------------------------

# Run in the emulator's window: raw mode, the keypad mode under measurement
# (hex), a device-attributes query whose answer shows the mode has been
# read, then every byte typed up to Ctrl+D into keys.
PROBE = """import os, sys, termios, tty
directory, mode = sys.argv[1], bytes.fromhex(sys.argv[2])
saved = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, mode + b"\\x1b[c")
answer = b""
while not answer.endswith(b"c"):
    answer += os.read(0, 64)
with open(os.path.join(directory, "tty.name"), "w") as f:
    f.write(os.ttyname(0))
typed = b""
while not typed.endswith(b"\\x04"):
    typed += os.read(0, 256)
os.write(1, b"\\x1b[?1l\\x1b>")
termios.tcsetattr(0, termios.TCSADRAIN, saved)
with open(os.path.join(directory, "keys.part"), "wb") as f:
    f.write(os.environ.get("TERM", "").encode() + b"\\n" + typed)
os.rename(os.path.join(directory, "keys.part"), os.path.join(directory, "keys"))
"""

# The keypad modes measured: none, keypad transmit without the cursor keys'
# application mode (what quipwell sends where the terminal's description has
# ESC [ ? 1 h ESC =), and the description's whole string.
KEYPAD_MODES = [("no keypad mode", b""), ("ESC =", b"\x1b="), ("ESC [?1h ESC =", b"\x1b[?1h\x1b=")]
PROBED_KEYS = [(False, key) for key in ["ctrl+Left", "ctrl+Right", "Left", "Right", "Home", "End", "KP_Home",
                                        "KP_End", "KP_Enter"]] + [(True, "KP_Home"), (True, "KP_Enter")]


def shown(data):
    names = {0x1b: "ESC ", 0x0d: "CR", 0x0a: "LF"}
    return "".join(names.get(byte, chr(byte)) for byte in data) or "nothing"


def probe_one(name, launch, extra_env, base_env, work, script, mode):
    directory = tempfile.mkdtemp(prefix=name + "-", dir=work)
    environment = dict(base_env, **extra_env)
    keyboard = Keyboard(environment)
    keyboard.set_num_lock(False)
    emulator = start_window(name, launch, environment, ["python3", script, directory, mode.hex()], directory)
    try:
        for num_lock, key in PROBED_KEYS:
            keyboard.set_num_lock(num_lock)
            keyboard.xdotool("key", "--delay", str(KEY_DELAY_MS), key, "period")
        keyboard.set_num_lock(False)
        keyboard.xdotool("key", "ctrl+d")
        wait_for(lambda: read(os.path.join(directory, "keys")) is not None, END_TIMEOUT, f"{name}'s keys")
        term, typed = read(os.path.join(directory, "keys")).split(b"\n", 1)
        sent = typed[:-1].split(b".")[:-1]
        if len(sent) != len(PROBED_KEYS):
            raise TimeoutError(f"{name} sent {typed!r} for {len(PROBED_KEYS)} keys")
        return term.decode(), sent
    finally:
        end_window(emulator)


def probe_keys(wanted, base_env, work):
    """Prints, for each emulator and keypad mode, the bytes of each key."""
    script = os.path.join(work, "probe.py")
    with open(script, "w") as f:
        f.write(PROBE)
    table = emulators(work)
    for name in wanted:
        launch, extra = table[name]
        columns = []
        for _, mode in KEYPAD_MODES:
            term, sent = probe_one(name, launch, extra, base_env, work, script, mode)
            columns.append(sent)
        say(f"{name} (TERM={term}):")
        say("    " + " | ".join(["key".ljust(22)] + [label.ljust(14) for label, _ in KEYPAD_MODES]))
        for row, (num_lock, key) in enumerate(PROBED_KEYS):
            label = key + (" (Num Lock on)" if num_lock else "")
            say("    " + " | ".join([label.ljust(22)] + [shown(column[row]).ljust(14) for column in columns]))
    return 0


def main():
    probing = sys.argv[1:2] == ["--keys"]
    if len(sys.argv) < 2 or (probing and any(name not in EMULATOR_TOOLS for name in sys.argv[2:])):
        say("usage: emulator_test.py QUIPWELL_BINARY [EMULATOR ...]\n"
            "       emulator_test.py --keys [EMULATOR ...]")
        return 2
    binary = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2:] or list(EMULATOR_TOOLS)

    def unavailable(reason):
        if IN_CI:
            say("FAIL:", reason)
            return 1
        say("SKIP:", reason)
        return SKIP

    missing = sorted({package for tool, package in REQUIRED_TOOLS.items() if shutil.which(tool) is None}
                     | {tool for name in wanted for tool in EMULATOR_TOOLS[name] if shutil.which(tool) is None})
    if missing:
        return unavailable("missing " + ", ".join(missing) + " (scripts/install-deps installs them)")

    work = tempfile.mkdtemp(prefix="quipwell-emulators-")
    wrapper = os.path.join(work, "run-form.sh")
    with open(wrapper, "w") as f:
        f.write(WRAPPER)
    try:
        server = XServer()
    except Unavailable as error:
        shutil.rmtree(work, ignore_errors=True)
        return unavailable(str(error))
    base_env = {key: value for key, value in os.environ.items()
                if key not in ("TERM", "TMUX", "LINES", "COLUMNS", "WAYLAND_DISPLAY")}
    base_env.update({"DISPLAY": server.display, "LC_ALL": "C.UTF-8", "HOME": work})
    try:
        bind_typed_keysyms(base_env)
    except (OSError, subprocess.SubprocessError, Unavailable) as error:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
        return unavailable(f"the keyboard map cannot be set: {error}")
    if probing:
        try:
            return probe_keys(wanted, base_env, work)
        finally:
            server.stop()
            shutil.rmtree(work, ignore_errors=True)
    failed = []
    skipped = []
    started = time.monotonic()
    try:
        table = emulators(work)
        for name in wanted:
            launch, extra = table[name]
            try:
                problems, elapsed = run_one(name, launch, extra, binary, base_env, work, wrapper)
            except Unavailable as error:
                skipped.append(str(error))
                say(f"{name}: unavailable: {error}")
                continue
            except (TimeoutError, subprocess.SubprocessError) as error:
                problems, elapsed = [str(error)], 0.0
            if problems:
                failed.append(name)
                say(f"{name}: FAILED")
                for problem in problems:
                    say("   ", problem)
            else:
                say(f"{name}: ok ({elapsed:.1f} s)")
    finally:
        server.stop()
        if not failed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            say("kept for inspection:", work)
    say(f"emulators: {len(wanted) - len(failed) - len(skipped)} passed, {len(failed)} failed, "
        f"{len(skipped)} unavailable, {time.monotonic() - started:.1f} s")
    if failed:
        return 1
    if skipped:
        return unavailable("; ".join(skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
