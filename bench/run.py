#!/usr/bin/env python3
"""The benchmark suite: builds what it needs, runs every benchmark and prints one table.

    python3 bench/run.py [--only NAME[,NAME...]] [--runs N] [--mingw-dir DIR] [--stats-mib N]

NAME is one of download, verify, memory, buffer, startup, size, stats. Each figure is
set against a well-known tool doing the same work in the same run (curl,
openssl, the probe started directly), so the ratios hold on a busy machine.
Times are medians of --runs runs (default 7; 3 for 1 GiB, except downloads). Nothing here is a
test: the script fails only when a benchmark cannot run at all.

Builds: the native programs of bench/CMakeLists.txt in build/bench (Release);
updater.exe and the probe in build/bench-mingw (MinSizeRel, as shipped), or in
--mingw-dir (for example build/mingw) when that already holds both, without
building there. The Wine prefix used is the one of that build directory.
Needs about 3.5 GiB of free space in the temporary directory.
"""

import argparse
import base64
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from static_server import StaticServer  # noqa: E402

MIB = 1024 * 1024
ALL = ["download", "verify", "memory", "buffer", "startup", "size", "stats"]


# --- running and timing ------------------------------------------------------


def run_timed(command, **popen):
    """Runs command to its end; returns (seconds, exit status, peak RSS in KiB)."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **popen)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    return seconds, child.returncode, usage.ru_maxrss


def check_run(name, command):
    seconds, status, rss = run_timed(command)
    if status != 0:
        raise SystemExit("%s failed (exit %d): %s" % (name, status, " ".join(command)))
    return seconds, rss


def median(values):
    return statistics.median(values)


def runs_for(size, runs):
    return min(runs, 3) if size >= 1024 * MIB else runs


class Table:
    def __init__(self):
        self.rows = []

    def add(self, benchmark, case, ours, reference, ratio, goal):
        self.rows.append((benchmark, case, ours, reference, ratio, goal))

    def text(self):
        header = ("Benchmark", "Case", "Updater", "Reference", "Ratio", "Goal")
        widths = [max(len(str(row[i])) for row in self.rows + [header]) for i in range(6)]
        lines = [" | ".join(str(c).ljust(w) for c, w in zip(header, widths)),
                 "-|-".join("-" * w for w in widths)]
        lines += [" | ".join(str(c).ljust(w) for c, w in zip(row, widths)) for row in self.rows]
        return "\n".join(lines)


def size_name(size):
    return "%d GiB" % (size // (1024 * MIB)) if size >= 1024 * MIB else "%d MiB" % (size // MIB)


def met(value, ok):
    return "%s (%s)" % (value, "met" if ok else "MISSED")


# --- builds ------------------------------------------------------------------


def build_native(build_dir, only_peak_rss=False):
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", HERE, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    # stats alone needs only the memory probe.
    subprocess.run(["cmake", "--build", build_dir, "-j", "6"] +
                   (["--target", "peak_rss"] if only_peak_rss else []), check=True,
                   stdout=subprocess.DEVNULL)
    return {name: os.path.join(build_dir, name)
            for name in ("fetch_bench", "verify_bench", "stage_bench", "sink_bench", "peak_rss")}


def build_mingw(build_dir, own):
    updater = os.path.join(build_dir, "src/driver/updater.exe")
    probe = os.path.join(build_dir, "tests/support/probe/probe.exe")
    if own:
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                            "-DCMAKE_TOOLCHAIN_FILE=%s/cmake/mingw-w64-i686.cmake" % ROOT,
                            "-DCMAKE_BUILD_TYPE=MinSizeRel"], check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "-j", "6", "--target", "updater", "probe"],
                       check=True, stdout=subprocess.DEVNULL)
    for path in (updater, probe):
        if not os.path.exists(path):
            raise SystemExit("%s is missing; build it or leave out --mingw-dir" % path)
    return {"dir": build_dir, "own": own, "updater": updater, "probe": probe,
            "wine_run": os.path.join(build_dir, "wine-run")}


# --- shared material ---------------------------------------------------------


class Material:
    """Keys, packages and their signatures in one temporary directory."""

    def __init__(self, work):
        self.work = work
        self.private = os.path.join(work, "private.pem")
        self.public = os.path.join(work, "public.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", self.private], check=True,
                       capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", self.private, "-pubout", "-out", self.public],
                       check=True, capture_output=True)
        self._packages = {}
        self._signatures = {}

    def package(self, size):
        """A file of size random-looking bytes (made once)."""
        if size not in self._packages:
            path = os.path.join(self.work, "package-%d.bin" % size)
            block = os.urandom(16 * MIB)
            with open(path, "wb") as out:
                left = size
                while left > 0:
                    out.write(block[:min(left, len(block))])
                    left -= len(block)
            self._packages[size] = path
        return self._packages[size]

    def signature(self, size):
        """(raw signature file, base64 text file) over the package of size."""
        if size not in self._signatures:
            raw = self.package(size) + ".sig"
            subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.private, "-out", raw,
                            self.package(size)], check=True)
            text = raw + ".b64"
            with open(raw, "rb") as source, open(text, "w") as out:
                out.write(base64.b64encode(source.read()).decode())
            self._signatures[size] = (raw, text)
        return self._signatures[size]

    def signature_text(self, size):
        with open(self.signature(size)[1]) as text:
            return text.read()


# --- the benchmarks ----------------------------------------------------------


def transfer_seconds(command):
    """Runs a download command that prints its own transfer time; returns it."""
    # The product is a GUI program without a console: the library's own
    # progress meter (on when no progress callback is set) goes nowhere.
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
    match = re.search(r"seconds=([0-9.]+)", done.stdout)
    if done.returncode != 0 or not match:
        raise SystemExit("download failed (exit %d): %s" % (done.returncode, " ".join(command)))
    return float(match.group(1))


def bench_download(table, programs, material, server, runs, notes, smallest=False):
    """Transfer time only, as each program measures it: fetch_url's duration
    against curl's own %{time_total}; process start-up is left out of both."""
    sizes = [1 * MIB] if smallest else [1 * MIB, 64 * MIB, 1024 * MIB]
    out = os.path.join(material.work, "download.out")
    for size in sizes:
        name = "package-%d" % size
        server.route(name, path=material.package(size))
        url = server.url(name)
        commands = {
            "ours": [programs["fetch_bench"], url, out],
            # What the check's stdio buffer on the package file changes.
            "ours_default_buffer": [programs["fetch_bench"], url, out, "0"],
            "curl": ["curl", "-s", "-o", out, "-w", "seconds=%{time_total}", url],
            "ceiling": ["curl", "-s", "-o", "/dev/null", "-w", "seconds=%{time_total}", url],
        }
        times = {key: [] for key in commands}
        # Every size gets all the runs: the 1 GiB download is the noisiest.
        order = ["curl", "ours", "ceiling", "ours_default_buffer"]
        for attempt in range(runs + 1):
            # Each round starts with the next program, so none always follows
            # the removal of another's file.
            for key in order[attempt % 4:] + order[:attempt % 4]:
                if os.path.exists(out):
                    os.remove(out)
                os.sync()  # every run starts with no dirty pages waiting to be written
                seconds = transfer_seconds(commands[key])
                if key != "ceiling" and os.path.getsize(out) != size:
                    raise SystemExit("download of %s gave a file of the wrong size" % name)
                if attempt > 0:  # the first round only warms the caches
                    times[key].append(seconds)
        ours_rate, curl_rate, ceiling_rate = (size / MIB / median(times[key])
                                              for key in ("ours", "curl", "ceiling"))
        ratio = ours_rate / curl_rate
        table.add("Download (fetch_url + file_sink)", size_name(size),
                  "%.0f MiB/s" % ours_rate, "%.0f MiB/s curl -o FILE" % curl_rate,
                  "%.2f" % ratio, met(">= 1.0", ratio >= 1.0))
        default_rate = size / MIB / median(times["ours_default_buffer"])
        notes.append("download %s: server ceiling (curl -o /dev/null) %.0f MiB/s; fetch_bench "
                     "with stdio's default buffer on the file %.0f MiB/s (ratio %.2f)"
                     % (size_name(size), ceiling_rate, default_rate, default_rate / curl_rate))
        if os.path.exists(out):
            os.remove(out)


