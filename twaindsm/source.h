// A data source of our source manager: an open SANE device, its scanner thread, its TWAIN state
// and the capabilities it keeps itself.
#pragma once

#include <memory>
#include <string>

#include "acquire/twain.h"
#include "twaindsm/frame.h"
#include "twaindsm/saneclient.h"
#include "twaindsm/scanner.h"
#include "twaindsm/sourcedialog.h"

namespace quirelle::twaindsm {

struct Source {
    twain::TW_IDENTITY identity{};
    std::string device;  // the SANE device name
    std::unique_ptr<SaneDevice> sane;
    std::unique_ptr<Scanner> scanner;
    QuirelleSaneOptions options{};  // the device's options as the dialog plug-in reaches them
    int state = 4;
    twain::TW_UINT16 condition = twain::TWCC_SUCCESS;
    twain::TW_UINT16 pendingMessage = twain::MSG_NULL;
    bool showUI = false;
    bool settingsOnly = false;
    void* dialog = nullptr;
    void* parent = nullptr;  // the application's window, for the source's own windows

    // Capabilities the source keeps itself.
    twain::TW_UINT16 pixelFlavor = twain::TWPF_CHOCOLATE;
    twain::TW_UINT16 xferMech = twain::TWSX_NATIVE;
    int xferCount = -1;
    bool indicators = true, autoFeed = false;
    // Automatic deskew, border detection (the sheet cut out of the lid) and blank-page discarding,
    // done by the source on each sheet.
    CleanOptions clean;
    std::string fileName = "TWAIN.BMP";
    twain::TW_UINT16 fileFormat = twain::TWFF_BMP;

    // The sheet being transferred, taken from the scanner thread, and the rows already sent of it.
    bool haveSheet = false;
    Frame sheet;
    int rowsSent = 0;
    int sheetsDone = 0;     // sheets transferred since the source was enabled
    bool scanning = false;  // a plan was begun and not yet ended or reset
};

// Sets the source's condition and returns TWRC_FAILURE.
twain::TW_UINT16 Fail(Source& s, twain::TW_UINT16 condition);

}  // namespace quirelle::twaindsm
