// The numeric ids of the image formats, shared by the whole engine: the format registry and the
// format table use them, and TIOParamsVals::FormatId holds one after a load.
#pragma once

#include <cstdint>

namespace quirelle {

enum ImageFormatId : int32_t {
    iofmtUnknown = 0,
    iofmtTIFF = 1,
    iofmtGIF = 2,
    iofmtJPEG = 3,
    iofmtPCX = 4,
    iofmtBMP = 5,
    iofmtICO = 6,
    iofmtCUR = 7,
    iofmtPNG = 8,
    iofmtWMF = 9,
    iofmtEMF = 10,
    iofmtTGA = 11,
    iofmtPXM = 12,
    iofmtJP2 = 13,
    iofmtJ2K = 14,
    iofmtAVI = 15,
    iofmtWBMP = 16,
    iofmtPS = 17,
    iofmtPDF = 18,
    iofmtDCX = 19,
    iofmtRAW = 20,
    iofmtBMPRAW = 21,
    iofmtWMV = 22,
    iofmtMPEG = 23,
    iofmtPSD = 24,
    iofmtIEV = 25,
    iofmtLYR = 26,
    iofmtALL = 27,
    iofmtDICOM = 28,
    iofmtHDP = 29,
    // Beyond the original's list: formats of phones and the web.
    iofmtWEBP = 30,
    iofmtHEIF = 31,
    iofmtAVIF = 32,
};

}  // namespace quirelle