def bench_verify(table, programs, material, runs, notes, smallest=False):
    size = 1 * MIB if smallest else 1024 * MIB
    package = material.package(size)
    raw, text = material.signature(size)
    commands = {
        "ours": [programs["verify_bench"], material.public, text, package],
        "openssl": ["openssl", "dgst", "-sha256", "-verify", material.public, "-signature", raw,
                    package],
    }
    times = {"ours": [], "openssl": []}
    for attempt in range(runs_for(size, runs) + 1):
        for key in ("openssl", "ours"):
            seconds, _ = check_run(key, commands[key])
            if attempt > 0:
                times[key].append(seconds)
    ours_rate = size / MIB / median(times["ours"])
    openssl_rate = size / MIB / median(times["openssl"])
    ratio = ours_rate / openssl_rate
    table.add("Verification (verify_signature)", "1 GiB", "%.0f MiB/s" % ours_rate,
              "%.0f MiB/s openssl dgst -verify" % openssl_rate, "%.2f" % ratio,
              met(">= 1.0", ratio >= 1.0))


def peak_rss(programs, command):
    """(stdout, peak RSS in KiB) of command, measured by the peak_rss helper."""
    done = subprocess.run([programs["peak_rss"]] + command, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    match = re.search(r"peak_rss_kib=(\d+) exit=0", done.stderr)
    if not match:
        raise SystemExit("%s failed: %s" % (" ".join(command), done.stderr[-300:]))
    return done.stdout, int(match.group(1))


def bench_memory(table, programs, material, server, runs, notes, smallest=False):
    """Peak RSS of stage_bench (one whole check, as a normal start runs it)
    and of curl downloading the same package, for a small and a large one."""
    sizes = [1 * MIB, 2 * MIB] if smallest else [1 * MIB, 1024 * MIB]
    peaks, curl_peaks = {}, {}
    staging = os.path.join(material.work, "stage")
    for size in sizes:
        package = "stage-%d" % size
        server.route(package, path=material.package(size))
        server.route("version-%d.json" % size, body=json.dumps({
            "version": str(size), "fullPackageUrl": server.url(package),
            "fullPackageSignature": material.signature_text(size)}).encode())
        values, curl_values = [], []
        for _ in range(runs_for(size, runs)):
            shutil.rmtree(staging, ignore_errors=True)
            os.makedirs(staging)
            output, rss = peak_rss(programs, [programs["stage_bench"],
                                              server.url("version-%d.json" % size),
                                              material.public, staging])
            match = re.search(r"result=0 peak_rss_kib=(\d+) package_bytes=(\d+)", output)
            if not match or int(match.group(2)) != size:
                raise SystemExit("staging %s failed: %s" % (size_name(size), output))
            values.append(rss)
            curl_values.append(peak_rss(programs, ["curl", "-s", "-o",
                                                   os.path.join(staging, "curl.out"),
                                                   server.url(package)])[1])
        peaks[size], curl_peaks[size] = median(values), median(curl_values)
    shutil.rmtree(staging, ignore_errors=True)
    small, large = sizes
    growth = (peaks[large] - peaks[small]) / 1024
    curl_growth = (curl_peaks[large] - curl_peaks[small]) / 1024
    table.add("Memory (peak RSS of a whole check)", "%s -> %s" % (size_name(small), size_name(large)),
              "%.1f -> %.1f MiB (%+.1f)" % (peaks[small] / 1024, peaks[large] / 1024, growth),
              "curl -o FILE %.1f -> %.1f MiB (%+.1f)"
              % (curl_peaks[small] / 1024, curl_peaks[large] / 1024, curl_growth),
              "%+.1f MiB" % growth, met("within 2 MiB", abs(growth) <= 2))


def bench_buffer(table, programs, runs, notes):
    rows = {}
    for seed in range(1, runs + 1):
        output = subprocess.run([programs["sink_bench"], str(seed)], check=True,
                                capture_output=True, text=True).stdout
        for line in output.splitlines():
            fields = dict(item.split("=") for item in line.split())
            rows.setdefault(fields.pop("case"), []).append({k: int(v) for k, v in fields.items()})
    labels = {"1B": "64 KiB in 1-byte pieces", "16KiB": "64 KiB in 16 KiB pieces",
              "random": "64 KiB in random 1 B-16 KiB pieces (median of %d)" % runs}
    for case, samples in rows.items():
        m = {key: median([s[key] for s in samples]) for key in samples[0]}
        table.add("Manifest buffer (memory_sink)", labels[case],
                  "%d reallocs, %d B copied" % (m["sink_reallocs"], m["sink_copied"]),
                  "plain append %d, %d B; exact fit %d, %d B"
                  % (m["plain_reallocs"], m["plain_copied"], m["exact_reallocs"],
                     m["exact_copied"]),
                  "%.2f / %.2f" % (m["sink_reallocs"] / m["plain_reallocs"],
                                   m["sink_copied"] / max(m["plain_copied"], 1)),
                  "few copies")
    notes.append("manifest buffer ratio: reallocations / bytes copied, memory_sink over plain "
                 "append (std::vector's own growth)")


def wait_for_line(log, timeout):
    """Polls log until it holds a line; the seconds at which it appeared, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if os.path.getsize(log) > 0:
                return time.monotonic()
        except OSError:
            pass
        time.sleep(0.002)
    return None


def bench_startup(table, mingw, material, server, runs, notes, smallest=False):
    root = tempfile.mkdtemp(prefix="startup-", dir=material.work)
    bin_dir = os.path.join(root, "program", "bin")
    versions = os.path.join(root, "versions")
    os.makedirs(bin_dir)
    os.makedirs(os.path.join(versions, "1.0"))
    shutil.copyfile(mingw["updater"], os.path.join(bin_dir, "updater.exe"))
    shutil.copyfile(mingw["probe"], os.path.join(bin_dir, "app.exe"))
    shutil.copyfile(mingw["probe"], os.path.join(versions, "1.0", "updater.exe"))
    with open(os.path.join(bin_dir, "current.json"), "w") as current:
        json.dump({"version": "1.0", "fullPackageUrl": "", "fullPackageSignature": ""}, current)
    with open(material.public) as key:
        public_key = key.read()
    # The server has the installed version: the check ends after the manifest.
    manifest = json.dumps({"version": "1.0", "fullPackageUrl": server.url("none"),
                           "fullPackageSignature": ""}).encode()
    delay = 1 if smallest else 5
    server.route("slow.json", body=manifest, delay=delay)
    server.route("prompt.json", body=manifest)

    def settings(name):
        with open(os.path.join(bin_dir, "updater.cfg"), "w") as out:
            json.dump({"appName": "BenchStartup-%d" % os.getpid(), "currentVersion": "current.json",
                       "patchVersion": "patch.json", "tmpPatch": "tmp.exe", "patch": "patch.exe",
                       "app": "app.exe", "versionsDir": "versions\\",
                       "versionUrl": server.url(name), "publicKey": public_key}, out)

    log = os.path.join(bin_dir, "app.log")
    null = subprocess.DEVNULL

    def one_start(program, version_url, timeout=60):
        if version_url:
            settings(version_url)
        if os.path.exists(log):
            os.remove(log)
        started = time.monotonic()
        child = subprocess.Popen([mingw["wine_run"], os.path.join(bin_dir, program)],
                                 stdin=null, stdout=null, stderr=null)
        seen = wait_for_line(log, timeout)
        child.wait(120)  # the updater's next run must not find this one's mutex
        if seen is None or child.returncode != 0:
            raise SystemExit("start-up under Wine: %s did not start the probe" % program)
        return seen - started, time.monotonic() - started

    # updater.exe where it finds no updater.cfg: it loads and ends at once;
    # beside it the trivial program.
    bare = os.path.join(root, "bare")
    os.makedirs(bare)
    shutil.copyfile(mingw["updater"], os.path.join(bare, "updater.exe"))
    trivial = os.path.join(bare, "trivial.exe")
    subprocess.run(["i686-w64-mingw32-gcc-posix", "-Os", "-s", "-mwindows", "-o", trivial,
                    os.path.join(HERE, "trivial.c")], check=True)
    # The floor: a program beside the app that only starts it as the updater
    # does, through the product's own launcher sources, built as it is.
    launch_sources = sorted(os.path.join(ROOT, "src", "launch", name)
                            for name in os.listdir(os.path.join(ROOT, "src", "launch"))
                            if name.endswith(".cpp"))
    subprocess.run(["i686-w64-mingw32-g++-posix", "-std=c++17", "-Os", "-s", "-mwindows",
                    "-municode", "-static", "-D_WIN32_WINNT=0x0600", "-DWINVER=0x0600",
                    "-DWIN32_LEAN_AND_MEAN", "-DNOMINMAX", "-I", os.path.join(ROOT, "include"),
                    "-I", os.path.join(ROOT, "src"), "-o", os.path.join(bin_dir, "launcher.exe"),
                    os.path.join(HERE, "launch_floor.cpp"), *launch_sources, "-ladvapi32"],
                   check=True)

    def whole_run(program):
        seconds, _, _ = run_timed([mingw["wine_run"], program])
        return seconds

    one_start("app.exe", None, 300)  # makes the Wine prefix, starts the wine server
    times = {"probe": [], "launcher": [], "slow": [], "prompt": []}
    exits = {"slow": [], "prompt": []}
    alone = {"updater": [], "probe": [], "trivial": []}

    def started(key):
        if key in ("probe", "launcher"):
            times[key].append(one_start("app.exe" if key == "probe" else "launcher.exe",
                                        None)[0])
        else:
            to_app, to_exit = one_start("updater.exe", key + ".json")
            times[key].append(to_app)
            exits[key].append(to_exit)

    rounds = [lambda key=key: started(key) for key in ("probe", "launcher", "slow", "prompt")]
    rounds += [lambda: alone["trivial"].append(whole_run(trivial)),
               lambda: alone["updater"].append(whole_run(os.path.join(bare, "updater.exe"))),
               lambda: alone["probe"].append(
                   whole_run(os.path.join(bare, "..", "program", "bin", "app.exe")))]
    # Wine's process start varies by tens of milliseconds on a busy machine:
    # at least 15 interleaved rounds, each starting with the next program, so
    # that none always follows the same other (one round only when smallest).
    for attempt in range(1 if smallest else max(runs, 15)):
        shift = attempt % len(rounds)
        for measure in rounds[shift:] + rounds[:shift]:
            measure()
    probe, launcher, slow, prompt = (median(times[k]) * 1000
                                     for k in ("probe", "launcher", "slow", "prompt"))
    # Under Wine the app's start through any launcher holds two process
    # starts; the launcher that does nothing else is the floor.
    table.add("Start-up under Wine (to the app's start)", "server answers after %d s" % delay,
              "%.0f ms (%+.0f ms)" % (slow, slow - launcher),
              "%.0f ms launcher (the same creation call)" % launcher,
              "%.2f" % (slow / launcher), met("<= 1.15", slow / launcher <= 1.15))
    table.add("Start-up under Wine (to the app's start)", "the floor: launcher",
              "%.0f ms launcher (%+.0f ms)" % (launcher, launcher - probe),
              "%.0f ms probe started directly" % probe, "%.2f" % (launcher / probe),
              "- (Wine's second process start)")
    table.add("Start-up under Wine (to the app's start)", "updater against a direct start",
              "%.0f ms (%+.0f ms)" % (slow, slow - probe), "%.0f ms probe started directly" % probe,
              "%.2f" % (slow / probe), "- (holds the floor)")
    # The app is started before the check asks the server anything, so the
    # 5 s answer must not show; under 2 % of it is within Wine's noise.
    added = slow - prompt
    table.add("Start-up under Wine (to the app's start)", "slow vs prompt server",
              "%.0f ms (slow)" % slow, "%.0f ms updater, prompt server" % prompt,
              "%+.0f ms of %d ms" % (added, delay * 1000),
              met("slow adds nothing (< 100 ms)", added < 100))
    bare_ratio = median(alone["updater"]) / median(alone["trivial"])
    table.add("Start-up under Wine (whole run)", "updater.exe without updater.cfg",
              "%.0f ms" % (median(alone["updater"]) * 1000),
              "%.0f ms trivial program, whole run" % (median(alone["trivial"]) * 1000),
              "%.2f" % bare_ratio, met("<= 1.2", bare_ratio <= 1.2))
    for key, label in (("probe", "probe directly"), ("launcher", "launcher"),
                       ("slow", "updater, slow server"), ("prompt", "updater, prompt server")):
        notes.append("start-up samples, %s: %s ms" % (
            label, " ".join("%.0f" % (t * 1000) for t in times[key])))
    for key, label in (("trivial", "trivial program"), ("updater", "updater without updater.cfg"),
                       ("probe", "probe")):
        notes.append("start-up samples, whole run, %s: %s ms" % (
            label, " ".join("%.0f" % (t * 1000) for t in alone[key])))
    # Wine's starts fall into a fast and a slow group on a shared machine;
    # the fastest of each series shows what the program itself costs.
    notes.append("start-up, fastest of each series: to the app's start %.0f ms (slow server) / "
                 "%.0f ms (launcher), ratio %.2f / %.0f ms (probe directly); whole run %.0f ms "
                 "(no updater.cfg) / %.0f ms (trivial program), ratio %.2f"
                 % (min(times["slow"]) * 1000, min(times["launcher"]) * 1000,
                    min(times["slow"]) / min(times["launcher"]), min(times["probe"]) * 1000,
                    min(alone["updater"]) * 1000,
                    min(alone["trivial"]) * 1000, min(alone["updater"]) / min(alone["trivial"])))
    notes.append("start-up: the updater itself ends after %.1f s with the slow server, %.2f s "
                 "with the prompt one" % (median(exits["slow"]), median(exits["prompt"])))
    shutil.rmtree(root, ignore_errors=True)


def archive_sizes(map_path):
    """Bytes that each archive or object brings into the image, from an ld map."""
    with open(map_path) as source:
        text = source.read()
    text = text[text.index("Linker script and memory map"):]
    entry = re.compile(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
    sizes = {}
    section = None
    for line in text.splitlines():
        match = entry.match(line)
        if not match:
            stripped = line.strip()
            # A long section name stands alone; its numbers follow on the next line.
            section = stripped if line.startswith(" ") and stripped and " " not in stripped \
                else None
            continue
        name = match.group(1) or section
        section = None
        if name is None or int(match.group(2), 16) == 0:
            continue
        if name.startswith((".bss", "COMMON", ".debug", ".stab")):
            continue  # takes no room in the file, or goes with stripping
        owner = match.group(4).split("(")[0].rsplit("/", 1)[-1]
        sizes[owner] = sizes.get(owner, 0) + int(match.group(3), 16)
    return sizes


def bench_size(table, mingw, work, notes):
    """Links updater.exe again exactly as the build does, without -s and with a map."""
    build_dir = mingw["dir"]
    commands = subprocess.run(["ninja", "-C", build_dir, "-t", "commands",
                               "src/driver/updater.exe"], check=True, capture_output=True,
                              text=True).stdout.strip().splitlines()
    link = commands[-1]
    unstripped = os.path.join(work, "updater-unstripped.exe")
    link_map = os.path.join(work, "updater.map")
    link = re.sub(r"^: && | && :$", "", link)
    link = link.replace(" -s ", " ").replace(" -o src/driver/updater.exe ",
                                             " -o %s -Wl,-Map=%s " % (unstripped, link_map))
    link = re.sub(r"-Wl,--out-implib,\S+", "", link)
    subprocess.run(link, shell=True, check=True, cwd=build_dir)
    stripped = os.path.join(work, "updater-stripped.exe")
    subprocess.run(["i686-w64-mingw32-strip", "-o", stripped, unstripped], check=True)
    shipped = os.path.getsize(mingw["updater"])
    sizes = archive_sizes(link_map)
    total = sum(sizes.values())

    def kib(value):
        return "%.0f KiB" % (value / 1024)

    stripped_size = os.path.getsize(stripped)
    table.add("Size of updater.exe", "unstripped / stripped",
              "%s / %s" % (kib(os.path.getsize(unstripped)), kib(stripped_size)),
              "shipped (MinSizeRel, -s) %s" % kib(shipped), "%.2f MiB" % (stripped_size / MIB),
              met("<= 2.5 MiB stripped", stripped_size <= 2.5 * MIB))
    own = {k for k in sizes if k.startswith("libupdater_") or k.endswith(".obj")}
    rows = [(archive, sizes.get(archive, 0)) for archive in ("libcrypto.a", "libcurl.a",
                                                              "libstdc++.a")]
    rows.append(("the updater's own code", sum(sizes[k] for k in own)))
    rest = {k: v for k, v in sizes.items()
            if k not in own and k not in ("libcrypto.a", "libcurl.a", "libstdc++.a")}
    rows.append(("everything else (C runtime, libgcc, winpthreads, import stubs)",
                 sum(rest.values())))
    for label, value in rows:
        table.add("Size of updater.exe", label if label.startswith(("the", "every"))
                  else "%s adds" % label, kib(value), "of %s linked" % kib(total),
                  "%.2f" % (value / total), "-")
    biggest = sorted(rest.items(), key=lambda item: -item[1])[:6]
    notes.append("size, everything else: " + ", ".join("%s %s" % (k, kib(v)) for k, v in biggest))
    notes.append("size: per-archive sums of allocated input sections in the linker map "
                 "(-Wl,-Map of the same link without -s)")


# --- updater-publish stats -----------------------------------------------------


def build_publish(build_dir):
    """updater-publish in Release, from the whole tree without its tests."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DUPDATER_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", "6", "--target", "updater-publish"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "src/publish/updater-publish")


