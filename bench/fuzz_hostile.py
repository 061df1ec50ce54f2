#!/usr/bin/env python3
"""Hostile-input fuzzer for kelvoxd.

Starts a server (by default the sanitizer build) in a temporary directory on
a free loopback port, with one operator entry, and throws malformed lines at
it from several clients: unregistered, registered and operators. After every
round a probe client must still answer a PING within a deadline (a hang or a
slow match shows up there), every reply line on every connection must fit in
512 bytes, carry a prefix and hold no bare CR, LF or NUL, and the server's
standard error must stay free of sanitizer reports.

Seeded and bounded:
    bench/fuzz_hostile.py [--build build-asan] [--seed 1] [--rounds 200]
        [--floodnum 5] [--reload-every 10]
Exit status 0 when nothing was found; the findings are printed, and the
lines sent are kept in the server's directory (sent.log) for replay.
Not part of `make test`: a bounded, seeded sample of lines of the same kind
runs in tests/integration/test_hostile_input.cpp.
"""
import argparse
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

COMMANDS = [
    "SET", "PRIVMSG", "WHO", "WHOIS", "WHOWAS", "USER", "NICK", "SERVER", "LIST",
    "TOPIC", "INVITE", "VERSION", "QUIT", "SQUIT", "KILL", "INFO", "LINKS", "STATS",
    "HELP", "ERROR", "AWAY", "CONNECT", "PING", "PONG", "OPER", "PASS", "WALLOPS",
    "TIME", "NAMES", "ADMIN", "TRACE", "NOTICE", "JOIN", "PART", "LUSERS", "MOTD",
    "MODE", "KICK", "USERHOST", "ISON", "NOTE", "REHASH", "RESTART", "CLOSE",
    "SVINFO", "SJOIN", "DIE", "DNS", "GLINE", "ENCAP", "OPERWALL", "KLINE", "QUEUE",
    "FLAGS", "IPHASH", "CAPAB", "REJECTHOLD", "LOCOPS", "UNKLINE",
]
# Commands that end the server when they name it: never sent with its name.
DANGEROUS = {"DIE", "RESTART"}
SERVER_NAME = "irc.fuzz"
OPER_PASS = "Fuzzpass1"

VARS = ["CHANOPSONSPLIT", "MAXCLIENTS", "IDLE_TIME", "MOTD_FILE", "USERNAMECHARS",
        "ISOPERSTRING", "WHOWAS_SIZE", "MAX_MODE_PARAMS", "MAX_BANS", "MAX_TARGETS",
        "MAX_TOPIC_LENGTH", "MAX_AWAY_LENGTH", "REJECT_HOLD", "PRIORITY_FDLISTS",
        "MAXCHANNELS", "SHOW_HEADERS", "GOODOPER_LOGFILE", "RATELIMIT_TIME",
        "GLINE_VOTES_NEEDED", "NOSUCHVAR", ""]
# Variables the fuzzer leaves alone: they would lock its own clients out.
VARS_KEEP = {"MAXCLIENTS", "IPADDR_CLIENT_RATE_NUM", "IPADDR_ACCEPT_RATE_NUM", "REJECT_HOLD"}

NUMBERS = ["0", "-1", "1", "-0", "+5", "2147483647", "2147483648", "-2147483648",
           "-2147483649", "4294967296", "99999999999999999999999", "1e9", "0x10", "07",
           " ", "", "abc", "5abc", "-", "+", "9" * 300]


