// A fake TWAIN source manager for the acquisition's edge cases: sources that refuse triplets, send
// odd images, cancel in their dialog or announce a transfer without data. Tests load it through
// the same dlopen path as our real source manager and steer it with FakeDsmSetup.
#pragma once

extern "C" {

struct FakeDsmConfig {
    int sources = 1;            // "Fake Scanner 0", "Fake Camera 1", ...
    int refuseOpen = 0;         // opening fails with this condition (0: it opens)
    int refuseEnable = 0;       // enabling fails with this condition
    int refuseCaps = 0;         // every capability triplet fails
    int offerMemory = 1;        // ICAP_XFERMECH offers memory transfers
    int vanillaOnly = 0;        // ICAP_PIXELFLAVOR stays vanilla (1 = black)
    int pixelType = 2;          // current ICAP_PIXELTYPE
    int units = 0;              // current ICAP_UNITS
    int dialogCancels = 0;      // with its dialog shown, the user cancels
    int width = 16, height = 10, bitsPerPixel = 24;
    int yResolution = 150;      // the horizontal resolution is 150 dpi
    int planar = 0;             // the image info says planar
    int unknownLength = 0;      // the image info gives length -1 until the transfer ends
    int imageInfoFails = 0;     // image info fails with this condition
    int zeroWidth = 0;          // the image info says width 0
    int pages = 1;              // images pending
    int rowsPerStrip = 3;
    int badStrip = 0;           // strips claim more columns than the image has
    int memFailsAfter = -1;     // the memory transfer fails (paper jam) after this many strips
    int endless = 0;            // memory strips of no rows, for ever
};

void FakeDsmSetup(const FakeDsmConfig* config);
// Every triplet the fake received, one line each ("CAP SET 0x0101 2", "OPENDS", ...).
const char* FakeDsmLog();
}