def combined_log(path, size):
    """A combined log of about size bytes: manifest requests, package downloads
    (complete, cut short, ranges, 304s), other pages and 404 probes, over 28 days."""
    import random
    rng = random.Random(1)
    agents = ['"-" "updater/1.4"',
              '"-" "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, '
              'like Gecko) Chrome/120.0 Safari/537.36"']
    lines = []
    for i in range(20000):
        ip = "%d.%d.%d.%d" % (rng.randint(1, 223), rng.randint(0, 255), rng.randint(0, 255),
                              rng.randint(1, 254))
        stamp = "[%02d/Dec/2026:%02d:%02d:%02d +0000]" % (1 + i % 28, rng.randint(0, 23),
                                                          rng.randint(0, 59), rng.randint(0, 59))
        pick = rng.random()
        if pick < 0.6:
            request, status, sent = "GET /updates/version.json HTTP/1.1", 200, 109
        elif pick < 0.7:
            request = "GET /updates/Acme%201.4.exe HTTP/1.1"
            status, sent = rng.choice([200, 200, 206, 304]), rng.choice([1000, 400])
        elif pick < 0.95:
            request = "GET /static/page%d.html HTTP/1.1" % rng.randint(0, 500)
            status, sent = 200, rng.randint(100, 90000)
        else:
            request, status, sent = "GET /wp-login%d.php HTTP/1.1" % rng.randint(0, 50), 404, 153
        lines.append('%s - - %s "%s" %d %d %s' % (ip, stamp, request, status, sent,
                                                  rng.choice(agents)))
    block = ("\n".join(lines) + "\n").encode()
    written = count = 0
    with open(path, "wb") as out:
        while written < size:
            out.write(block)
            written += len(block)
            count += len(lines)
    return written, count


