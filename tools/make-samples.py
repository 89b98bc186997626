#!/usr/bin/python3
"""Makes the demo's sample images in samples/ (run once; the results are committed).

scanned-letter.pbm: a letter page as a 100-dpi black-and-white scan (set in DejaVu Serif,
turned a little and speckled as a flatbed scan is). drawing.png: a drawing with a transparent
background and a half-transparent shadow. The photo, hibiscus.jpeg, is not made here: it is a
public-domain picture copied as it is (see samples/README.md).
"""
import random
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

out = Path(sys.argv[1] if len(sys.argv) > 1 else "samples")
random.seed(7)

LETTER = """Quirelle Sample Documents
12 December 2026

Dear reader,

This page was drawn by the project and scanned by nobody: it stands in for
the letters, receipts and forms that people feed to a flatbed scanner. It is
a black-and-white image of 850 by 1100 pixels, as a 100-dpi scan of a
letter-size sheet would be, turned by a fraction of a degree and speckled
with the dust that every glass plate collects.

Quirelle puts it on a page of its own, beside a photograph and a drawing
with a transparent background, and writes all three into one PDF and one
PostScript document. Black-and-white pages stay black and white; the
photograph keeps its colours; where the drawing is transparent, the paper
shows through.

With kind regards,

The Quirelle developers"""

serif = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", 17)
bold = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf", 26)
page = Image.new("L", (850, 1100), 255)
draw = ImageDraw.Draw(page)
y = 90
for i, line in enumerate(LETTER.split("\n")):
    draw.text((90, y), line, font=bold if i == 0 else serif, fill=0)
    y += 44 if i == 0 else 27
page = page.rotate(0.4, resample=Image.BICUBIC, fillcolor=255)
pixels = page.load()
for _ in range(900):  # dust
    x, y = random.randrange(850), random.randrange(1100)
    pixels[x, y] = 0
page.point(lambda v: 255 if v > 150 else 0).convert("1").save(out / "scanned-letter.pbm")

drawing = Image.new("RGBA", (400, 300), (0, 0, 0, 0))
d = ImageDraw.Draw(drawing)
d.ellipse((70, 250, 330, 285), fill=(0, 0, 0, 90))                      # shadow
d.rectangle((100, 140, 300, 260), fill=(236, 200, 120, 255), outline=(90, 60, 30, 255), width=4)
d.polygon([(80, 145), (200, 40), (320, 145)], fill=(190, 50, 40, 255), outline=(90, 30, 20, 255))
d.rectangle((180, 190, 225, 260), fill=(110, 70, 40, 255))               # door
d.rectangle((120, 165, 160, 200), fill=(150, 200, 240, 255), outline=(60, 60, 60, 255), width=3)
d.rectangle((245, 165, 285, 200), fill=(150, 200, 240, 255), outline=(60, 60, 60, 255), width=3)
d.ellipse((330, 20, 380, 70), fill=(250, 210, 40, 200))                 # sun
drawing.save(out / "drawing.png", optimize=True)
