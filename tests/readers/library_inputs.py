#!/usr/bin/python3
"""Makes the inputs of the library-backed readers' tests with the libraries' own tools, and their
reference decodings with the libraries' own decoders.

Usage: library_inputs.py DIR   (run with Debian's /usr/bin/python3, which has Pillow)

Pictures are drawn with Pillow and saved as PNG; then cwebp and img2webp (libwebp), heif-enc
(libheif, with x265 for HEIC and aom for AVIF) and opj_compress (OpenJPEG) make the inputs, and
dwebp, heif-convert and opj_decompress decode them into ref-*.png / ref-*.pgm. Two inputs are
changed by hand after the tool made them: turned.heic gets an 'irot' and an 'imir' property (no
Debian tool writes them), and sycc.j2k is made from planes of Y, Cb and Cr, Cb and Cr subsampled
2 x 2, which decoders take as sYCC. Exit status 77 when Pillow or a tool is missing.
"""
import os
import shutil
import struct
import subprocess
import sys

try:
    from PIL import Image, ImageDraw
except ImportError:
    sys.exit(77)

TOOLS = ["cwebp", "dwebp", "img2webp", "heif-enc", "heif-convert", "opj_compress", "opj_decompress"]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def picture(size=(90, 60), shift=0):
    im = Image.new("RGB", size, (250, 250, 240))
    d = ImageDraw.Draw(im)
    d.rectangle((10 + shift, 8, 50 + shift, 40), fill=(200, 30, 40))
    d.ellipse((40, 20 + shift, 85, 55), fill=(30, 90, 200))
    d.line((0, size[1] - 1, size[0] - 1, 0), fill=(20, 20, 20), width=3)
    return im


def with_alpha(im):
    im = im.convert("RGBA")
    alpha = Image.linear_gradient("L").resize(im.size).rotate(90)
    im.putalpha(alpha)
    return im


# --- boxes of an ISO base media file (HEIF)

def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        yield at, size, kind.decode("latin-1")
        at += size


def add_transformations(path_in, path_out):
    """Gives the primary item an 'irot' (90 degrees anticlockwise) and an 'imir' (about the
    vertical axis) property, essential, after its others: the sizes of the boxes around them grow
    and the item locations (mdat follows meta) move by as much."""
    data = bytearray(open(path_in, "rb").read())
    meta = next((a, s) for a, s, k in boxes(data, 0, len(data)) if k == "meta")
    children = list(boxes(data, meta[0] + 12, meta[0] + meta[1]))
    find = lambda kind, items: next((a, s) for a, s, k in items if k == kind)
    pitm = find("pitm", children)
    primary = struct.unpack(">H", data[pitm[0] + 12:pitm[0] + 14])[0]
    iprp = find("iprp", children)
    ipco = find("ipco", list(boxes(data, iprp[0] + 8, iprp[0] + iprp[1])))
    ipma = find("ipma", list(boxes(data, iprp[0] + 8, iprp[0] + iprp[1])))
    count = len(list(boxes(data, ipco[0] + 8, ipco[0] + ipco[1])))
    new_props = struct.pack(">I4sB", 9, b"irot", 1) + struct.pack(">I4sB", 9, b"imir", 1)
    version, flags = data[ipma[0] + 8], int.from_bytes(data[ipma[0] + 9:ipma[0] + 12], "big")
    assert version == 0 and not (flags & 1)
    # Walk the ipma entries to the primary item's; add two one-byte associations to it.
    at = ipma[0] + 16
    for _ in range(struct.unpack(">I", data[ipma[0] + 12:ipma[0] + 16])[0]):
        item, n = struct.unpack(">HB", data[at:at + 3])
        if item == primary:
            data[at + 2] = n + 2
            insert_at = at + 3 + n
            break
        at += 3 + n
    grow = len(new_props) + 2
    assert ipco[0] < ipma[0]
    # The later insertion first, so that the earlier positions still hold.
    data[insert_at:insert_at] = bytes([0x80 | (count + 1), 0x80 | (count + 2)])
    data[ipco[0] + ipco[1]:ipco[0] + ipco[1]] = new_props

    def grow_box(at, by):
        data[at:at + 4] = struct.pack(">I", struct.unpack(">I", data[at:at + 4])[0] + by)

    grow_box(meta[0], grow)
    grow_box(iprp[0], grow)
    grow_box(ipco[0], len(new_props))
    grow_box(ipma[0] + len(new_props), 2)
    # The item locations point into mdat, which follows meta: they move by as much.
    iloc = find("iloc", children)
    iloc = (iloc[0] + (grow if iloc[0] > iprp[0] else 0), iloc[1])
    version = data[iloc[0] + 8]
    sizes = data[iloc[0] + 12], data[iloc[0] + 13]
    offset_size, length_size, base_size = sizes[0] >> 4, sizes[0] & 15, sizes[1] >> 4
    index_size = sizes[1] & 15 if version in (1, 2) else 0
    at = iloc[0] + 14
    items = struct.unpack(">H", data[at:at + 2])[0]
    at += 2

    def field(n):
        nonlocal at
        value = int.from_bytes(data[at:at + n], "big") if n else 0
        at += n
        return value

    def shift(n):
        value = int.from_bytes(data[at:at + n], "big")
        if n and value:
            data[at:at + n] = (value + grow).to_bytes(n, "big")
        return field(n)

    for _ in range(items):
        field(2)
        if version in (1, 2):
            field(2)
        field(2)
        base = shift(base_size)
        for _ in range(field(2)):
            field(index_size)
            if base == 0:
                shift(offset_size)
            else:
                field(offset_size)
            field(length_size)
    open(path_out, "wb").write(bytes(data))


