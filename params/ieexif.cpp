/*
 * Reads Exif metadata into an ExifFields record from a TIFF directory structure, either a TIFF
 * file's or a JPEG Exif block's. Small helpers wrap the TiffIfd accessors so that a field is
 * assigned only when its tag is present, and they pass the field's current value as the default,
 * so absent or unreadable entries leave it as the caller set it. ReadExifFields reads the first
 * IFD, then follows its Exif and GPS pointers to sub-IFDs read from the same base and byte order.
 * HasExif records that at least one of those sub-IFDs could be read.
 */
#include "params/ieexif.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "params/ioparams.h"
#include "platform/iestreams.h"

namespace quirelle {

namespace {

// The Exif IFD and GPS IFD tags are looked up only in their own sub-IFD. This keeps the small GPS
// numbers apart from the first IFD's tags.
enum ExifTag : uint16_t {
    tagImageDescription = 0x010E,
    tagMake = 0x010F,
    tagModel = 0x0110,
    tagOrientation = 0x0112,
    tagResolutionUnit = 0x0128,
    tagSoftware = 0x0131,
    tagDateTime = 0x0132,
    tagArtist = 0x013B,
    tagCopyright = 0x8298,
    tagExifIfd = 0x8769,
    tagGpsIfd = 0x8825,
    // Exif IFD
    tagExposureTime = 0x829A,
    tagFNumber = 0x829D,
    tagExposureProgram = 0x8822,
    tagIsoSpeedRatings = 0x8827,
    tagDateTimeOriginal = 0x9003,
    tagDateTimeDigitized = 0x9004,
    tagShutterSpeedValue = 0x9201,
    tagApertureValue = 0x9202,
    tagBrightnessValue = 0x9203,
    tagExposureBiasValue = 0x9204,
    tagSubjectDistance = 0x9206,
    tagMeteringMode = 0x9207,
    tagLightSource = 0x9208,
    tagFlash = 0x9209,
    tagFocalLength = 0x920A,
    tagUserComment = 0x9286,
    tagColorSpace = 0xA001,
    tagPixelXDimension = 0xA002,
    tagPixelYDimension = 0xA003,
    tagWhiteBalance = 0xA403,
    tagDigitalZoomRatio = 0xA404,
    // GPS IFD
    tagGpsLatitudeRef = 1,
    tagGpsLatitude = 2,
    tagGpsLongitudeRef = 3,
    tagGpsLongitude = 4,
    tagGpsAltitude = 6,
    tagGpsMapDatum = 18,
};

void Text(TStream& stream, const TiffIfd& ifd, uint16_t tag, std::string& field) {
    if (ifd.Has(tag)) field = ifd.Text(stream, tag);
}
// The entry must have an integer type; any other type yields the old field value as the default.
// The result is narrowed to int32_t.
void Number(TStream& stream, const TiffIfd& ifd, uint16_t tag, int32_t& field) {
    if (ifd.Has(tag)) field = static_cast<int32_t>(ifd.Value(stream, tag, field));
}
// Only RATIONAL and SRATIONAL entries change the field; a zero denominator reads as 1 inside
// TiffIfd::Rational.
void Real(TStream& stream, const TiffIfd& ifd, uint16_t tag, double& field) {
    if (ifd.Has(tag)) field = ifd.Rational(stream, tag, field);
}

// Degrees, minutes and seconds as one number of degrees; def when the entry is not three values.
double Degrees(TStream& stream, const TiffIfd& ifd, uint16_t tag, double def) {
    const TiffEntry* e = ifd.Find(tag);
    if (!e || e->Count < 3) return def;
    // With NAN as the default, one unreadable component makes the sum non-finite, so def is
    // returned. For example, 48/1, 51/1 and 2400/100 give 48 + 51/60 + 24/3600 = 48.8567 degrees.
    const double d = ifd.Rational(stream, tag, NAN, 0), m = ifd.Rational(stream, tag, NAN, 1),
                 s = ifd.Rational(stream, tag, NAN, 2);
    return std::isfinite(d + m + s) ? d + m / 60 + s / 3600 : def;
}

// A sub-IFD the entry points at; false when there is none or it cannot be read.
bool SubIfd(TStream& stream, const TiffIfd& ifd, uint16_t tag, TiffIfd& sub) {
    const TiffEntry* e = ifd.Find(tag);
    // Only a single value of type LONG or IFD is taken as a pointer; anything else counts as no
    // sub-IFD.
    if (!e || (e->Type != ttLong && e->Type != ttIfd) || e->Count != 1) return false;
    // The offset lies in the entry's four-byte value field and is put together here in the IFD's
    // byte order. For example, bytes 08 00 00 00 in a little-endian file give 8.
    const uint32_t offset = ifd.LittleEndian() ? (uint32_t{e->Field[0]} | uint32_t{e->Field[1]} << 8 | uint32_t{e->Field[2]} << 16 |
                                   uint32_t{e->Field[3]} << 24)
                                : (uint32_t{e->Field[0]} << 24 | uint32_t{e->Field[1]} << 16 | uint32_t{e->Field[2]} << 8 |
                                   uint32_t{e->Field[3]});
    // The sub-IFD's offsets count from the same base as the first IFD, such as the start of the
    // Exif block.
    return sub.Read(stream, ifd.Base(), offset, ifd.LittleEndian());
}

}  // namespace

void ReadExifFields(TStream& stream, const TiffIfd& ifd0, ExifFields& exif) {
    Text(stream, ifd0, tagImageDescription, exif.ImageDescription);
    Text(stream, ifd0, tagMake, exif.Make);
    Text(stream, ifd0, tagModel, exif.Model);
    Text(stream, ifd0, tagSoftware, exif.Software);
    Text(stream, ifd0, tagDateTime, exif.DateTime);
    Text(stream, ifd0, tagArtist, exif.Artist);
    Text(stream, ifd0, tagCopyright, exif.Copyright);
    Number(stream, ifd0, tagResolutionUnit, exif.ResolutionUnit);
    if (ifd0.Has(tagOrientation)) {
        const int64_t orientation = ifd0.Value(stream, tagOrientation, 1);
        // An orientation outside 1 to 8 becomes 1. The default of 1 also covers an entry of a
        // non-integer type.
        exif.Orientation = orientation >= 1 && orientation <= 8 ? static_cast<int32_t>(orientation) : 1;
    }
    TiffIfd sub;
    if (SubIfd(stream, ifd0, tagExifIfd, sub)) {
        exif.HasExif = true;
        Real(stream, sub, tagExposureTime, exif.ExposureTime);
        Real(stream, sub, tagFNumber, exif.FNumber);
        Number(stream, sub, tagExposureProgram, exif.ExposureProgram);
        Number(stream, sub, tagIsoSpeedRatings, exif.ISOSpeedRatings);
        Text(stream, sub, tagDateTimeOriginal, exif.DateTimeOriginal);
        Text(stream, sub, tagDateTimeDigitized, exif.DateTimeDigitized);
        Real(stream, sub, tagShutterSpeedValue, exif.ShutterSpeedValue);
        Real(stream, sub, tagApertureValue, exif.ApertureValue);
        Real(stream, sub, tagBrightnessValue, exif.BrightnessValue);
        Real(stream, sub, tagExposureBiasValue, exif.ExposureBiasValue);
        Real(stream, sub, tagSubjectDistance, exif.SubjectDistance);
        Number(stream, sub, tagMeteringMode, exif.MeteringMode);
        Number(stream, sub, tagLightSource, exif.LightSource);
        Number(stream, sub, tagFlash, exif.Flash);
        Real(stream, sub, tagFocalLength, exif.FocalLength);
        Number(stream, sub, tagColorSpace, exif.ColorSpace);
        Number(stream, sub, tagPixelXDimension, exif.ExifImageWidth);
        Number(stream, sub, tagPixelYDimension, exif.ExifImageHeight);
        Number(stream, sub, tagWhiteBalance, exif.WhiteBalance);
        Real(stream, sub, tagDigitalZoomRatio, exif.DigitalZoomRatio);
        // The user comment: an 8-byte character code, then the text; ASCII (and undefined) text
        // is kept.
        const std::vector<uint8_t> comment = sub.Bytes(stream, tagUserComment);
        // The comment must be longer than its 8-byte code to be taken, so a code with no text
        // leaves UserComment unchanged. Only the ASCII code and the all-zero code are accepted.
        if (comment.size() > 8 && (std::memcmp(comment.data(), "ASCII\0\0\0", 8) == 0 ||
                                   std::memcmp(comment.data(), "\0\0\0\0\0\0\0\0", 8) == 0)) {
            std::string text(comment.begin() + 8, comment.end());
            // The text is cut at its first zero byte, then trailing space padding is dropped. For
            // example, "Hi  \0" becomes "Hi".
            text.resize(strnlen(text.c_str(), text.size()));
            while (!text.empty() && text.back() == ' ') text.pop_back();
            exif.UserComment = text;
        }
    }
    TiffIfd gps;
    if (SubIfd(stream, ifd0, tagGpsIfd, gps)) {
        exif.HasExif = true;
        Text(stream, gps, tagGpsLatitudeRef, exif.GpsLatitudeRef);
        Text(stream, gps, tagGpsLongitudeRef, exif.GpsLongitudeRef);
        Text(stream, gps, tagGpsMapDatum, exif.GpsMapDatum);
        // The current value is passed as def, so an absent or short entry keeps the earlier
        // latitude. The N/S and E/W letters are stored apart in the Ref fields and no sign is
        // applied here.
        exif.GpsLatitude = Degrees(stream, gps, tagGpsLatitude, exif.GpsLatitude);
        exif.GpsLongitude = Degrees(stream, gps, tagGpsLongitude, exif.GpsLongitude);
        Real(stream, gps, tagGpsAltitude, exif.GpsAltitude);
    }
}

}  // namespace quirelle
