#!/usr/bin/env python3
"""The soak benchmark's traffic: the destination service, the load generator,
malloc's counts, the samples and the summary (run.py drives them).

  soak.py dest PORT --seed S --deadline SECS --log FILE --stats FILE
      TCP service: each connection starts with a header (id, N, M); the service
      reads N bytes and checks them against the client's stream of that id while
      it sends its own M bytes, both at once; one JSON line per connection.
  soak.py load PORT --seed S --streams K --duration SECS --min B --max B
          --deadline SECS --log FILE
      keeps K connections through the tunnel open until SECS have passed, then
      lets the last ones finish; one JSON line per connection.
  soak.py summary ...   (see run.py)

Both directions of connection `id` carry a deterministic stream: 64 KiB blocks
of random.Random("<seed>:<id>:<up|down>:<block>").randbytes. Every arriving
chunk is compared with the expected bytes at its offset, and the SHA-256 of
everything received is compared with that of the expected prefix at the end.
"""
import argparse
import asyncio
import hashlib
import json
import os
import random
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from qelbench import procstat  # noqa: E402

BLOCK = 65536
MAGIC = b"QSK1"
HEADER = struct.Struct("!4sQII")  # magic, connection id, N (client -> service), M (service -> client)


class Stream:
    """The deterministic byte stream of one direction of one connection."""

    def __init__(self, seed, cid, direction):
        self.prefix = "%s:%d:%s:" % (seed, cid, direction)
        self.index, self.block = -1, b""

    def at(self, offset, size):
        out = bytearray()
        while size > 0:
            k, o = divmod(offset, BLOCK)
            if k != self.index:
                self.index, self.block = k, random.Random(self.prefix + str(k)).randbytes(BLOCK)
            take = min(size, BLOCK - o)
            out += self.block[o:o + take]
            offset, size = offset + take, size - take
        return bytes(out)


class Checker:
    """Compares arriving bytes with the expected stream; SHA-256 of both."""

    def __init__(self, stream, total):
        self.stream, self.total = stream, total
        self.got = 0
        self.mismatch_at = None
        self.h_got, self.h_want = hashlib.sha256(), hashlib.sha256()

    def feed(self, data):
        want = self.stream.at(self.got, min(len(data), self.total - self.got))
        if len(data) > len(want) or data != want:
            if self.mismatch_at is None:
                i = 0
                while i < len(want) and data[i] == want[i]:
                    i += 1
                self.mismatch_at = self.got + i
        self.h_got.update(data)
        self.h_want.update(want)
        self.got += len(data)

    def digests_equal(self):
        return self.h_got.digest() == self.h_want.digest()


async def send_stream(writer, stream, total):
    sent = 0
    while sent < total:
        chunk = stream.at(sent, min(16384, total - sent))
        writer.write(chunk)
        await writer.drain()
        sent += len(chunk)
    return sent


async def read_into(reader, checker):
    while checker.got < checker.total:
        data = await reader.read(65536)
        if not data:
            return "eof"
        checker.feed(data)
        if checker.mismatch_at is not None:
            return "mismatch"
    return "full"


# ---- the destination service ------------------------------------------------------


