#!/usr/bin/python3
# What --pdfa costs a command-line run: quirelle-convert makes the same one-page document with and
# without --pdfa, alternately, many times, and the processor time (user + system) of each run is
# summed from the operating system's accounting, which a shared, busy machine disturbs far less
# than wall time. Inputs: a 150-dpi A4 photo as an RGB JPEG and as a CMYK JPEG (passed through;
# the CMYK page brings the press profile into the PDF/A document). The goal: 2 ms at most.
#   bench/pdfa_cost.py [BUILD] [RUNS]
import os, statistics, sys, tempfile
from PIL import Image

build = sys.argv[1] if len(sys.argv) > 1 else 'build'
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
program = os.path.abspath(os.path.join(build, 'bin', 'quirelle-convert'))

def cpu_ms(args):
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execv(program, [program] + args)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit('quirelle-convert failed: ' + ' '.join(args))
    return (usage.ru_utime + usage.ru_stime) * 1000

with tempfile.TemporaryDirectory() as d:
    os.environ['SOURCE_DATE_EPOCH'] = '1796823902'
    photo = Image.effect_noise((1240, 1754), 60).convert('RGB')
    photo.save(os.path.join(d, 'rgb.jpg'), quality=85)
    photo.convert('CMYK').save(os.path.join(d, 'cmyk.jpg'), quality=85)
    out = os.path.join(d, 'out.pdf')
    for name in ('rgb.jpg', 'cmyk.jpg'):
        page = os.path.join(d, name)
        plain, pdfa = [], []
        for _ in range(runs):
            plain.append(cpu_ms([page, '-o', out]))
            pdfa.append(cpu_ms(['--pdfa', page, '-o', out]))
        p, a = statistics.median(plain), statistics.median(pdfa)
        print('%-9s plain %6.2f ms  --pdfa %6.2f ms  difference %+.2f ms (medians of %d runs, processor time)'
              % (name, p, a, a - p, runs))
