#!/usr/bin/env python3
"""The demonstration: two releases of a sample application, packed, signed,
rehearsed and published with updater-publish, served on 127.0.0.1 and
installed by the real updater.exe under Wine: the first installer (made by
`pack --first`) puts the updater, its settings and version 1.0 into the
per-user layout (%LOCALAPPDATA%\Programs\Sample App\), the updater brings it
to version 2.0 (made by `pack`, run through `rehearse` before it is served,
checked live with `check --release`), and the uninstaller removes it; then an
installation of only the updater downloads its first version itself. Last,
`stats` counts the clients in the server's access log.

Usage: demo.py BUILD_NATIVE BUILD_MINGW DIST_DIR
Prints each step in plain words and exits 0 only when every step did what it
should. Screenshots of the window go to DIST_DIR/screenshots.
"""

import datetime
import http.server
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
APP_NAME = "Sample App"
STEP_TIMEOUT = 120


class Demo:
    def __init__(self, native_build, mingw_build, dist):
        self.native = pathlib.Path(native_build).resolve()
        self.mingw = pathlib.Path(mingw_build).resolve()
        self.dist = pathlib.Path(dist).resolve()
        self.shots = self.dist / "screenshots"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="updater-demo-"))
        self.results = []
        self.publish_tool = self.native / "src/publish/updater-publish"
        self.updater_exe = self.dist / "updater.exe"
        self.window_tool = self.mingw / "tests/support/window_tool/window_tool.exe"
        self.keys = self.work / "keys"
        self.releases = self.work / "releases"  # one folder per version, as the publisher keeps it
        self.served = self.work / "served"  # what the server serves
        self.access_log = self.work / "access.log"
        self.install_root = None  # %LOCALAPPDATA%\Programs\Sample App\, once Wine is set up
        self.bin = None
        self.versions = None
        self.wine_env = dict(os.environ)
        self.xvfb = None
        self.server = None

    # --- plumbing -------------------------------------------------------

    def say(self, text):
        print(text, flush=True)

    def check(self, what, ok, detail=""):
        self.results.append((what, ok))
        mark = "ok  " if ok else "FAIL"
        self.say(f"  [{mark}] {what}" + (f" ({detail})" if detail and not ok else ""))
        return ok

    def run(self, *args):
        result = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"{pathlib.Path(str(args[0])).name} failed: "
                               f"{result.stdout.strip()} {result.stderr.strip()}")
        return result

    def publish(self, *args):
        return self.run(self.publish_tool, *args).stdout

    def publish_step(self, what, *args, timeout=STEP_TIMEOUT, env=None):
        """Runs an updater-publish command whose report the demonstration shows
        and whose exit code it checks."""
        result = subprocess.run([str(self.publish_tool)] + [str(a) for a in args],
                                capture_output=True, text=True, timeout=timeout, env=env)
        for line in (result.stdout + result.stderr).splitlines():
            self.say(("     " + line).rstrip())
        self.check(what, result.returncode == 0, f"exit {result.returncode}")
        return result

    def start_wine(self):
        prefix = self.work / "wineprefix"
        self.wine_env.update(WINEPREFIX=str(prefix), WINEDEBUG="-all",
                             WINEDLLOVERRIDES="mscoree,mshtml=")
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as display:
            self.wine_env["DISPLAY"] = ":" + display.readline().strip()
        self.say("Preparing a fresh Wine prefix (a Windows machine with nothing installed)...")
        subprocess.run(["wineboot", "-i"], env=self.wine_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                       timeout=STEP_TIMEOUT)
        # Run every program in a virtual desktop, so windows get title bars
        # and the screen can be photographed.
        for key, name, value in [(r"HKCU\Software\Wine\Explorer", "Desktop", "Default"),
                                 (r"HKCU\Software\Wine\Explorer\Desktops", "Default", "800x600")]:
            subprocess.run(["wine", "reg", "add", key, "/v", name, "/d", value, "/f"],
                           env=self.wine_env, capture_output=True, timeout=STEP_TIMEOUT)
        subprocess.run(["wineserver", "-w"], env=self.wine_env, timeout=STEP_TIMEOUT)

    def wine(self, *args, wait=True):
        command = ["wine"] + [str(a) for a in args]
        if not wait:
            return subprocess.Popen(command, env=self.wine_env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        return subprocess.run(command, env=self.wine_env, capture_output=True, text=True,
                              timeout=STEP_TIMEOUT)

    def updater(self, *args):
        """Runs the installed updater; returns its exit code as a signed number."""
        result = self.wine(self.bin / "updater.exe", *args)
        return result.returncode - 256 if result.returncode > 127 else result.returncode

    def screenshot(self, title, name):
        rect = self.wine(self.window_tool, "rect", title).stdout.split()
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.wine_env,
                              capture_output=True, text=True).stdout
        desktop = next((line.split()[0] for line in tree.splitlines()
                        if "Wine desktop" in line), None)
        if desktop is None or len(rect) != 4:
            return self.check(f"screenshot {name}", False, "window not found")
        x, y, w, h = (int(v) for v in rect)
        self.shots.mkdir(parents=True, exist_ok=True)
        target = self.shots / f"{name}.png"
        subprocess.run(["import", "-window", desktop, "-crop", f"{w + 8}x{h + 8}+{max(x - 4, 0)}+"
                        f"{max(y - 4, 0)}", "+repage", str(target)], env=self.wine_env,
                       capture_output=True, timeout=STEP_TIMEOUT)
        return self.check(f"screenshot saved as {target.relative_to(self.dist.parent)}",
                          target.exists())

    def serve_release(self):
        served = self.served
        served.mkdir()
        log = self.log_file = open(self.access_log, "a", encoding="utf-8", buffering=1)
        log_lock = threading.Lock()

        class CountingWriter:
            """The connection's writer, counting what went out."""

            def __init__(self, inner):
                self.inner, self.count = inner, 0

            def write(self, data):
                written = self.inner.write(data)
                self.count += len(data) if written is None else written
                return written

            def __getattr__(self, name):
                return getattr(self.inner, name)

        class Handler(http.server.SimpleHTTPRequestHandler):
            """Serves the release folder and writes one line per request in the
            combined log format, as nginx does, once the answer is sent."""

            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(served), **kwargs)

            def setup(self):
                super().setup()
                self.wfile = CountingWriter(self.wfile)

            def flush_headers(self):
                self.header_bytes += sum(len(part) for part in getattr(self, "_headers_buffer", []))
                super().flush_headers()

            def log_request(self, code="-", size="-"):
                self.status = int(code)

            def log_message(self, *args):
                pass

            def answer(self, send):
                self.header_bytes, self.status, start = 0, 0, self.wfile.count
                try:
                    send()
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away: the line says how much it got
                body = self.wfile.count - start - self.header_bytes
                stamp = datetime.datetime.now(datetime.timezone.utc).strftime(
                    "%d/%b/%Y:%H:%M:%S +0000")
                quote = lambda text: (text or "-").replace("\\", "\\x5C").replace('"', "\\x22")
                line = (f'{self.client_address[0]} - - [{stamp}] "{quote(self.requestline)}" '
                        f'{self.status} {body} "{quote(self.headers.get("Referer"))}" '
                        f'"{quote(self.headers.get("User-Agent"))}"\n')
                with log_lock:
                    log.write(line)

            def do_GET(self):
                self.answer(super().do_GET)

            def do_HEAD(self):
                self.answer(super().do_HEAD)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def wait_for(self, predicate, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()

    def app_log(self, folder=None):
        """The starts of the sample app from a folder of the installation (bin by
        default), as it logs them where a Low-integrity program may write:
        %USERPROFILE%\\AppData\\LocalLow\\Sample App\\sample-app.log."""
        log = self.local_app_data().parent / "LocalLow" / APP_NAME / "sample-app.log"
        if not log.exists():
            return []
        relative = (folder or self.bin).relative_to(self.install_root)
        where = "\\" + self.install_root.name + "\\" + "\\".join(relative.parts) + "\\"
        return [line for line in log.read_text(encoding="utf-8", errors="replace").splitlines()
                if where.lower() in line.split(" as: ")[0].lower()]

    # --- the story ------------------------------------------------------

    def local_app_data(self):
        """The Linux folder of the Wine user's %LOCALAPPDATA%."""
        users = self.work / "wineprefix/drive_c/users"
        for user in sorted(users.iterdir()):
            if user.name.lower() != "public" and (user / "AppData/Local").is_dir():
                return user / "AppData/Local"
        raise RuntimeError("the Wine prefix has no user profile")

    def use_installation(self, name):
        self.install_root = self.local_app_data() / "Programs" / name
        self.bin = self.install_root / "program/bin"
        self.versions = self.install_root / "versions"

    def version_folder(self, version):
        """The version's files as the application needs them: here only its
        executable."""
        folder = self.work / f"app-{version}"
        folder.mkdir(exist_ok=True)
        shutil.copyfile(self.mingw / f"demo/sample-app-{version}.exe", folder / "sample.exe")
        return folder

    def build_release(self, version, base_url):
        """Packs, signs and checks a release in the publisher's own folder for
        it; nothing is served yet."""
        self.say(f"Building version {version} of the sample application and its installer "
                 "with updater-publish pack...")
        release = self.releases / version
        release.mkdir(parents=True)
        package = release / f"sample-{version}-setup.exe"
        self.publish("pack", "--config", self.settings, "--version", version,
                     "--from", self.version_folder(version), "--exe", "sample.exe",
                     "--out", package)
        self.say(f"Signing version {version} and writing its manifest with updater-publish "
                 "manifest...")
        self.publish("manifest", "--version", version, "--url", f"{base_url}/{package.name}",
                     "--package", package, "--key", self.keys / "private.pem", "--silent", "true",
                     "--config", self.settings, "--out", release / "version.json")
        verdict = subprocess.run([str(self.publish_tool), "verify", str(package),
                                  str(release / "version.json"), "--public-key",
                                  str(self.keys / "public.pem")], capture_output=True, text=True)
        self.check(f"updater-publish verify accepts release {version}", verdict.returncode == 0,
                   verdict.stdout + verdict.stderr)
        return release

    def build_examples(self):
        """The hand-written installers in demo/ are the example for a publisher
        who writes their own; they must keep building."""
        self.say("Building the hand-written example installers of demo/ with makensis...")
        examples = self.work / "examples"
        examples.mkdir()
        app = self.mingw / "demo/sample-app-1.0.exe"
        for script, defines in [
                ("first_installer.nsi", [f"-DAPP_NAME={APP_NAME}", f"-DUPDATER_EXE={self.updater_exe}",
                                         f"-DUPDATER_CFG={self.settings}"]),
                ("installer.nsi", [])]:
            out = examples / script.replace(".nsi", ".exe")
            result = subprocess.run(["makensis", "-V2", "-DVERSION=1.0", "-DVERSION_JSON=1.0",
                                     f"-DAPP_EXE={app}", f"-DOUTFILE={out}", *defines,
                                     str(ROOT / "demo" / script)],
                                    capture_output=True, text=True, timeout=STEP_TIMEOUT)
            self.check(f"demo/{script} builds", result.returncode == 0 and out.exists(),
                       result.stdout + result.stderr)

    def publish_release(self, release):
        """Uploads a release the way clients never see half of it: the package
        first, the manifest that names it last (written aside and renamed)."""
        self.say(f"Publishing version {release.name}: the package, then the manifest...")
        for name in sorted(release.iterdir(), key=lambda path: path.name == "version.json"):
            aside = self.served / f".{name.name}.part"
            shutil.copyfile(name, aside)
            os.replace(aside, self.served / name.name)

    def rehearse(self, release, previous):
        self.say("")
        self.say(f"Rehearsing version {release.name} before it is live (updater-publish "
                 f"rehearse): the real updater.exe, from an installed {previous.name}, in a "
                 "scratch installation of its own against its own server...")
        # The rehearsal makes its own Wine prefix; it shows its windows on the
        # demonstration's display.
        env = {key: value for key, value in self.wine_env.items() if key != "WINEPREFIX"}
        result = self.publish_step(
            f"updater-publish rehearse passes version {release.name}", "rehearse",
            "--config", self.settings, "--manifest", release / "version.json",
            "--package", release / f"sample-{release.name}-setup.exe",
            "--updater", self.updater_exe,
            "--previous-manifest", previous / "version.json",
            "--previous-package", previous / f"sample-{previous.name}-setup.exe",
            timeout=3 * 600, env=env)
        return result.returncode == 0

    def main(self):
        try:
            self.start_wine()
            self.say("Making the publisher's key pair with updater-publish keygen...")
            self.keys.mkdir()
            self.publish("keygen", "--out-private", self.keys / "private.pem", "--out-public",
                         self.keys / "public.pem")
            mode = (self.keys / "private.pem").stat().st_mode & 0o777
            self.check("private key is readable by its owner only", mode == 0o600, oct(mode))

            base_url = self.serve_release()
            self.say(f"Serving the release folder at {base_url}/, with an access log as nginx "
                     "writes it")
            self.say("Writing the updater's settings with updater-publish config...")
            self.settings = self.work / "updater.cfg"
            self.publish("config", "--app-name", APP_NAME, "--current-version", "current.json",
                         "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                         "patch.exe", "--app", "sample.exe", "--versions-dir", "versions\\",
                         "--updater-dir", "program\\bin\\",
                         "--version-url", f"{base_url}/version.json", "--public-key",
                         self.keys / "public.pem", "--out", self.settings)
            self.build_examples()
            first = self.build_release("1.0", base_url)
            self.publish_release(first)

            self.use_installation(APP_NAME)
            self.first_installer()
            self.start_installed_version()
            second = self.build_release("2.0", base_url)
            # A release that fails its rehearsal is not published.
            if self.rehearse(second, first):
                self.publish_release(second)
                self.check_live_release(second)
                self.normal_start()
                self.pending_update()
                self.uninstall()

                self.use_installation(APP_NAME + " (updater only)")
                self.first_installation()
                self.client_stats(second)
        finally:
            self.stop()
        failed = [what for what, ok in self.results if not ok]
        self.say("")
        self.say(f"Summary: {len(self.results) - len(failed)} of {len(self.results)} checks passed.")
        for what in failed:
            self.say(f"  failed: {what}")
        return 0 if not failed else 1

    def first_installer(self):
        self.say("")
        self.say("1. The user runs the first installer (updater-publish pack --first), silently.")
        setup = self.work / "sample-app-setup.exe"
        self.publish("pack", "--first", "--updater", self.updater_exe, "--config", self.settings,
                     "--version", "1.0", "--from", self.version_folder("1.0"), "--exe",
                     "sample.exe", "--out", setup, "--publisher", "Example Ltd")
        result = self.wine(setup, "/S")
        self.check("the first installer exited with 0", result.returncode == 0,
                   f"exit {result.returncode}")
        self.say(f"     installed into {self.install_root}")
        for path in ["program/bin/updater.exe", "program/bin/updater.cfg", "program/bin/sample.exe",
                     "versions/1.0/updater.exe", "uninstall.exe"]:
            self.check(f"%LOCALAPPDATA%\\Programs\\{APP_NAME}\\{path.replace('/', chr(92))} "
                       "is there", (self.install_root / path).exists())
        current = (self.bin / "current.json").read_bytes() if (self.bin / "current.json").exists() \
            else b""
        self.check("current.json names version 1.0",
                   current and json.loads(current.decode("utf-8")).get("version") == "1.0",
                   current.decode(errors="replace"))
        shortcuts = list((self.local_app_data().parent / "Roaming").rglob(f"{APP_NAME}.lnk"))
        self.check("a Start-menu shortcut to the updater was made", bool(shortcuts))

    def start_installed_version(self):
        self.say("")
        self.say("2. The user starts Sample App as its Start-menu shortcut does, through the "
                 "updater; 1.0 is the published version.")
        code = self.updater()
        self.check("the updater exited with 0", code == 0, f"exit {code}")
        self.check("sample app 1.0 was started",
                   self.wait_for(lambda: any("Sample App 1.0" in line for line in self.app_log())),
                   str(self.app_log()))
        self.check("nothing was staged: the installed version is the server's",
                   not (self.bin / "patch.exe").exists())

    def check_live_release(self, release):
        self.say("")
        self.say("Checking the live release as an installed 1.0 will see it, against the "
                 "published files (updater-publish check --release):")
        result = subprocess.run([str(self.publish_tool), "check", "--config",
                                 str(self.bin / "updater.cfg"), "--installed", "1.0",
                                 "--release", str(release)],
                                capture_output=True, text=True, timeout=STEP_TIMEOUT)
        for line in result.stdout.splitlines():
            self.say("     " + line)
        self.check("updater-publish check says 1.0 would stage 2.0, the files published",
                   result.returncode == 0 and '"2.0"' in result.stdout,
                   result.stdout + result.stderr)
        self.check("updater-publish check --release finds the live manifest and package byte for "
                   "byte the ones published",
                   result.stdout.count("ok      release: the live ") == 2, result.stdout)

    def client_stats(self, release):
        self.say("")
        self.say("7. Are clients updating? updater-publish stats reads the server's access log:")
        self.log_file.flush()
        text = self.publish_step("updater-publish stats reads the access log", "stats",
                                 "--config", self.settings, "--releases", self.releases,
                                 self.access_log)
        result = subprocess.run([str(self.publish_tool), "stats", "--config", str(self.settings),
                                 "--releases", str(self.releases), "--json",
                                 str(self.access_log)], capture_output=True, text=True,
                                timeout=STEP_TIMEOUT)
        try:
            report = json.loads(result.stdout)
            days = report["days"]
        except (ValueError, KeyError, TypeError):
            report, days = {}, []
        self.check("every line of the server's access log is in the combined format",
                   report.get("lines", 0) > 0 and report.get("unparsedLines") == 0,
                   result.stdout + result.stderr)
        def total(field):
            return sum(field(day) for day in days)
        manifest_requests = total(lambda day: day.get("manifestRequests", 0))
        package = f"sample-{release.name}-setup.exe"
        complete = total(lambda day: sum(item.get("complete", 0) for item in day.get("packages", [])
                                         if item.get("file") == package))
        # Manifest requests: the start of 1.0 (step 2), check, the start that
        # staged 2.0 (3), the start that removed 1.0 (4) and the first start of
        # the updater-only installation (6); the start that installed 2.0
        # asks for nothing. 2.0 downloaded complete: by check, at step 3 and
        # at step 6.
        self.check("stats counts 5 manifest requests (4 starts of the updater and check)",
                   manifest_requests == 5, f"{manifest_requests}; {result.stdout}{text.stderr}")
        self.check(f"stats counts {package} downloaded complete 3 times (check and 2 updaters)",
                   complete == 3, f"{complete}; {result.stdout}")

    def uninstall(self):
        self.say("")
        self.say("5. The user uninstalls Sample App (uninstall.exe /S).")
        self.wine(self.install_root / "uninstall.exe", "/S")
        # NSIS's uninstaller runs from a copy of itself, so it may still be at
        # work when the first process returns.
        gone = self.wait_for(lambda: not self.install_root.exists(), 60)
        self.check("the installation folder is gone", gone)
        shortcuts = list((self.local_app_data().parent / "Roaming").rglob(f"{APP_NAME}.lnk"))
        self.check("the Start-menu shortcut is gone", not shortcuts)

    def first_installation(self):
        self.say("")
        self.say("6. An installation of only the updater and its settings: its first start "
                 "downloads and installs the published version.")
        self.bin.mkdir(parents=True)
        shutil.copyfile(self.updater_exe, self.bin / "updater.exe")
        shutil.copyfile(self.settings, self.bin / "updater.cfg")
        titles = self.work / "titles.log"
        complete = f"{APP_NAME} - Installation Complete"
        watcher = self.wine(self.window_tool, "watch", APP_NAME, titles, complete, 90000, wait=False)
        run = self.wine(self.bin / "updater.exe", wait=False)
        watched = watcher.wait(timeout=STEP_TIMEOUT) == 0
        self.check("the progress window went through downloading and installing to complete",
                   watched)
        seen = titles.read_text().splitlines() if titles.exists() else []
        self.say("     window titles seen: " + " | ".join(seen))
        self.check("the title named the download",
                   f"{APP_NAME} - Downloading Updates" in seen, str(seen))
        if watched:
            self.screenshot(complete, "complete")
            self.say("     The user clicks \"OK\".")
            self.wine(self.window_tool, "click-ok", complete, 30000)
        code = run.wait(timeout=STEP_TIMEOUT)
        self.check("the updater exited with 0 after OK", code == 0, f"exit {code}")
        self.check("version 2.0 is installed", (self.versions / "2.0/updater.exe").exists())
        current = json.loads((self.bin / "current.json").read_text())
        self.check("current.json names version 2.0", current.get("version") == "2.0")
        self.check("nothing is left staged", not (self.bin / "patch.exe").exists())
        self.check("the application was not started", self.app_log() == [])

    def normal_start(self):
        self.say("")
        self.say("3. The user starts the application (through the updater) while 2.0 is published.")
        code = self.updater("--open", "report.txt")
        self.check("the updater exited with 0", code == 0, f"exit {code}")
        self.check("sample app 1.0 was started with the user's arguments",
                   self.wait_for(lambda: any("Sample App 1.0" in line and
                                             line.endswith(" --open report.txt")
                                             for line in self.app_log())), str(self.app_log()))
        self.check("version 2.0 was downloaded, verified and staged",
                   (self.bin / "patch.exe").exists() and (self.bin / "patch.json").exists())
        staged = (self.bin / "patch.json").read_bytes() if (self.bin / "patch.json").exists() else b""
        self.check("the staged manifest is the server's, byte for byte",
                   staged == (self.served / "version.json").read_bytes())

    def pending_update(self):
        self.say("")
        self.say("4. The next start installs 2.0 under the progress window and starts it.")
        code = self.updater("--open", "report.txt")
        self.check("the updater exited with 0", code == 0, f"exit {code}")
        self.check("version 2.0 is installed", (self.versions / "2.0/updater.exe").exists())
        new_version = self.versions / "2.0"
        self.check("the new version's executable was started with the user's arguments",
                   self.wait_for(lambda: any(
                       "Sample App 2.0" in line and "versions\\2.0\\updater.exe" in line
                       and line.endswith(" --open report.txt")
                       for line in self.app_log(new_version))),
                   str(self.app_log(new_version)))
        self.check("the staged files are gone",
                   not (self.bin / "patch.exe").exists() and not (self.bin / "patch.json").exists())
        self.say("")
        self.say("   One more start: a normal start of 2.0, which removes the old version.")
        code = self.updater()
        self.check("the updater exited with 0", code == 0, f"exit {code}")
        self.check("version 1.0's directory was removed", not (self.versions / "1.0").exists())
        self.check("version 2.0 stays", (self.versions / "2.0/updater.exe").exists())
        self.check("no update is staged (the server's version is installed)",
                   not (self.bin / "patch.exe").exists())

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.log_file.close()
        subprocess.run(["wineserver", "-k"], env=self.wine_env, capture_output=True)
        if self.xvfb:
            self.xvfb.send_signal(signal.SIGTERM)
            self.xvfb.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(Demo(*sys.argv[1:4]).main())