def dest(args):
    state = {"open": 0, "accepted": 0}
    logf = open(args.log, "a", buffering=1)

    async def handle(reader, writer):
        state["open"] += 1
        state["accepted"] += 1
        t0 = time.time()
        rec = {"cid": None, "status": "cut", "got": 0, "sent": 0}
        try:
            head = await asyncio.wait_for(reader.readexactly(HEADER.size), args.deadline)
            magic, cid, n, m = HEADER.unpack(head)
            if magic != MAGIC:
                rec["status"] = "bad-header"
                return
            rec.update(cid=cid, n=n, m=m)
            checker = Checker(Stream(args.seed, cid, "up"), n)
            sender = asyncio.ensure_future(send_stream(writer, Stream(args.seed, cid, "down"), m))
            reading = asyncio.ensure_future(read_into(reader, checker))
            done, pending = await asyncio.wait({sender, reading}, timeout=args.deadline + 30,
                                               return_when=asyncio.FIRST_EXCEPTION)
            for t in pending:
                t.cancel()
            rec["got"] = checker.got
            rec["sent"] = sender.result() if sender in done and not sender.exception() else None
            result = reading.result() if reading in done and not reading.exception() else None
            if checker.mismatch_at is not None or (result == "full" and not checker.digests_equal()):
                rec["status"] = "mismatch"
                rec["mismatch_at"] = checker.mismatch_at
            elif pending and not (reading in done or sender in done):
                rec["status"] = "hung"
            elif result == "full" and rec["sent"] == m:
                rec["status"] = "full"
            else:
                rec["status"] = "cut"
            if reading.done() and not reading.cancelled() and reading.exception():
                rec["error"] = repr(reading.exception())
            if sender.done() and not sender.cancelled() and sender.exception():
                rec["error_send"] = repr(sender.exception())
        except (asyncio.IncompleteReadError, ConnectionError, OSError, asyncio.TimeoutError) as e:
            rec["error"] = repr(e)
        finally:
            rec["t0"], rec["t1"] = t0, time.time()
            state["open"] -= 1
            logf.write(json.dumps(rec) + "\n")
            writer.close()

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", args.port, backlog=1024)
        while True:
            with open(args.stats + ".tmp", "w") as f:
                json.dump(state, f)
            os.replace(args.stats + ".tmp", args.stats)
            await asyncio.sleep(1)

    asyncio.run(main())


# ---- the load ---------------------------------------------------------------------------


def load(args):
    logf = open(args.log, "a", buffering=1)
    counts = {"full": 0, "cut": 0, "mismatch": 0, "hung": 0, "bytes": 0}

    async def one(cid):
        rnd = random.Random("%s:%d:size" % (args.seed, cid))
        n, m = rnd.randint(args.min, args.max), rnd.randint(args.min, args.max)
        rec = {"cid": cid, "n": n, "m": m, "t0": time.time(), "sent": 0, "got": 0}
        checker = Checker(Stream(args.seed, cid, "down"), m)
        writer = None
        state = {"sent": 0}

        async def run():
            nonlocal writer
            reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
            writer.write(HEADER.pack(MAGIC, cid, n, m))

            async def send():
                stream, sent = Stream(args.seed, cid, "up"), 0
                while sent < n:
                    chunk = stream.at(sent, min(16384, n - sent))
                    writer.write(chunk)
                    await writer.drain()
                    sent += len(chunk)
                    state["sent"] = sent

            sender = asyncio.ensure_future(send())
            try:
                result = await read_into(reader, checker)
                if result == "full":
                    await sender
                return result
            finally:
                sender.cancel()
                if sender.done() and not sender.cancelled():
                    sender.exception()  # retrieved: a reset shows up on the reading side

        try:
            result = await asyncio.wait_for(run(), args.deadline)
            if checker.mismatch_at is not None or (result == "full" and not checker.digests_equal()):
                rec["status"], rec["mismatch_at"] = "mismatch", checker.mismatch_at
            else:
                rec["status"] = "full" if result == "full" else "cut"
                if result != "full":
                    rec["error"] = result
        except asyncio.TimeoutError:
            rec["status"] = "hung"
        except (ConnectionError, OSError, asyncio.IncompleteReadError) as e:
            rec["status"], rec["error"] = "cut", repr(e)
        if rec["status"] == "cut" and checker.mismatch_at is not None:
            rec["status"], rec["mismatch_at"] = "mismatch", checker.mismatch_at
        if writer is not None:
            writer.close()
        rec.update(t1=time.time(), sent=state["sent"], got=checker.got)
        counts[rec["status"]] += 1
        counts["bytes"] += state["sent"] + checker.got
        logf.write(json.dumps(rec) + "\n")

    async def main():
        t_end = time.monotonic() + args.duration
        running, cid = set(), args.first_cid - 1
        next_report = time.monotonic() + 10
        while time.monotonic() < t_end:
            while len(running) < args.streams:
                cid += 1
                running.add(asyncio.ensure_future(one(cid)))
            done, running = await asyncio.wait(running, timeout=1, return_when=asyncio.FIRST_COMPLETED)
            if time.monotonic() >= next_report:
                next_report += 10
                print("[%s] load: %d open, %s, %.1f MB" % (time.strftime("%H:%M:%S", time.gmtime()), len(running),
                      " ".join("%s %d" % (k, v) for k, v in counts.items() if k != "bytes"), counts["bytes"] / 1e6),
                      file=sys.stderr, flush=True)
        if running:
            await asyncio.wait(running)  # each bounded by its deadline

    asyncio.run(main())


