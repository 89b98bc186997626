#!/usr/bin/python3
"""How much a short run of quirelle-convert costs, beside libtiff's tiff2pdf in the same run.

    bench/startup_bench.py [BUILD] [RUNS]

For each job: processor time (user + system, from the kernel's accounting of the finished
process, the median of RUNS runs) and the shared libraries the process loaded (counted by the
dynamic loader, so libraries opened with dlopen count too). The jobs: --version; one A4 page of
text at 300 dpi as a single-strip CCITT G4 TIFF into a PDF; the same as a 20-page G4 TIFF. The
jobs take turns, one run of each per round, so that a change in the machine's load or clock
during the benchmark falls on every job alike.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21
convert = os.path.join(os.path.abspath(build), "bin", "quirelle-convert")


def cpu_ms_once(argv, cwd):
    """User + system time of one run of the command, in milliseconds."""
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit("failed: " + " ".join(argv))
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def libraries(argv, cwd):
    """The shared objects the dynamic loader mapped for the command (dlopen included)."""
    env = dict(os.environ, LD_DEBUG="files")
    out = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    names = set()
    for line in out.splitlines():
        if "generating link map" in line and "file=" in line:
            names.add(line.split("file=", 1)[1].split()[0])
    return len(names)


def measure(jobs, cwd):
    """The median processor time of each (heading, label, argv) job, the jobs taking turns."""
    times = [[] for _ in jobs]
    for _ in range(runs):
        for i, (_, _, argv) in enumerate(jobs):
            times[i].append(cpu_ms_once(argv, cwd))
    heading = None
    for (head, label, argv), samples in zip(jobs, times):
        if head != heading:
            heading = head
            if head:
                print(" " + head)
        print("  %-52s %8.2f ms CPU %4d libraries" % (label, statistics.median(samples), libraries(argv, cwd)),
              flush=True)


def need(tool):
    if not shutil.which(tool):
        raise SystemExit("%s is needed for this benchmark" % tool)
    return shutil.which(tool)


def main():
    for tool in ("gs", "tiffcp", "tiff2pdf"):
        need(tool)
    with tempfile.TemporaryDirectory() as work:
        pages = []
        for i in range(1, 21):
            lines = ["/Times-Roman findfont 11 scalefont setfont"]
            for y in range(780, 40, -14):
                lines.append("50 %d moveto (Page %d: The quick brown fox jumps over the lazy dog; 0123456789.) show" % (y, i))
            lines.append("showpage")
            with open(os.path.join(work, "text.ps"), "w") as f:
                f.write("\n".join(lines) + "\n")
            subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffg4", "-r300", "-sPAPERSIZE=a4",
                            "-sOutputFile=raw%d.tif" % i, "text.ps"], cwd=work, check=True)
            # One strip per page: the layout both programs copy without decoding.
            subprocess.run(["tiffcp", "-c", "g4", "-r", "100000", "raw%d.tif" % i, "page%d.tif" % i], cwd=work, check=True)
            pages.append("page%d.tif" % i)
        subprocess.run(["tiffcp"] + pages + ["all.tif"], cwd=work, check=True)
        tiff2pdf = need("tiff2pdf")
        print("Start-up and short jobs (median of %d runs)" % runs)
        one = "one A4 page, 300 dpi, single-strip G4 TIFF -> PDF"
        twenty = "20 such pages in one TIFF -> PDF"
        measure([
            ("", "quirelle-convert --version", [convert, "--version"]),
            (one, "quirelle-convert", [convert, "page1.tif", "--no-progress", "-o", "one.pdf"]),
            (one, "tiff2pdf", [tiff2pdf, "-o", "one-ref.pdf", "page1.tif"]),
            (twenty, "quirelle-convert", [convert, "all.tif", "--no-progress", "-o", "all.pdf"]),
            (twenty, "quirelle-convert -j 1", [convert, "all.tif", "-j", "1", "--no-progress", "-o", "all1.pdf"]),
            (twenty, "tiff2pdf", [tiff2pdf, "-o", "all-ref.pdf", "all.tif"]),
        ], work)

main()
