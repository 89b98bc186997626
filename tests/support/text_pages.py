#!/usr/bin/python3
"""Renders pages of text for the text-recognition tests, and says where every word was drawn.

Usage: text_pages.py OUTDIR NAME:KIND:FORMAT:TURN ...
       (run with Debian's /usr/bin/python3, which has Pillow)

Each page is half an A4 sheet at 300 dpi (2480 x 1754 pixels, 300 dpi in the file), black text in
DejaVu fonts at 11 points on white, written as OUTDIR/NAME.png, .tif or .jpg. KIND is "plain"
(one column of English), "columns" (two columns of English, read column by column), "cyrillic"
(one column of Russian) or "a4-N" (a whole A4 sheet of English, 2480 x 3508, the text starting
at its N-th word, for benchmarks). FORMAT is "png" (8-bit gray), "g4" (1-bit TIFF, CCITT Group 4) or "jpg"
(colour JPEG on a cream paper, quality 80). TURN (0, 90, 180 or 270) turns the finished page that
many degrees clockwise, as a sheet fed the wrong way round.

For every page it writes OUTDIR/NAME.words: a first line "width height" of the upright page, then
one line per word in reading order: left, top, right and bottom of the word's ink on the upright
page (pixels), then the word, separated by tabs. Exit status 77 when Pillow or the fonts are missing.
"""
import os
import sys

try:
    from PIL import Image, ImageDraw, ImageFont
except ImportError:
    sys.exit(77)

FONTS = "/usr/share/fonts/truetype/dejavu/"
WIDTH, HEIGHT = 2480, 1754
SIZE = 46  # 11 points at 300 dpi
LEADING = 58
MARGIN = 150

ENGLISH = (
    "When the first scanners reached ordinary offices, most people kept their letters in grey "
    "cabinets and searched them by memory. A scanned page was only a picture of paper: it could "
    "be shown and printed, but nobody could find a sentence in it or copy a number out of it. "
    "Text recognition changed that slowly. The program looks at the dark shapes on the page, "
    "groups them into letters, words and lines, and guesses which characters they are. A good "
    "guess needs a clean image, a sensible resolution and a language model that knows which "
    "words are likely. Modern engines read printed pages almost without mistakes, and a document "
    "that carries their words behind its pictures can be searched like any other file. The words "
    "stay invisible, so the page looks exactly as the paper did, while the reader can select a "
    "line, copy an address or jump to every place where a name appears. Archives value this "
    "because a collection of thousands of pages becomes useful only when people can find things "
    "in it quickly and without opening every single folder by hand."
).split()

RUSSIAN = (
    "Когда первые сканеры появились в обычных конторах, люди хранили письма в серых шкафах и "
    "искали их по памяти. Отсканированная страница была только картинкой бумаги: её можно было "
    "показать и напечатать, но нельзя было найти в ней предложение или скопировать число. "
    "Распознавание текста изменило это. Программа смотрит на тёмные знаки на странице, собирает "
    "их в буквы, слова и строки и угадывает, какие это символы. Хороший результат требует "
    "чистого изображения, разумного разрешения и языковой модели, которая знает вероятные слова."
).split()


def font(kind):
    name = "DejaVuSans.ttf" if kind == "cyrillic" else "DejaVuSerif.ttf"
    return ImageFont.truetype(os.path.join(FONTS, name), SIZE)


def lay_out(draw, face, words, left, right, top, bottom):
    """Draws words from the left edge in lines no wider than right - left; returns the boxes of
    the words drawn, in order, and the words that did not fit."""
    space = draw.textlength(" ", font=face)
    boxes = []
    x, y = left, top
    for i, word in enumerate(words):
        width = draw.textlength(word, font=face)
        if x > left and x + width > right:
            x, y = left, y + LEADING
        if y + LEADING > bottom:
            return boxes, words[i:]
        draw.text((x, y), word, font=face, fill=0)
        l, t, r, b = draw.textbbox((x, y), word, font=face)
        boxes.append((l, t, r, b, word))
        x += width + space
    return boxes, []


def render(kind):
    height = 2 * HEIGHT if kind.startswith("a4-") else HEIGHT
    page = Image.new("L", (WIDTH, height), 255)
    draw = ImageDraw.Draw(page)
    face = font(kind)
    bottom = height - MARGIN
    if kind.startswith("a4-"):
        start = int(kind[3:]) % len(ENGLISH)
        words = (ENGLISH[start:] + ENGLISH[:start]) * 4
        boxes, _ = lay_out(draw, face, words, MARGIN, WIDTH - MARGIN, MARGIN, bottom)
    elif kind == "columns":
        middle = WIDTH // 2
        boxes, rest = lay_out(draw, face, ENGLISH, MARGIN, middle - 60, MARGIN, bottom)
        more, _ = lay_out(draw, face, rest, middle + 60, WIDTH - MARGIN, MARGIN, bottom)
        boxes += more
    else:
        words = RUSSIAN if kind == "cyrillic" else ENGLISH
        boxes, _ = lay_out(draw, face, words, MARGIN, WIDTH - MARGIN, MARGIN, bottom)
    return page, boxes


def save(page, path, fmt, turn):
    if turn:
        page = page.rotate(-turn, expand=True)  # Pillow turns counter-clockwise
    if fmt == "png":
        page.save(path + ".png", dpi=(300, 300))
    elif fmt == "g4":
        page.point(lambda v: 255 if v >= 128 else 0).convert("1").save(
            path + ".tif", compression="group4", dpi=(300, 300))
    elif fmt == "jpg":
        paper = Image.new("RGB", page.size, (250, 246, 232))
        ink = Image.new("RGB", page.size, (20, 24, 60))
        Image.composite(paper, ink, page).save(path + ".jpg", quality=80, dpi=(300, 300))
    else:
        raise SystemExit("unknown format " + fmt)


def main():
    outdir, recipes = sys.argv[1], sys.argv[2:]
    if not os.path.exists(os.path.join(FONTS, "DejaVuSerif.ttf")):
        sys.exit(77)
    for recipe in recipes:
        name, kind, fmt, turn = recipe.split(":")
        page, boxes = render(kind)
        path = os.path.join(outdir, name)
        save(page, path, fmt, int(turn))
        with open(path + ".words", "w", encoding="utf-8") as out:
            out.write("%d %d\n" % page.size)
            for l, t, r, b, word in boxes:
                out.write("%d\t%d\t%d\t%d\t%s\n" % (l, t, r, b, word))


if __name__ == "__main__":
    main()
