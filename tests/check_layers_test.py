#!/usr/bin/env python3
"""scripts/check-layers on small trees of its own: each case writes one file with one include
into a temporary tree (cases of different files share one) and says whether the include may
stand.

  check_layers_test.py CHECK_LAYERS
"""
import os
import subprocess
import sys
import tempfile

# Headers every tree has, so an include names a real file.
HEADERS = [
    "src/base/file.h", "src/platform/prefix.h", "src/logger/logger.h", "src/skin/window.h",
    "src/settings/settings_store.h", "src/drask/drask.h", "src/installer/config/global_config.h",
    "src/installer/tool/app_detail.h", "src/installer/tool/unzip_tool.h", "src/installer/toast/toast.h",
    "src/installer/report/report.h", "src/installer/task/install.h", "src/installer/frontend/install_ui.h",
    "src/installer/diagnosis/feedback.h", "plugins/archive7z/archive7z.h",
]

# (name, file written, its include, may it stand)
CASES = [
    ("platform on base", "src/platform/volume.cpp", "base/file.h", False),
    ("base on platform", "src/base/file.cpp", "platform/prefix.h", False),
    ("base climbing by a relative path", "src/base/text.cpp", "../platform/prefix.h", False),
    ("logger on skin", "src/logger/logger.cpp", "skin/window.h", False),
    ("skin on logger", "src/skin/window.cpp", "logger/logger.h", True),
    ("settings on logger", "src/settings/settings_store.cpp", "logger/logger.h", True),
    ("drask on platform", "src/drask/drask.cpp", "platform/prefix.h", False),
    ("drask on base", "src/drask/drask.cpp", "base/file.h", True),
    ("drask's own header", "src/drask/slice.cpp", "drask.h", True),
    ("config on the task", "src/installer/config/x.cpp", "installer/task/install.h", False),
    ("report beside tool", "src/installer/report/report.cpp", "installer/tool/app_detail.h", False),
    ("tool beside toast", "src/installer/tool/app_detail.cpp", "installer/toast/toast.h", False),
    ("task on toast", "src/installer/task/install.cpp", "installer/toast/toast.h", True),
    ("diagnosis on the plugin loader", "src/installer/diagnosis/package.cpp", "installer/tool/unzip_tool.h", True),
    ("diagnosis on the rest of tool", "src/installer/diagnosis/package.cpp", "installer/tool/app_detail.h", False),
    ("diagnosis on report", "src/installer/diagnosis/feedback.cpp", "installer/report/report.h", True),
    ("frontend on toast", "src/installer/frontend/install_ui.cpp", "installer/toast/toast.h", False),
    ("frontend on diagnosis", "src/installer/frontend/install_ui.cpp", "installer/diagnosis/feedback.h", True),
    ("boot on frontend", "src/installer/boot/main.cpp", "installer/frontend/install_ui.h", True),
    ("frontend on boot", "src/installer/frontend/install_ui.cpp", "installer/boot/main.h", False),
    ("the plugin loader on the plugin", "src/installer/tool/unzip_tool.cpp", "archive7z.h", True),
    ("config on the plugin", "src/installer/config/x.cpp", "archive7z.h", False),
    ("the plugin on base", "plugins/archive7z/archive7z.cpp", "base/file.h", False),
    ("a tool on the installer", "tools/tavrins-stamp/main.cpp", "installer/config/global_config.h", True),
    ("a module the layers do not know", "src/newmod/a.cpp", "base/file.h", False),
]


def make_tree(root, files):
    """The common headers and `files` ({path: include}) under `root`."""
    for h in HEADERS + ["src/installer/boot/main.h"]:
        os.makedirs(os.path.join(root, os.path.dirname(h)), exist_ok=True)
        with open(os.path.join(root, h), "w") as f:
            f.write("#pragma once\n")
    for file, include in files.items():
        path = os.path.join(root, file)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write('// case\n#include <vector>\n#include "%s"\n' % include)


def trees_of(cases):
    """The cases in as few trees as their files allow (a file holds one case)."""
    trees = []
    for case in cases:
        tree = next((t for t in trees if case[1] not in {c[1] for c in t}), None)
        if tree is None:
            tree = []
            trees.append(tree)
        tree.append(case)
    return trees


def check_tree(check, cases):
    """Runs the check on a tree of `cases`; the failures found."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-layers-") as root:
        make_tree(root, {c[1]: c[2] for c in cases})
        r = subprocess.run([check, root], capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    expected = 0 if all(c[3] for c in cases) else 1
    if r.returncode != expected:
        names = ", ".join(c[0] for c in cases)
        failures.append(f"{names}: exit {r.returncode}, expected {expected} (output: {r.stdout.strip()!r})")
    for name, file, include, may_stand in cases:
        own = [l for l in lines if l.startswith(file + ":")]
        if may_stand and own:
            failures.append(f"{name}: refused: {own}")
        if not may_stand and not own:
            failures.append(f"{name}: not refused, or the fault line does not name {file}: {r.stdout.strip()!r}")
    return failures


def main():
    check = sys.argv[1]
    # Several cases share a tree: each refused case has its line naming its file, no other
    # case has one, and the exit code is 1 when a case is refused. The cases that may stand
    # also get trees of their own, which pass with 0. (A tree per case would start the
    # interpreter 25 times.)
    failures = []
    for tree in trees_of(CASES) + trees_of([c for c in CASES if c[3]]):
        failures += check_tree(check, tree)
    for m in failures:
        print("FAIL", m)
    print(f"{len(CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