# ---- the summary ---------------------------------------------------------------------------


# The fields of glibc's struct mallinfo2, in order (all size_t).
MALLINFO2 = ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")


def memstat(pid, trim):
    """VmRSS and glibc malloc's own counts of a running process, through gdb in batch mode:
    mallinfo2() (all arenas), then, if trim, malloc_trim(0), mallinfo2() again and VmRSS
    again. glibc's libc.so carries no debug types here, so the calls are cast: mallinfo2
    returns its 80-byte struct through a hidden pointer (the first argument register on
    x86-64), given a page mapped in the process for it, not one from malloc."""
    out = {"rss_kb": procstat(pid)["rss_kb"]}
    fmt = " ".join(["%lu"] * len(MALLINFO2))
    vals = ", ".join("((unsigned long *) $qb)[%d]" % i for i in range(len(MALLINFO2)))
    cmds = ["set $qb = ((void *(*)(void *, unsigned long, int, int, int, long)) mmap)(0, 4096, 3, 0x22, -1, 0)",
            "call ((void (*)(void *)) mallinfo2)($qb)",
            'printf "QEL-MI before %s\\n", %s' % (fmt, vals)]
    if trim:
        cmds += ['printf "QEL-TRIM %d\\n", ((int (*)(unsigned long)) malloc_trim)(0)',
                 "call ((void (*)(void *)) mallinfo2)($qb)",
                 'printf "QEL-MI after %s\\n", %s' % (fmt, vals)]
    cmds.append("call ((int (*)(void *, unsigned long)) munmap)($qb, 4096)")
    argv = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-iex", "set auto-load off",
            "-p", str(pid)]
    for c in cmds:
        argv += ["-ex", c]
    t0 = time.time()
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        text = r.stdout
    except (OSError, subprocess.TimeoutExpired) as e:
        out["error"] = repr(e)
        return out
    out["gdb_s"] = round(time.time() - t0, 1)
    for line in text.splitlines():
        f = line.split()
        if line.startswith("QEL-MI ") and len(f) == 2 + len(MALLINFO2):
            out["mi_" + f[1]] = dict(zip(MALLINFO2, (int(x) for x in f[2:])))
        elif line.startswith("QEL-TRIM "):
            out["trim_ret"] = int(f[1])
    if "mi_before" not in out or (trim and "mi_after" not in out):
        out["error"] = "gdb: " + " | ".join((r.stdout + r.stderr).strip().splitlines()[-3:])
    if trim:
        out["rss_trimmed_kb"] = procstat(pid)["rss_kb"]
    return out