def cloudflare_log(path, size):
    """Cloudflare Logpush JSON lines of about size bytes, the same mix of requests,
    EdgeStartTimestamp in nanoseconds (Logpush's default)."""
    import random
    rng = random.Random(2)
    lines = []
    for i in range(20000):
        pick = rng.random()
        target = ("/updates/version.json" if pick < 0.6 else
                  "/updates/Acme%201.4.exe" if pick < 0.7 else
                  "/static/page%d.html" % rng.randint(0, 500))
        lines.append(json.dumps({
            "ClientIP": "203.0.113.%d" % rng.randint(1, 254),
            "ClientRequestHost": "updates.example.com", "ClientRequestMethod": "GET",
            "ClientRequestPath": target, "ClientRequestURI": target,
            "ClientRequestUserAgent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64)",
            "EdgeResponseStatus": rng.choice([200, 200, 200, 206, 304, 404]),
            "EdgeResponseBodyBytes": rng.randint(100, 9000),
            "EdgeStartTimestamp": 1797681600000000000 + i * 1000000000,
            "RayID": "%016x" % rng.getrandbits(64), "CacheCacheStatus": "hit"},
            separators=(",", ":")))
    block = ("\n".join(lines) + "\n").encode()
    written = 0
    with open(path, "wb") as out:
        while written < size:
            out.write(block)
            written += len(block)
    return written


