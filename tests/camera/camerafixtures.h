// Small pictures and folders for the camera tests, made in the test's own temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quirelle::test {

// A baseline JPEG of one colour.
std::vector<uint8_t> MakeJpeg(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b);
// An 8-bit RGB PNG whose pixel (x, y) is (x * 16, y * 16, 200).
std::vector<uint8_t> MakePng(int32_t width, int32_t height);
// A baseline JPEG of one colour carrying, in its Exif block, a thumbnail JPEG of another colour
// (what cameras write, and what a camera hands over as a picture's preview).
std::vector<uint8_t> MakeJpegWithThumbnail(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b,
                                           int32_t thumbWidth, int32_t thumbHeight, uint8_t tr, uint8_t tg, uint8_t tb);
// A binary PPM of one colour.
std::vector<uint8_t> MakePpm(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b);

// Sets an environment variable for the life of the object, restoring it afterwards.
class EnvSetting {
public:
    EnvSetting(const char* name, const std::string& value);
    ~EnvSetting();
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace quirelle::test
