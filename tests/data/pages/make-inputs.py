#!/usr/bin/python3
# Makes the mixed inputs of the page-road check (tests/data/pages): small pictures of every kind
# of input a page is made from. Run once with Debian 12's Pillow, libtiff's tiffcp and
# ImageMagick; the files are kept in the repository, so the check does not depend on the tools.
#   tests/data/pages/make-inputs.py tests/data/pages
import subprocess, sys
from PIL import Image, ImageDraw

d = sys.argv[1]

def picture(mode, size=(96, 64)):
    im = Image.new('RGB', size, (245, 240, 225))
    dr = ImageDraw.Draw(im)
    dr.rectangle((8, 6, 50, 40), fill=(200, 30, 40))
    dr.ellipse((40, 18, 90, 60), fill=(30, 90, 200))
    dr.line((0, size[1] - 1, size[0] - 1, 0), fill=(20, 20, 20), width=3)
    return im.convert(mode)

picture('RGB').save(d + '/photo.jpg', quality=85)
picture('L').save(d + '/gray.jpg', quality=85)
picture('RGB').save(d + '/progressive.jpg', quality=85, progressive=True)
picture('CMYK').save(d + '/cmyk.jpg', quality=90)
# A phone photo: taken turned, with Exif orientation 6 and a resolution.
exif = Image.Exif()
exif[0x0112] = 6
exif[0x011A] = 72.0
exif[0x011B] = 72.0
exif[0x0128] = 2
picture('RGB', (80, 60)).save(d + '/phone.jpg', quality=85, exif=exif.tobytes())
picture('RGB').save(d + '/rgb.png')
picture('1').save(d + '/bilevel.png')
picture('RGB').quantize(7).save(d + '/palette.png')
alpha = picture('RGBA')
mask = Image.new('L', alpha.size, 255)
ImageDraw.Draw(mask).rectangle((0, 0, 47, 31), fill=0)
ImageDraw.Draw(mask).rectangle((48, 0, 95, 31), fill=128)
alpha.putalpha(mask)
alpha.save(d + '/alpha.png')
picture('1', (300, 200)).save(d + '/fax-g4.tif', compression='group4', dpi=(200, 200))
picture('RGB').save(d + '/lzw.tif', compression='tiff_lzw')
picture('L').save(d + '/gray-page.tif', compression='tiff_lzw')
subprocess.run(['tiffcp', d + '/fax-g4.tif', d + '/lzw.tif', d + '/gray-page.tif', d + '/pages.tif'], check=True)
subprocess.run(['rm', d + '/gray-page.tif'], check=True)
frames = [picture('RGB').quantize(16), picture('RGB').rotate(180).quantize(16)]
frames[0].save(d + '/anim.gif', save_all=True, append_images=frames[1:], duration=200, loop=0)
picture('RGB').save(d + '/picture.bmp')
picture('P').save(d + '/palette.bmp')