class Gen:
    def __init__(self, rng, nicks, chans):
        self.r = rng
        self.nicks = nicks
        self.chans = chans

    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    def junk(self, n=None):
        n = self.r.randint(1, 40) if n is None else n
        alphabet = ("abcXYZ019-_[]{}\\|^`~!@#$%&*?,.:;+=/<>\"'() \x01\x02\x03\x07\x0b\x0f"
                    "\x16\x1f\x7f")
        s = "".join(self.pick(alphabet) for _ in range(n))
        if self.r.random() < 0.2:
            s += self.pick(["\u00e9t\u00e9", "\u2603", "\U0001F600", "\udcff"])
        return s

    def chan(self):
        c = self.r.random()
        if c < 0.3 and self.chans:
            return self.pick(self.chans)
        return self.pick([
            "#", "&", "#,", ",#", "#a", "&local", "#" + "x" * 199, "#" + "y" * 200,
            "#" + "z" * 250, "#\x07bell", "#a\x00b", "#a b", "#" + "\u00e9" * 80,
            "#\xff\xfe", "#*", "#?", "#a,#b,#c", "+chan", "!chan", "0", "#" + self.junk(),
            "&" + "q" * 220, "#:x", ":#x", "#\r", "#\t",
        ])

    def nick(self):
        c = self.r.random()
        if c < 0.3 and self.nicks:
            return self.pick(self.nicks)
        return self.pick([
            "a", "-", "0abc", "[]", "{}", "\\", "^^^^^^^^^", "n" * 9, "n" * 10, "n" * 300,
            "nick\x01", "ni ck", ":x", "*", "?", "a*b", "a,b", "@x", "+x", "!x", "a!b@c",
            "\u00e9t\u00e9", "\xff", "anonymous", "~x", "`", "|", self.junk(9),
            SERVER_NAME,
        ])

    def mask(self):
        return self.pick([
            "!", "@", "!@", "*!*@*", "*!*@*/33", "*!*@*/0", "*!*@1.2.3.300", "*@1.2.3.300",
            "*!*@::1/129", "*!*@1.2.3.4/-1", "*!*@1.2.3.4/99999999999", "*" * 300,
            "a!" + "b" * 200 + "@" + "c" * 200, "!!!!@@@@", "*!*@*!*@*", "nick", "@host",
            "user@", "!user", "*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?x",
            "?" * 300, "*\x00*", "*!*@" + "1." * 100, "*!*@[::1]", self.junk(),
        ])

    def wild(self):
        n = self.r.randint(1, 120)
        return self.pick([
            "*?" * n + "x", "*" * n + "a" * n + "b", "?*" * n, "*a*a*a*a*a*a*a*a*a*a*b" * (n // 10 + 1),
            "*" + "?" * n + "*", self.mask(), self.chan(), self.nick(), "*", "0", "",
        ])

    def modes(self):
        r = self.r
        letters = "ovbklimnstpaqIeOwsSrxZ+-=!"
        kind = r.random()
        if kind < 0.25:
            s = "".join(self.pick(letters) for _ in range(r.randint(1, 400)))
        elif kind < 0.5:
            s = self.pick(["+", "-", "+-+-", "+b", "-b", "+k", "-k", "+l", "-l", "+o", "-o",
                           "+v", "+lk", "+kl", "+bbbbbbbbbbbbbbbbbbbb", "+oooooooooooo",
                           "+" + "b" * 300, "+" + "l" * 50, "b", "+i-i+i-i", "+w", "-O",
                           "+s", "+" + "ov" * 100])
        else:
            s = "+" + "".join(self.pick("bklov") for _ in range(r.randint(1, 30)))
        params = [self.pick([self.mask(), self.pick(NUMBERS), self.nick(), self.junk()])
                  for _ in range(r.randint(0, 20))]
        return " ".join([s] + params)

    def arg(self):
        r = self.r
        c = r.random()
        if c < 0.12:
            return self.chan()
        if c < 0.24:
            return self.nick()
        if c < 0.32:
            return self.mask()
        if c < 0.40:
            return self.pick(NUMBERS)
        if c < 0.48:
            return self.wild()
        if c < 0.56:
            return ",".join(self.pick([self.chan(), self.nick()]) for _ in range(r.randint(2, 400)))
        if c < 0.62:
            return "x" * r.randint(100, 600)
        if c < 0.68:
            return ":" + self.junk(r.randint(0, 500))
        if c < 0.72:
            return ":"
        if c < 0.76:
            return ""
        return self.junk()

    def args(self, cmd):
        r = self.r
        c = r.random()
        if c < 0.1:
            return ""
        if c < 0.15:
            return " "
        if c < 0.25:
            return " " + " ".join(self.arg() for _ in range(r.randint(15, 40)))
        if cmd == "MODE":
            target = self.pick([self.chan(), self.nick()])
            return " " + target + " " + self.modes()
        if cmd == "SET":
            name = self.pick(VARS)
            if name in VARS_KEEP:
                name = "NOSUCHVAR"
            return " " + name + " " + self.pick([self.pick(NUMBERS), self.junk(), "on", "off",
                                                 "x" * 400, "../../etc/passwd", "/", ""])
        if cmd in ("REHASH", "QUEUE", "DNS", "CLOSE"):
            return " " + self.pick(["counter", "motd", "flush", "FLUSH", "*@*", "*", "@",
                                    "!", "x@y", "*!*@*", "nobody@nowhere", self.junk(),
                                    "x" * 500, self.wild()])
        if cmd in ("PING", "PONG"):
            return self.pick(["", " :", " ::", " " + SERVER_NAME, " " + self.junk(),
                              " a b c d e f", " :" + "x" * 500, " " + self.nick() + " " + self.nick(),
                              " " + SERVER_NAME + " nosuch.server", " *", " \x00"])
        if cmd in ("JOIN", "PART"):
            chans = ",".join(self.chan() for _ in range(r.randint(1, 300 if r.random() < 0.2 else 3)))
            keys = ",".join(self.pick(NUMBERS + ["key", "k" * 100, ""]) for _ in range(r.randint(0, 5)))
            return " " + chans + (" " + keys if keys else "") + (" :" + self.junk() if r.random() < 0.3 else "")
        if cmd in ("PRIVMSG", "NOTICE"):
            targets = ",".join(self.pick([self.chan(), self.nick(), "$*", "#*", "$" + SERVER_NAME])
                               for _ in range(r.randint(1, 300 if r.random() < 0.2 else 4)))
            return " " + targets + " :" + self.junk(r.randint(0, 500))
        if cmd == "KICK":
            return " " + ",".join(self.chan() for _ in range(r.randint(1, 50))) + " " + \
                ",".join(self.nick() for _ in range(r.randint(1, 50))) + " :" + self.junk(r.randint(0, 500))
        if cmd == "TOPIC":
            return " " + self.chan() + self.pick(["", " :", " :" + self.junk(r.randint(0, 500))])
        if cmd == "INVITE":
            return " " + self.nick() + " " + self.chan()
        if cmd in ("WHO", "WHOIS", "WHOWAS", "LIST", "NAMES"):
            return " " + " ".join(self.pick([self.wild(), self.pick(NUMBERS), "o", SERVER_NAME])
                                  for _ in range(r.randint(1, 4)))
        if cmd == "NICK":
            return " " + self.nick()
        if cmd == "USER":
            return " " + " ".join(self.pick([self.junk(), self.nick(), "x" * 300, ":" + self.junk(60)])
                                  for _ in range(r.randint(0, 6)))
        if cmd == "OPER":
            return " " + self.pick(["boss", "", "x" * 300, self.junk()]) + " " + \
                self.pick([OPER_PASS, "", "wrong", "x" * 400])
        if cmd in DANGEROUS:
            return " " + self.pick(["", "*", "irc.*", "nosuch.server", self.junk(), "x" * 300])
        return " " + " ".join(self.arg() for _ in range(r.randint(1, 4)))

    def command_word(self):
        r = self.r
        c = r.random()
        if c < 0.85:
            w = self.pick(COMMANDS)
            # Leaving is cheap to test and costs a registration: rarer.
            if w in ("QUIT", "CLOSE") and r.random() < 0.8:
                w = self.pick(["MODE", "JOIN", "WHO", "PRIVMSG"])
            if r.random() < 0.1:
                w = w.lower()
            return w
        return self.pick(["001", "999", "000", "1234", "01", "00", "4", "@", "[", "PRIVMSG\x00",
                          "A" * 300, "\u00e9", "\xff", "*", "", ":", "ZZ", "P\x01ING", "NICKX"])

    def prefix(self):
        r = self.r
        if r.random() > 0.15:
            return ""
        return self.pick([":nick!user@host ", ":", ": ", ":  ", ":" + SERVER_NAME + " ",
                          ":" + self.nick() + " ", ":x" * 200 + " ", ":a!b@c:d "])

    def line(self):
        """One hostile line as bytes, without its terminator."""
        r = self.r
        c = r.random()
        if c < 0.04:
            n = self.pick([508, 509, 510, 511, 512, 513, 600, 1022, 1023, 1024, 3000])
            cmd = self.pick(["PRIVMSG #fz :", "NOTICE #fz :", "TOPIC #fz :", "PING :",
                             "AWAY :", "QUIT :", "WHO ", "JOIN #", "NICK "])
            return (cmd + "x" * max(0, n - len(cmd))).encode()
        cmd = self.command_word()
        text = self.prefix() + cmd + self.args(cmd.upper())
        data = text.encode("utf-8", "surrogateescape")
        if r.random() < 0.08:
            pos = r.randrange(len(data) + 1)
            data = data[:pos] + self.pick([b"\x00", b"\r", b"\n", b"\r\r", b"\n\r", b"\xff",
                                           b"\xc3", b"\x00\x00\r"]) + data[pos:]
        return data

    def terminator(self):
        return self.pick([b"\r\n"] * 6 + [b"\n", b"\r", b"\r\r\n", b"\n\n", b"\r\n\r\n"])


class Conn:
    def __init__(self, port, name):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setblocking(False)
        self.buf = b""
        self.closed = False
        self.lines = 0
        self.inbox = []  # recent reply lines, for waits

    def send(self, data):
        if self.closed:
            return
        view = memoryview(data)
        deadline = time.time() + 5
        while view and time.time() < deadline:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except BlockingIOError:
                select.select([], [self.sock], [], 0.05)
            except OSError:
                self.closed = True
                return

    def close(self):
        if not self.closed:
            try:
                self.sock.close()
            except OSError:
                pass
        self.closed = True


class Fuzzer:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.findings = []
        self.conns = []
        self.dir = tempfile.mkdtemp(prefix="kelvox-fuzz-")
        self.sent = open(os.path.join(self.dir, "sent.log"), "wb")
        self.nicks = []
        self.chans = ["#fz", "&fz", "#" + "L" * 190]
        self.slowest = (0.0, b"")
        self.replies = {}

    # ---- server ----
    def start(self):
        build = self.args.build
        h = subprocess.run([os.path.join(build, "kelvoxd"), "--mkpasswd"], input=OPER_PASS + "\n",
                           capture_output=True, text=True).stdout.strip()
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = f"""GLOBAL {{ name "{SERVER_NAME}"; info "fuzz server"; }};
LISTEN {{ address 127.0.0.1 {{ port {self.port}; }}; }};
CLASS users {{ pingfreq 120; maxclients 1000; maxsendq 2000000; floodnum {self.args.floodnum}; }};
CLASS opers {{ pingfreq 120; maxclients 100; maxsendq 4000000; floodnum 0; }};
ALLOW {{ hostname "*"; class users; }};
OPERS {{ name boss {{ passwd "{h}"; from {{ hostname 127.0.0.0/8; }}; class opers;
  flag {{ canrehash; candie; can_restart; canset; }};
  userflag {{ owallops; lwallops; snotices; }}; }}; }};
SET {{ IPADDR_CLIENT_RATE_NUM 0; IPADDR_ACCEPT_RATE_NUM 0; MOTD_FILE "ircd.motd"; }};
"""
        with open(os.path.join(self.dir, "ircd.conf"), "w") as f:
            f.write(conf)
        with open(os.path.join(self.dir, "ircd.motd"), "w") as f:
            f.write("fuzz motd\n" + "m" * 600 + "\n")
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        self.err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen([os.path.abspath(os.path.join(build, "kelvoxd")), "-f", "ircd.conf"],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("server did not start")

    def stderr_text(self):
        with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def finding(self, what):
        if what not in self.findings:
            self.findings.append(what)
            print("FINDING:", what, flush=True)

    # ---- connections ----
    def connect(self, name, register=True, oper=False):
        c = None
        for _ in range(50):
            try:
                c = Conn(self.port, name)
                break
            except OSError:
                # Not listening (yet): give it a moment, then count it as a finding.
                time.sleep(0.1)
        if c is None:
            self.finding(f"{name}: cannot connect")
            raise SystemExit(1)
        self.conns.append(c)
        if register:
            self.seq = getattr(self, "seq", 0) + 1
            nick = (name[0] + str(self.seq)) if name != "probe" else name
            c.send(f"NICK {nick}\r\nUSER {name[:8]} 0 * :fuzz client {name}\r\n".encode())
            if not self.wait_for(c, b" 001 ", 5):
                self.finding(f"{name}: no welcome")
            if oper:
                c.send(f"OPER boss {OPER_PASS}\r\n".encode())
                if not self.wait_for(c, b" 381 ", 5):
                    self.finding(f"{name}: OPER failed")
            c.send(b"JOIN #fz,&fz,#" + b"L" * 190 + b"\r\n")
        return c

    def check_line(self, c, line, last):
        if len(line) + 2 > 512:
            self.finding(f"reply over 512 bytes ({len(line) + 2}) to {c.name}: {line[:120]!r}...")
        if b"\r" in line or b"\x00" in line:
            self.finding(f"reply with CR or NUL inside to {c.name}: {line[:200]!r}")
        if not line:
            self.finding(f"empty reply line to {c.name} after {last!r}")
            return
        # The connection-level lines, and the lookup notices before
        # registration, go out without a prefix by design.
        if line.startswith((b"PING :", b"ERROR :", b"NOTICE * :*** ")):
            return
        if not line.startswith(b":"):
            self.finding(f"reply without prefix to {c.name}: {line[:200]!r} (after sending {last[:150]!r})")
            return
        parts = line.split(b" ")
        if len(parts) < 2 or not parts[1] or len(parts[0]) < 2:
            self.finding(f"reply with empty prefix or no command to {c.name}: {line[:200]!r}")

    def pump(self, timeout=0.0, last=b""):
        live = [c for c in self.conns if not c.closed]
        if not live:
            return
        r, _, _ = select.select([c.sock for c in live], [], [], timeout)
        for c in live:
            if c.sock not in r:
                continue
            try:
                data = c.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                c.close()
                continue
            c.buf += data
            while b"\n" in c.buf:
                line, c.buf = c.buf.split(b"\n", 1)
                if not line.endswith(b"\r"):
                    self.finding(f"reply line ending in bare LF to {c.name}: {line[:200]!r}")
                else:
                    line = line[:-1]
                c.lines += 1
                self.check_line(c, line, last)
                c.inbox.append(line)
                parts = line.split(b" ", 2)
                if len(parts) > 1:
                    self.replies[parts[1]] = self.replies.get(parts[1], 0) + 1
                if len(c.inbox) > 2000:
                    del c.inbox[:1000]
            if len(c.buf) > 512:
                self.finding(f"unterminated reply over 512 bytes to {c.name}: {c.buf[:100]!r}")
                c.buf = b""

    def wait_for(self, c, text, seconds, last=b""):
        """Wait for a reply line to c holding text."""
        c.inbox.clear()
        deadline = time.time() + seconds
        while time.time() < deadline and not c.closed:
            self.pump(0.05, last)
            if any(text in line for line in c.inbox):
                return True
        return False

    def probe_ok(self, last):
        token = f"probe{self.rng.randrange(1 << 30)}".encode()
        t0 = time.time()
        self.probe.send(b"PING :" + token + b"\r\n")
        if self.wait_for(self.probe, token, self.args.hang, last):
            dt = time.time() - t0
            if dt > self.slowest[0]:
                self.slowest = (dt, last)
            if dt > self.args.slow:
                self.finding(f"slow reply: {dt:.2f}s after {last[:200]!r}")
            return True
        if self.probe.closed:
            self.finding(f"probe connection closed (after {last[:200]!r})")
        else:
            self.finding(f"server stopped answering within {self.args.hang}s after {last[:300]!r}")
        return False

    def alive(self, last):
        if self.proc.poll() is not None:
            self.finding(f"server exited with {self.proc.returncode} after {last[:300]!r}")
            return False
        err = self.stderr_text()
        for marker in ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "SUMMARY:"):
            if marker in err:
                self.finding(f"sanitizer report after {last[:300]!r}:\n{err[-4000:]}")
                return False
        return True

    # ---- the run ----
    def run(self):
        self.start()
        gen = Gen(self.rng, self.nicks, self.chans)
        # An operator, so that the probe's own pings are never held by the
        # flood limit of the users' class.
        self.probe = self.connect("probe", oper=True)
        # State only the probe touches: a keyed, topic-locked channel of its own.
        self.probe.send(b"JOIN #probestate\r\nMODE #probestate +tnk sekrit\r\n"
                        b"TOPIC #probestate :probe topic\r\n")
        pool = []
        for i in range(self.args.clients):
            kind = i % 3
            name = ["unreg", "user", "oper"][kind] + str(i)
            pool.append(self.connect(name, register=kind != 0, oper=kind == 2))
            if kind:
                self.nicks.append(name[0] + str(self.seq))
        rounds = 0
        lines_sent = 0
        t_end = time.time() + self.args.seconds
        while rounds < self.args.rounds and time.time() < t_end:
            rounds += 1
            last = b""
            for _ in range(self.args.per_round):
                r = self.rng.random()
                if r < 0.03:
                    # Connection churn: connect and vanish at some point of registration.
                    c = Conn(self.port, "churn")
                    c.send(self.rng.choice([b"", b"NICK churn\r\n", b"NICK ch\r\nUSER a b c",
                                            b"USER a 0 * :x\r\n", b"NICK ", b"\x00\xff\r\n",
                                            b"NICK churn\r\nUSER a 0 * :x\r\nQUIT :" + b"q" * 600 + b"\r\n"]))
                    if self.rng.random() < 0.5:
                        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    c.close()
                    continue
                idx = self.rng.randrange(len(pool))
                c = pool[idx]
                if c.closed:
                    name = c.name
                    kind = ["unreg", "user", "oper"].index(name.rstrip("0123456789"))
                    pool[idx] = c = self.connect(name, register=kind != 0, oper=kind == 2)
                line = gen.line()
                # DIE/RESTART never with this server's name.
                words = line.split(b" ")
                # The command word comes after a prefix, if there is one.
                word = next((w for w in words[1:] if w), b"") if line.startswith(b":") else words[0]
                word = word.upper()
                if word in (b"DIE", b"RESTART") and SERVER_NAME.encode() in line.lower():
                    continue
                if word == b"SET" and any(v.encode() in line.upper() for v in VARS_KEEP):
                    continue
                data = line + gen.terminator()
                self.sent.write(c.name.encode() + b" " + repr(data).encode() + b"\n")
                # Sometimes in pieces.
                if self.rng.random() < 0.1 and len(data) > 2:
                    cut = self.rng.randrange(1, len(data))
                    c.send(data[:cut])
                    self.pump(0.0)
                    c.send(data[cut:])
                else:
                    c.send(data)
                last = data
                lines_sent += 1
                self.pump(0.0, last)
            self.sent.flush()
            if self.args.reload_every and rounds % self.args.reload_every == 0:
                # A library reload in the middle of it all: the state must carry over.
                os.kill(self.proc.pid, signal.SIGUSR1)
                last = b"<library reload> after " + last
            if not self.alive(last) or not self.probe_ok(last):
                break
        # Lost state: the probe's channel and topic must still be there.
        self.probe.send(b"TOPIC #probestate\r\n")
        ok = self.wait_for(self.probe, b"probe topic", 5)
        if not ok and self.alive(b"final"):
            self.finding("probe's channel topic lost")
        self.pump(0.2)
        print(f"rounds {rounds}, lines {lines_sent}, slowest probe {self.slowest[0]:.3f}s "
              f"after {self.slowest[1][:120]!r}")
        print(f"server directory: {self.dir}")
        if self.args.verbose:
            print(sorted(self.replies.items(), key=lambda kv: -kv[1]))
        for c in self.conns:
            c.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return 1 if self.findings else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-asan")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--per-round", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--clients", type=int, default=9)
    ap.add_argument("--hang", type=float, default=10.0, help="seconds before the probe calls it a hang")
    ap.add_argument("--slow", type=float, default=1.0, help="probe round trip reported as slow")
    ap.add_argument("--floodnum", type=int, default=0,
                    help="flood allowance of the clients' classes (0: none, so every line is read at once)")
    ap.add_argument("--reload-every", type=int, default=0,
                    help="send the server SIGUSR1 (library reload) every this many rounds")
    ap.add_argument("--verbose", action="store_true", help="print the reply counts")
    ap.add_argument("--keep", action="store_true", help="keep the server directory")
    args = ap.parse_args()
    f = Fuzzer(args)
    rc = f.run()
    if rc == 0 and not args.keep:
        shutil.rmtree(f.dir, ignore_errors=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()
