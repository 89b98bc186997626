#!/usr/bin/python3
"""Makes the large GIF, PCX and Targa files of bench_palette_formats, and times Pillow decoding them.

Usage: palette_formats.py make DIR       writes photo.gif, photo8.pcx, photo24.pcx, photo.tga, photo-rle.tga
       palette_formats.py time FILE RUNS  prints the best decode time of Pillow in seconds
Run with Debian's /usr/bin/python3, which has Pillow.
"""
import sys
import time

from PIL import Image

W, H = 4000, 3000


def photo():
    # A smooth picture with fine noise: neither trivially compressible nor pure noise.
    noise = Image.effect_noise((W, H), 24)
    grad = Image.linear_gradient("L").resize((W, H))
    mandel = Image.effect_mandelbrot((W, H), (-2.0, -1.2, 1.0, 1.2), 64)
    red = Image.blend(grad, noise, 0.3)
    green = Image.blend(mandel, noise, 0.2)
    blue = Image.blend(grad.transpose(Image.Transpose.ROTATE_180), mandel, 0.5)
    return Image.merge("RGB", (red, green, blue))


def main():
    if sys.argv[1] == "make":
        out = sys.argv[2]
        rgb = photo()
        pal = rgb.quantize(256)
        pal.save(out + "/photo.gif")
        pal.save(out + "/photo8.pcx")
        rgb.save(out + "/photo24.pcx")
        rgb.save(out + "/photo.tga")
        rgb.save(out + "/photo-rle.tga", compression="tga_rle")
    else:
        best = None
        for _ in range(int(sys.argv[3])):
            start = time.perf_counter()
            with Image.open(sys.argv[2]) as im:
                im.load()
            t = time.perf_counter() - start
            best = t if best is None else min(best, t)
        print("%.6f" % best)


main()
