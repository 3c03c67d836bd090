#!/usr/bin/env python3
"""The demonstration: two releases of a sample application, published with
updater-publish, served on 127.0.0.1 and installed by the real updater.exe
under Wine: the first installer puts the updater, its settings and version
1.0 into the per-user layout (%LOCALAPPDATA%\Programs\Sample App\), the
updater brings it to version 2.0, and the uninstaller removes it; then an
installation of only the updater downloads its first version itself.

Usage: demo.py BUILD_NATIVE BUILD_MINGW DIST_DIR
Prints each step in plain words and exits 0 only when every step did what it
should. Screenshots of the window go to DIST_DIR/screenshots.
"""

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
        self.release = self.work / "release"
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
        release = self.release

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(release), **kwargs)

            def log_message(self, *args):
                pass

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

    def build_release(self, version, base_url):
        self.say(f"Building version {version} of the sample application and its installer...")
        app = self.mingw / f"demo/sample-app-{version}.exe"
        package = self.work / f"sample-{version}-setup.exe"
        # The version as the inside of a JSON string, ASCII only: NSIS's
        # FileWrite writes the ANSI code page.
        version_json = json.dumps(version)[1:-1]
        self.run("makensis", "-V2", f"-DVERSION={version}", f"-DVERSION_JSON={version_json}",
                 f"-DAPP_EXE={app}", f"-DOUTFILE={package}", ROOT / "demo/installer.nsi")
        self.say(f"Publishing version {version}: package, signature and manifest...")
        self.release.mkdir(exist_ok=True)
        hosted = self.release / package.name
        shutil.copyfile(package, hosted)
        self.publish("manifest", "--version", version, "--url", f"{base_url}/{package.name}",
                     "--package", hosted, "--key", self.keys / "private.pem", "--silent", "true",
                     "--config", self.settings, "--out", self.release / "version.json")
        verdict = subprocess.run([str(self.publish_tool), "verify", str(hosted),
                                  str(self.release / "version.json"), "--public-key",
                                  str(self.keys / "public.pem")], capture_output=True, text=True)
        self.check(f"updater-publish verify accepts release {version}", verdict.returncode == 0,
                   verdict.stdout + verdict.stderr)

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
            self.say(f"Serving the release folder at {base_url}/")
            self.say("Writing the updater's settings with updater-publish config...")
            self.settings = self.work / "updater.cfg"
            self.publish("config", "--app-name", APP_NAME, "--current-version", "current.json",
                         "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                         "patch.exe", "--app", "sample.exe", "--versions-dir", "versions\\",
                         "--updater-dir", "program\\bin\\",
                         "--version-url", f"{base_url}/version.json", "--public-key",
                         self.keys / "public.pem", "--out", self.settings)
            self.build_release("1.0", base_url)

            self.use_installation(APP_NAME)
            self.first_installer()
            self.start_installed_version()
            self.build_release("2.0", base_url)
            self.check_live_release()
            self.normal_start()
            self.pending_update()
            self.uninstall()

            self.use_installation(APP_NAME + " (updater only)")
            self.first_installation()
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
        self.say("1. The user runs the first installer (demo/first_installer.nsi), silently.")
        setup = self.work / "sample-app-setup.exe"
        self.run("makensis", "-V2", f"-DAPP_NAME={APP_NAME}", "-DVERSION=1.0",
                 "-DVERSION_JSON=1.0", f"-DUPDATER_EXE={self.updater_exe}",
                 f"-DUPDATER_CFG={self.settings}",
                 f"-DAPP_EXE={self.mingw / 'demo/sample-app-1.0.exe'}", f"-DOUTFILE={setup}",
                 ROOT / "demo/first_installer.nsi")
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

    def check_live_release(self):
        self.say("")
        self.say("Checking the live release as an installed 1.0 will see it "
                 "(updater-publish check):")
        result = subprocess.run([str(self.publish_tool), "check", "--config",
                                 str(self.bin / "updater.cfg"), "--installed", "1.0"],
                                capture_output=True, text=True, timeout=STEP_TIMEOUT)
        for line in result.stdout.splitlines():
            self.say("     " + line)
        self.check("updater-publish check says 1.0 would stage 2.0",
                   result.returncode == 0 and '"2.0"' in result.stdout,
                   result.stdout + result.stderr)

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
                   staged == (self.release / "version.json").read_bytes())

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
        subprocess.run(["wineserver", "-k"], env=self.wine_env, capture_output=True)
        if self.xvfb:
            self.xvfb.send_signal(signal.SIGTERM)
            self.xvfb.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(Demo(*sys.argv[1:4]).main())
