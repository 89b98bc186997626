// Exif fields from a TIFF structure: the texts of its first IFD (the tags a TIFF file and a
// JPEG file's Exif block share) and the Exif and GPS IFDs it points at.
#pragma once

#include <cstdint>

#include "params/ietiffdir.h"

namespace quirelle {

class TStream;
struct ExifFields;

// Fills exif from ifd0 (read from the TIFF structure at base) and its Exif (34665) and GPS (34853)
// IFDs: Make, Model, Software, DateTime, Artist, Copyright, ImageDescription, ResolutionUnit and
// Orientation; the exposure fields, dates, user comment, colour space and pixel size of the Exif
// IFD; latitude, longitude, altitude and map datum of the GPS IFD. Fields the file does not have
// keep their values. HasExif is set when the structure has an Exif or a GPS IFD.
void ReadExifFields(TStream& stream, const TiffIfd& ifd0, ExifFields& exif);

}  // namespace quirelle
