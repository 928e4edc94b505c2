#!/usr/bin/env python3
"""Indexing an archive's shadow files beside indexing the same files as a plain catalog.

Makes a tree of small text files in folders of ten, a disc image of it
(xorriso, Rock Ridge and Joliet) and the tree as the image gives it back;
writes the image's shadow files with `archiver_bench --rip`; then, with the
build tree's ciservice on a private session bus (ci_bench.py's set-up) and
the filter library registered, indexes the extracted tree as one catalog and
the shadow files as another, whose filter reads every member from the image.
Prints documents per second of each and their ratio.
Goal: the archive at least half the plain catalog's documents per second.

Then, with the settings server and the indexing service also registered,
runs a whole New Archive of the same image (`archiver_bench --new`: the
worker as the dialog starts it, on the archive catalog) and prints its time,
the time of each state and its floor (the quiet and merge polls).

    bench/archiver_index_bench.py [--build-dir build] [--files 2000] [--work DIR] [--keep]
                                  [--no-new]

ciservice indexes at idle priority: on a busy machine both rates fall, so
compare them within one run.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ci_bench  # noqa: E402


def make_tree(tree, files):
    for i in range(files):
        folder = os.path.join(tree, "set%d" % (i // 1000), "folder%d" % (i // 10))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%d.txt" % (i % 10)), "w") as f:
            f.write("small file %d about a lighthouse%d and the harbour\n" % (i, i % 97))


def documents(status):
    m = re.search(r"(\d+) documents", status)
    return int(m.group(1)) if m else 0


def new_archive(build, lumora, image):
    """The whole New Archive of `image`, as the archiver's dialog runs it."""
    state = os.path.join(lumora.env["XDG_STATE_HOME"], "Brevimark", "Lumora")
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "system.xml"), "w") as f:
        f.write("<properties><user name='me'/><repository><user location=''/>"
                "<system location='%s'/></repository><CIS><catalogs/></CIS></properties>" % state)
    for program in ("settings/qorProperties", "indexsvc/qorLumoraSvc"):
        subprocess.run([os.path.join(build, program), "-RegServer"], env=lumora.env, check=True)
    subprocess.run([os.path.join(build, "platform", "com", "qorregsvr"),
                    os.path.join(build, "platform", "index", "libindexadmin.so")], env=lumora.env, check=True)
    run = subprocess.run([os.path.join(build, "bench", "archiver_bench"), "--new", image, "Whole"],
                         env=lumora.env, stdout=subprocess.PIPE)
    sys.stdout.write(run.stdout.decode())
    if run.returncode != 0:
        print("New Archive failed (exit %d)" % run.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--work", help="folder to work in (default: a new temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--no-new", action="store_true", help="skip the whole New Archive")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    needed = [os.path.join(build, p) for p in (
        "platform/index/ciservice", "platform/index/cifilterhost", "platform/index/ciadmin",
        "platform/com/qorregsvr", "filters/libqorFilters.so", "bench/archiver_bench",
        "settings/qorProperties", "indexsvc/qorLumoraSvc", "platform/index/libindexadmin.so")]
    for path in needed:
        if not os.path.exists(path):
            sys.exit("archiver_index_bench: %s is not built" % path)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="archiver-index-bench.")
    os.makedirs(work, exist_ok=True)

    tree, image = os.path.join(work, "made"), os.path.join(work, "bench.iso")
    extracted = os.path.join(work, "tree")
    for path in (tree, extracted):
        shutil.rmtree(path, ignore_errors=True)
    make_tree(tree, args.files)
    subprocess.run(["xorriso", "-outdev", image, "-volid", "BENCH", "-joliet", "on", "-rockridge", "on",
                    "-map", tree, "/"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", extracted],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print("corpus: %d files" % args.files)

    lumora = ci_bench.Lumora(build, work)
    results = {}
    try:
        # The shadow-file filter reads only shadow files of the archive store.
        written, shadows = subprocess.run(
            [os.path.join(build, "bench", "archiver_bench"), "--rip", image, "Bench"], env=lumora.env,
            check=True, stdout=subprocess.PIPE).stdout.decode().strip().split(" ", 1)
        print("%s shadow files in %s" % (written, shadows))
        lumora.start_bus()
        subprocess.run([os.path.join(build, "platform", "com", "qorregsvr"),
                        os.path.join(build, "filters", "libqorFilters.so")], env=lumora.env, check=True)
        subprocess.run([lumora.program("ciservice"), "-RegServer"], env=lumora.env, check=True)
        lumora.daemon = subprocess.Popen([lumora.program("ciservice")], env=lumora.env)
        while "indexer running" not in lumora.ciadmin("list"):
            time.sleep(0.05)
        for name, folder in (("Plain", extracted), ("Archive", shadows)):
            start = time.perf_counter()
            lumora.ciadmin("create", name, folder, os.path.join(work, "catalogs", name))
            lumora.ciadmin("wait", name, "3600")
            elapsed = time.perf_counter() - start
            status = lumora.ciadmin("status", name).strip()
            found = lumora.ciadmin("rows", name, "lighthouse7").strip()
            results[name] = (documents(status), elapsed)
            print("%s: %s" % (name, status))
            print("  %.2f s, %.0f documents/s; \"lighthouse7\" found in %d rows" % (
                elapsed, documents(status) / elapsed, len(found.splitlines()) if found else 0))
        if not args.no_new:
            new_archive(build, lumora, image)
    finally:
        lumora.stop()
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
    plain, archive = (results[n][0] / results[n][1] for n in ("Plain", "Archive"))
    ratio = archive / plain if plain else 0.0
    print("archive/plain documents per second: %.2f (goal at least 0.5: %s)" % (
        ratio, "met" if ratio >= 0.5 else "not met"))


if __name__ == "__main__":
    main()