def sample(state_path, t0, roles):
    """Appends a sample (fds and RSS per role) to the state file and keeps, per UDP
    socket of each role, the largest count of datagrams dropped for a full buffer."""
    state = json.load(open(state_path)) if os.path.exists(state_path) else {"samples": [], "drops": {}}
    inodes = {}
    entry = {"t": round(time.time() - t0)}
    for role, pid in (r.split("=") for r in roles):
        try:
            entry[role] = procstat(pid)
            for fd in os.listdir("/proc/%s/fd" % pid):
                try:
                    link = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if link.startswith("socket:["):
                    inodes[link[8:-1]] = role
        except OSError:
            pass
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[9] in inodes:
                    key = "%s/%s" % (inodes[cols[9]], cols[9])
                    state["drops"][key] = max(state["drops"].get(key, 0), int(cols[-1]))
    state["samples"].append(entry)
    with open(state_path + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(state_path + ".tmp", state_path)


def read_lines(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    return out


def summary(args):
    conns = read_lines(args.load_log)
    dests = {d["cid"]: d for d in read_lines(args.dest_log) if d.get("cid") is not None}
    dest_all = read_lines(args.dest_log)
    kills = [float(x.split()[1]) for x in open(args.events) if x.startswith("kill ")]
    ups = [float(x.split()[1]) for x in open(args.events) if x.startswith("reconnected ")]
    res = json.load(open(args.resources))

    def near_restart(c, d):
        # In flight at a kill (at either end: the client may have written its last bytes
        # and closed while they were still on their way), or started before the client's
        # session was back (plus a margin).
        t1 = max(c["t1"], d["t1"] if d else 0)
        for i, k in enumerate(kills):
            back = ups[i] if i < len(ups) else k + args.deadline
            if c["t0"] <= back + args.margin and t1 >= k:
                return True
        return False

    tally = {"completed": 0, "cut by restart": 0, "cut, no restart near": 0, "failed (wrong bytes)": 0,
             "hung (past the deadline)": 0}
    moved = 0
    bad = []
    for c in conns:
        d = dests.get(c["cid"])
        moved += c["sent"] + c["got"]
        statuses = {c["status"], d["status"] if d else "none"}
        if "mismatch" in statuses or "bad-header" in statuses:
            tally["failed (wrong bytes)"] += 1
            bad.append({"client": c, "dest": d})
        elif "hung" in statuses:
            tally["hung (past the deadline)"] += 1
            bad.append({"client": c, "dest": d})
        elif c["status"] == "full" and d and d["status"] == "full":
            tally["completed"] += 1
        elif near_restart(c, d):
            tally["cut by restart"] += 1
        else:
            tally["cut, no restart near"] += 1
            bad.append({"client": c, "dest": d})
    dest_bad = [d for d in dest_all if d["status"] in ("mismatch", "bad-header", "hung")]
    full_bytes = sum(c["n"] + c["m"] for c in conns if c["status"] == "full")

    lines = []
    p = lines.append
    p("connections            : %d started" % len(conns))
    for k, v in tally.items():
        p("  %-22s: %d" % (k, v))
    p("  at the destination   : %d accepted, statuses %s, %d still open at the end" % (
        len(dest_all), ", ".join("%s %d" % (s, sum(1 for d in dest_all if d["status"] == s))
                                 for s in sorted({d["status"] for d in dest_all})), res["dest_open"]))
    p("bytes moved            : %.1f MB (both directions, counted at the receivers and senders of the load; "
      "%.1f MB in completed connections)" % (moved / 1e6, full_bytes / 1e6))
    if conns:
        span = max(c["t1"] for c in conns) - min(c["t0"] for c in conns)
        durs = sorted(c["t1"] - c["t0"] for c in conns if c["status"] == "full")
        p("load                   : %.0f s, %.2f MB/s; completed connection time p50 %.1f s, p99 %.1f s, max %.1f s "
          "(deadline %d s)" % (span, moved / 1e6 / span, durs[len(durs) // 2] if durs else float("nan"),
                              durs[int(len(durs) * 0.99)] if durs else float("nan"),
                              durs[-1] if durs else float("nan"), args.deadline))
        cutd = sorted(c["t1"] - c["t0"] for c in conns if c["status"] == "cut")
        if cutd:
            p("cut connections        : ended after p50 %.1f s, max %.1f s" % (cutd[len(cutd) // 2], cutd[-1]))
    p("restarts               : %d (SIGKILL at %s s; the client's session back after %s s)" % (
        len(kills), ", ".join("%.0f" % (k - res["t_load"]) for k in kills),
        ", ".join("%.1f" % (u - k) for k, u in zip(kills, ups))))
    ok = all(tally[k] == 0 for k in ("failed (wrong bytes)", "hung (past the deadline)")) and not dest_bad
    ok = ok and res["dest_open"] == 0

    # Resources: each process's level at its start against its level at the end.
    fd_tol, rss_pct, rss_mb = args.fd_tolerance, args.rss_percent, args.rss_mb
    res_ok = True

    def level(name, start, end, note):
        nonlocal res_ok
        fd_ok = abs(end["fds"] - start["fds"]) <= fd_tol
        rss_limit = max(start["rss_kb"] * (1 + rss_pct / 100), start["rss_kb"] + rss_mb * 1024)
        rss_ok = end["rss_kb"] <= rss_limit
        res_ok = res_ok and fd_ok and rss_ok
        p("%-23s: fds %d -> %d (%s), RSS %.1f -> %.1f MB (%s)%s" % (
            name, start["fds"], end["fds"], "ok" if fd_ok else "NOT BACK", start["rss_kb"] / 1024,
            end["rss_kb"] / 1024, "ok" if rss_ok else "NOT BACK", note))

    p("resources (tolerance: fds within +-%d, RSS at most +%g%% or +%g MB over the start, whichever is larger):"
      % (fd_tol, rss_pct, rss_mb))
    level("  client", res["client_start"], res["client_end"],
          "   (start: %d s after the warm-up, before the load; end: %d s after the load)" % (res["settle"], res["settle"]))
    # The server's instances start under load (the client's streams come back with its
    # session), so the level they return to is that of an instance with the client's
    # one session and no streams: the first instance after warm-up.
    level("  server", res["server_first"], res["server_end"],
          "   (start: the first instance after warm-up; end: the last instance, %d s after the load)" % res["settle"])
    p("  %-21s: fds %d, RSS %.1f MB (the last instance just after it began listening, no session yet)"
      % ("server, last at exec", res["server_last_exec"]["fds"], res["server_last_exec"]["rss_kb"] / 1024))
    p("  %-21s: client peak %.1f MB, server peak %.1f MB (VmHWM)" % (
        "peaks", res["client_end"]["hwm_kb"] / 1024, res["server_end"]["hwm_kb"] / 1024))
    mem = res.get("mem") or {}
    if any(mem.values()):
        mb = 1 / (1024 * 1024)
        kills_s = [k - res["t_load"] for k in kills]
        p("malloc (glibc's mallinfo2 through gdb, all arenas; in use: uordblks + hblkhd, free held: fordblks;")
        p("        then malloc_trim(0) at the end; not part of the verdict):")
        for name, start, end, note in (
                ("client", mem.get("client_start"), mem.get("client_end"), "(the same process throughout)"),
                ("server", mem.get("server_first"), mem.get("server_end"),
                 "(start: the first instance; end: the last one%s)" % (
                     ", started %.0f s before the end of the load, %.0f s before these counts" % (
                         res["t_load_end"] - res["t_load"] - kills_s[-1],
                         res["t_load_end"] + res["settle"] - res["t_load"] - kills_s[-1]) if kills_s else ""))):
            if not start or not end or "error" in start or "error" in end:
                p("  %-21s: not taken (%s)" % (name, (start or {}).get("error") or (end or {}).get("error") or "-"))
                continue
            s0, s1, s2 = start["mi_before"], end["mi_before"], end["mi_after"]
            used = [(x["uordblks"] + x["hblkhd"]) * mb for x in (s0, s1)]
            p("  %-21s: RSS %.1f -> %.1f MB, in use %.1f -> %.1f MB (%+.1f), free held %.1f -> %.1f MB, "
              "from the system %.1f -> %.1f MB %s" % (
                  name, start["rss_kb"] / 1024, end["rss_kb"] / 1024, used[0], used[1], used[1] - used[0],
                  s0["fordblks"] * mb, s1["fordblks"] * mb, (s0["arena"] + s0["hblkhd"]) * mb,
                  (s1["arena"] + s1["hblkhd"]) * mb, note))
            p("  %-21s  after malloc_trim(0) (returned %d): RSS %.1f MB (%+.1f), in use %.1f MB, free held %.1f MB, "
              "from the system %.1f MB" % (
                  "", end["trim_ret"], end["rss_trimmed_kb"] / 1024, (end["rss_trimmed_kb"] - end["rss_kb"]) / 1024,
                  (s2["uordblks"] + s2["hblkhd"]) * mb, s2["fordblks"] * mb, (s2["arena"] + s2["hblkhd"]) * mb))

    rl = res["reload"]
    reload_ok = True
    for side in ("client", "server"):
        r = rl[side]
        side_ok = r["errors"] == 0 and r["ok"] >= r["rewrites"]
        reload_ok = reload_ok and side_ok
        p("config reloads, %-7s: %d rewrites, %d 'config was successfully reloaded', %d 'error reloading config' (%s)"
          % (side, r["rewrites"], r["ok"], r["errors"], "ok" if side_ok else "FAIL"))
    relay = res.get("relay", {})
    if relay:
        p("lossy relay            : " + "; ".join(
            "%s %d datagrams, %.2f%% dropped, %.2f%% duplicated, %.2f%% held back" % (
                d, relay[d]["arrived"], 100 * relay[d]["dropped"] / max(1, relay[d]["arrived"]),
                100 * relay[d]["duplicated"] / max(1, relay[d]["arrived"]),
                100 * relay[d]["held"] / max(1, relay[d]["arrived"])) for d in ("up", "down")))
        p("                         plus %d datagrams dropped for a full socket receive buffer during the load "
          "(the machine's UDP RcvbufErrors)" % res["udp_rcvbuf_errors"])
    smp = json.load(open(args.samples)) if os.path.exists(args.samples) else None
    if smp:
        by_role = {}
        for k, v in smp["drops"].items():
            by_role[k.split("/")[0]] = by_role.get(k.split("/")[0], 0) + v
        p("                         of these, by receiving socket: %s" % (
            ", ".join("%s %d" % kv for kv in sorted(by_role.items())) or "none"))
        p("over time (s: client fds/RSS MB, server fds/RSS MB), every %d s:" % args.sample_every)
        row = []
        for e in smp["samples"]:
            if "client" in e and "server" in e:
                row.append("%d: %d/%.0f %d/%.0f" % (e["t"], e["client"]["fds"], e["client"]["rss_kb"] / 1024,
                                                   e["server"]["fds"], e["server"]["rss_kb"] / 1024))
        for i in range(0, len(row), 6):
            p("  " + "   ".join(row[i:i + 6]))
    ok = ok and res_ok and reload_ok
    if bad:
        p("first problem connections:")
        for b in bad[:10]:
            p("  " + json.dumps(b))
    ok = ok and tally["cut, no restart near"] == 0
    p("verdict                : %s" % ("PASS" if ok else "FAIL"))
    print("\n".join(lines))
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    d = sub.add_parser("dest")
    d.add_argument("port", type=int)
    d.add_argument("--seed", required=True)
    d.add_argument("--deadline", type=float, required=True)
    d.add_argument("--log", required=True)
    d.add_argument("--stats", required=True)
    lo = sub.add_parser("load")
    lo.add_argument("port", type=int)
    lo.add_argument("--seed", required=True)
    lo.add_argument("--streams", type=int, required=True)
    lo.add_argument("--duration", type=float, required=True)
    lo.add_argument("--min", type=int, required=True)
    lo.add_argument("--max", type=int, required=True)
    lo.add_argument("--deadline", type=float, required=True)
    lo.add_argument("--log", required=True)
    lo.add_argument("--first-cid", type=int, default=1)
    s = sub.add_parser("summary")
    s.add_argument("--load-log", required=True)
    s.add_argument("--dest-log", required=True)
    s.add_argument("--events", required=True)
    s.add_argument("--resources", required=True)
    s.add_argument("--deadline", type=float, required=True)
    s.add_argument("--margin", type=float, default=5)
    s.add_argument("--fd-tolerance", type=int, default=2)
    s.add_argument("--samples", required=True)
    s.add_argument("--sample-every", type=int, default=10)
    s.add_argument("--rss-percent", type=float, default=10)
    s.add_argument("--rss-mb", type=float, default=5)
    sa = sub.add_parser("sample")
    sa.add_argument("state")
    sa.add_argument("t0", type=float)
    sa.add_argument("roles", nargs="+")
    ps = sub.add_parser("procstat")
    ps.add_argument("pid")
    ms = sub.add_parser("memstat")
    ms.add_argument("pid")
    ms.add_argument("--trim", action="store_true")
    args = ap.parse_args()
    if args.cmd == "dest":
        dest(args)
    elif args.cmd == "load":
        load(args)
    elif args.cmd == "sample":
        sample(args.state, args.t0, args.roles)
    elif args.cmd == "procstat":
        print(json.dumps(procstat(args.pid)))
    elif args.cmd == "memstat":
        print(json.dumps(memstat(args.pid, args.trim)))
    else:
        sys.exit(summary(args))


if __name__ == "__main__":
    main()
