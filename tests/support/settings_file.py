"""The one builder of updater.cfg for the Python tests, as settings_file.h is
for the C++ ones: the nine keys with the values most tests use, and the keys a
test changes."""

import json

DEFAULTS = {
    "appName": "Sample", "currentVersion": "current.json", "patchVersion": "patch.json",
    "tmpPatch": "tmp.exe", "patch": "patch.exe", "app": "app.exe", "versionsDir": "versions\\",
    "versionUrl": "https://example.test/version.json", "publicKey": "",
}


def settings_document(**changed):
    """The settings file's text, every key in the updater's order; changed keys replace
    theirs, other keys are added at the end."""
    return json.dumps({**DEFAULTS, **changed})
