#!/usr/bin/env python3
# A stand-in for `claude auth login` / `claude auth status`, steered by files
# beside it: "state" (true, false, nonzero-false; absent: unreadable), "mode".
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))


def read(name, default=None):
    try:
        with open(os.path.join(here, name)) as f:
            return f.read().strip()
    except OSError:
        return default


def write(name, text):
    with open(os.path.join(here, name), "w") as f:
        f.write(text)


def say(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def prompt():
    # Colour codes between the words must not hide the prompt; the prompt
    # arrives in two writes.
    say("Opening browser...\r\n\x1b]0;claude\x07Paste \x1b[1mcode\x1b[0m here ")
    time.sleep(0.05)
    say("if prompted > ")


args = sys.argv[1:]
if args == ["auth", "status"]:
    with open(os.path.join(here, "status-calls"), "a") as f:
        f.write("x")
    state = read("state")
    if state is None:
        say("not json\n")
        sys.exit(1)
    if state == "nonzero-false":
        say(json.dumps({"loggedIn": False}) + "\n")
        sys.exit(2)
    say(json.dumps({"loggedIn": state == "true", "authMethod": "claude.ai"}) + "\n")
    sys.exit(0)

if args != ["auth", "login"]:
    sys.exit(64)

write("login-pid", str(os.getpid()))
write("login-env", "\n".join(f"{k}={v}" for k, v in os.environ.items()))
mode = read("mode", "code")
if mode == "code":
    good = read("good-code", "")
    prompt()
    for line in sys.stdin:
        with open(os.path.join(here, "codes"), "a") as f:
            f.write(line)
        if line.strip() == good:
            write("state", "true")
            say("\r\nLogin successful.\r\n")
            time.sleep(600)
        say("\r\nInvalid code. Please make sure the full code was copied\r\n")
        prompt()
    time.sleep(600)
elif mode == "browser":
    prompt()
    time.sleep(float(read("browser-delay", "0.3")))
    write("state", "true")
    time.sleep(600)
elif mode == "exit-reason":
    write("state", read("state-after", "true"))
    say("Welcome\r\n> Signed in as a@example.com  \r\n\r\n")
    sys.exit(0)
elif mode == "login-failed":
    say("Login FAILED: the server said no\r\n")
    sys.exit(1)
elif mode == "vanish":
    os.remove(sys.argv[0])
    time.sleep(600)
else:
    time.sleep(600)