def main():
    d = sys.argv[1]
    if any(shutil.which(t) is None for t in TOOLS):
        sys.exit(77)
    p = lambda name: os.path.join(d, name)
    picture().save(p("pic.png"))
    picture().convert("L").save(p("gray.png"))
    picture().convert("L").save(p("gray.pgm"))
    with_alpha(picture()).save(p("alpha.png"))
    # 16-bit gray: a ramp over the whole range.
    deep = Image.new("I", (64, 40))
    deep.putdata([(x * 1021 + y * 37) % 65536 for y in range(40) for x in range(64)])
    deep.convert("I;16").save(p("deep.png"))

    # WebP: lossy, lossless with alpha, and an animation whose later frames cover part of the
    # canvas (img2webp keeps each frame's own pixels where they differ).
    run("cwebp", "-q", "80", p("pic.png"), "-o", p("pic.webp"))
    run("cwebp", "-lossless", p("alpha.png"), "-o", p("alpha.webp"))
    run("cwebp", "-q", "70", p("alpha.png"), "-o", p("alpha-lossy.webp"))
    frames = []
    for i in range(3):
        name = p("frame%d.png" % i)
        with_alpha(picture(shift=8 * i)).save(name) if i == 1 else picture(shift=8 * i).save(name)
        frames.append(name)
    run("img2webp", "-loop", "0", "-lossy", frames[0], "-d", "100", frames[1], frames[2], "-o", p("anim.webp"))
    for name in ("pic", "alpha", "alpha-lossy"):
        run("dwebp", p(name + ".webp"), "-o", p("ref-" + name + ".webp.png"))

    # HEIF and AVIF.
    run("heif-enc", "-q", "85", p("pic.png"), "-o", p("pic.heic"))
    run("heif-enc", "-q", "85", p("alpha.png"), "-o", p("alpha.heic"))
    run("heif-enc", "-q", "85", p("pic.png"), p("gray.png"), "-o", p("coll.heic"))
    run("heif-enc", "-A", "-q", "85", p("pic.png"), "-o", p("pic.avif"))
    run("heif-enc", "-A", "-q", "85", p("alpha.png"), "-o", p("alpha.avif"))
    add_transformations(p("pic.heic"), p("turned.heic"))
    # A phone's photo: Exif with the camera's name and an orientation (heif-enc keeps the block).
    exif = Image.Exif()
    exif[0x010F], exif[0x0110], exif[0x0112] = "Quirelle Phones", "QP-1", 6
    picture().save(p("exif.jpg"), quality=95, exif=exif.tobytes())
    run("heif-enc", "-q", "85", p("exif.jpg"), "-o", p("exif.heic"))
    for name in ("pic.heic", "alpha.heic", "pic.avif", "alpha.avif", "turned.heic"):
        run("heif-convert", p(name), p("ref-" + name + ".png"))
    run("heif-convert", p("coll.heic"), p("ref-coll.heic.png"))  # ref-coll.heic-1.png, -2.png

    # JPEG 2000: RGB, gray code stream, RGBA, 16-bit gray, and sYCC 4:2:0 from planes.
    run("opj_compress", "-i", p("pic.png"), "-o", p("pic.jp2"))
    run("opj_compress", "-i", p("gray.pgm"), "-o", p("gray.j2k"))
    run("opj_compress", "-i", p("alpha.png"), "-o", p("alpha.jp2"))
    run("opj_compress", "-i", p("deep.png"), "-o", p("deep.jp2"))
    rgb = picture()
    w, h = rgb.size
    ycc = rgb.convert("YCbCr")
    planes = bytes(ycc.getchannel("Y").tobytes())
    for channel in ("Cb", "Cr"):
        planes += ycc.getchannel(channel).resize(((w + 1) // 2, (h + 1) // 2), Image.BOX).tobytes()
    open(p("sycc.raw"), "wb").write(planes)
    run("opj_compress", "-i", p("sycc.raw"), "-o", p("sycc.j2k"), "-F", "%d,%d,3,8,u@1x1:2x2:2x2" % (w, h), "-mct", "0")
    for name in ("pic.jp2", "gray.j2k", "alpha.jp2", "sycc.j2k"):
        run("opj_decompress", "-i", p(name), "-o", p("ref-" + name + ".png"))
    run("opj_decompress", "-i", p("deep.jp2"), "-o", p("ref-deep.jp2.pgm"))


main()
