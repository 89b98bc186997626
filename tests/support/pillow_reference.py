#!/usr/bin/python3
"""Decodes image files with Pillow, for tests that compare a reader's pixels with a reference.

Usage: pillow_reference.py [--frame N] OUTDIR FILE...
       (run with Debian's /usr/bin/python3, which has Pillow)

For the n-th FILE it writes OUTDIR/<n>.ref: a text line "width height mode frames\\n" (mode is
Pillow's mode of the decoded frame, frames the number of frames the file has), then width x height
x 4 bytes red, green, blue, alpha at 8 bits (alpha 255 where the image has none). With --frame N
the N-th frame (from 0) is decoded, as Pillow composes it. A file Pillow cannot read, or that has
no such frame, gets no .ref. Exit status 77 when Pillow is missing.
"""
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)


def main():
    args = sys.argv[1:]
    frame = 0
    if args[:1] == ["--frame"]:
        frame = int(args[1])
        args = args[2:]
    outdir, files = args[0], args[1:]
    for index, path in enumerate(files):
        try:
            im = Image.open(path)
            frames = getattr(im, "n_frames", 1)
            if frame:
                im.seek(frame)
            im.load()
            w, h = im.size
            mode = im.mode
            rgba = im.convert("RGBA").tobytes()
        except Exception:
            continue
        with open("%s/%d.ref" % (outdir, index), "wb") as out:
            out.write(b"%d %d %s %d\n" % (w, h, mode.encode(), frames))
            out.write(rgba)


main()