def bench_stats(table, programs, work, runs, notes, size_mib, smoke=False):
    """stats on a combined log, plain and .gz, against awk counting path and
    status and against zcat alone, in the same run; peak memory at two sizes.
    The smoke run takes the native preset's tool when there is one."""
    native = os.path.join(ROOT, "build/native/src/publish/updater-publish")
    publish = (native if smoke and os.path.exists(native)
               else build_publish(os.path.join(ROOT, "build/bench-publish")))
    config = os.path.join(work, "stats.cfg")
    with open(config, "w") as out:
        json.dump({"appName": "Acme", "currentVersion": "current.json",
                   "patchVersion": "patch.json", "tmpPatch": "tmp.exe", "patch": "patch.exe",
                   "app": "acme.exe", "versionsDir": "versions\\",
                   "versionUrl": "https://example.com/updates/version.json", "publicKey": "-"},
                  out)
    small = os.path.join(work, "small.log")
    combined_log(small, 4 * MIB)
    log = os.path.join(work, "access.log")
    size, count = combined_log(log, size_mib * MIB)
    subprocess.run(["gzip", "-k", "-6", log], check=True)
    gz = log + ".gz"
    awk = ["awk", '{c[$7" "$9]++} END {for (k in c) n++; print n}', log]
    plain = [publish, "stats", "--config", config, log]
    packed = [publish, "stats", "--config", config, gz]
    zcat = ["sh", "-c", 'zcat "$1" >/dev/null', "zcat", gz]
    jsonl = os.path.join(work, "cloudflare.jsonl")
    json_size = cloudflare_log(jsonl, size_mib * MIB // 2)
    json_ours = [publish, "stats", "--config", config, jsonl]
    json_awk = awk[:-1] + [jsonl]
    times = {"plain": [], "awk": [], "gz": [], "zcat": [], "json": [], "json_awk": []}
    for round_ in range(runs + 1):
        for name, command in (("plain", plain), ("awk", awk), ("gz", packed), ("zcat", zcat),
                              ("json", json_ours), ("json_awk", json_awk)):
            seconds, _ = check_run(name, command)
            if round_ > 0:  # the first round only warms the caches
                times[name].append(seconds)
    ours, reference = median(times["plain"]), median(times["awk"])
    rate = size / MIB / ours
    table.add("stats", "combined log, %s" % size_name(size), "%.2f s (%.0f MiB/s)" % (ours, rate),
              "awk %.2f s" % reference, met("%.2f" % (ours / reference), ours <= 2 * reference),
              "<= 2.0 of awk")
    ours_gz, reference_gz = median(times["gz"]), median(times["zcat"])
    table.add("stats", "the same, .gz (%s)" % size_name(os.path.getsize(gz)),
              "%.2f s" % ours_gz, "zcat %.2f s" % reference_gz,
              met("%.2f" % (ours_gz / reference_gz), ours_gz <= 2 * reference_gz),
              "<= 2.0 of zcat")
    ours_json, reference_json = median(times["json"]), median(times["json_awk"])
    table.add("stats", "Cloudflare JSON lines, %s" % size_name(json_size),
              "%.2f s (%.0f MiB/s)" % (ours_json, json_size / MIB / ours_json),
              "awk %.2f s" % reference_json,
              met("%.2f" % (ours_json / reference_json), ours_json <= 2 * reference_json),
              "<= 2.0 of awk")
    _, small_rss = peak_rss(programs, [publish, "stats", "--config", config, small])
    _, large_rss = peak_rss(programs, plain)
    _, gz_rss = peak_rss(programs, packed)
    table.add("stats", "peak memory, 4 MiB / %s / .gz" % size_name(size),
              "%d / %d / %d KiB" % (small_rss, large_rss, gz_rss), "-",
              met("+%d KiB" % (max(large_rss, gz_rss) - small_rss),
                  max(large_rss, gz_rss) - small_rss <= 2048),
              "flat (within 2 MiB)")
    notes.append("stats: awk is %s; the log is %d lines, a block of 20000 repeated: "
                 "60%% manifest requests, 10%% package downloads, 25%% other pages, 5%% 404s"
                 % (os.path.realpath(shutil.which("awk") or "awk"), count))


# --- main --------------------------------------------------------------------


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, Linux %s, %s" % (cpu, os.cpu_count(), os.uname().release,
                                           time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", default=",".join(ALL))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--native-dir", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--mingw-dir", default=None)
    parser.add_argument("--stats-mib", type=int, default=300,
                        help="size of the generated access log (the smallest case: 8)")
    parser.add_argument("--smoke", action="store_true",
                        help="run each benchmark once on its smallest case, to show that it "
                             "builds and runs (its figures mean nothing)")
    options = parser.parse_args()
    if options.smoke:
        options.runs = 1
    chosen = options.only.split(",")
    for name in chosen:
        if name not in ALL:
            parser.error("unknown benchmark %s" % name)

    programs = build_native(options.native_dir, only_peak_rss=chosen == ["stats"])
    mingw = None
    if "startup" in chosen or "size" in chosen:
        own = options.mingw_dir is None
        mingw = build_mingw(options.mingw_dir or os.path.join(ROOT, "build/bench-mingw"), own)

    table, notes = Table(), []
    load = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix="updater-bench-") as work:
        material = Material(work)
        server = StaticServer().start()
        try:
            if "download" in chosen:
                bench_download(table, programs, material, server, options.runs, notes,
                               options.smoke)
            if "verify" in chosen:
                bench_verify(table, programs, material, options.runs, notes, options.smoke)
            if "memory" in chosen:
                bench_memory(table, programs, material, server, options.runs, notes,
                             options.smoke)
            if "buffer" in chosen:
                bench_buffer(table, programs, options.runs, notes)
            if "startup" in chosen:
                bench_startup(table, mingw, material, server, options.runs, notes,
                              options.smoke)
            if "size" in chosen:
                bench_size(table, mingw, work, notes)
            if "stats" in chosen:
                bench_stats(table, programs, work, options.runs, notes,
                            8 if options.smoke else options.stats_mib, options.smoke)
        finally:
            server.stop()
            if mingw and mingw["own"]:  # never stop the Wine server of another build
                subprocess.run([mingw["wine_run"]], env=dict(os.environ, WINE_RUN_STOP="1"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(machine())
    print("load average at the start: %.1f %.1f %.1f; at the end: %.1f %.1f %.1f"
          % (load + os.getloadavg()))
    print()
    print(table.text())
    print()
    for note in notes:
        print("- " + note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
