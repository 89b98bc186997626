// ProgressRecord: the progress and cancel record handed by reference to every reader, writer and
// encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quirelle {

class TImageIO;

// Called as notify(sender, percent).
using ProgressEvent = std::function<void(TImageIO* sender, int32_t percent)>;

struct ProgressRecord {
    ProgressEvent ProgressNotify;     // counts as assigned when not empty
    TImageIO* ProgressSender = nullptr;
    int32_t UnitsDone = 0;            // set and used by the callee
    double PercentPerUnit = 0;        // 100 / number of units; set by the callee
    uint8_t* CancelFlag = nullptr;    // readers set it on bad data; encoders stop while it is set
    // Where a reader or encoder that sets the cancel flag says why, in a few words ("PNG data
    // ends at row 12 of 40"); the first reason given stays. May be null.
    std::string* FailureReason = nullptr;
    // Where a reader that read the image in spite of a fault says what it passed over ("Corrupt
    // JPEG data: 3 extraneous bytes before marker 0xe0"); the image is still whole and the load
    // does not fail. May be null.
    std::vector<std::string>* Warnings = nullptr;

    bool Cancelled() const { return CancelFlag && *CancelFlag; }
    void Cancel() const {
        if (CancelFlag) *CancelFlag = 1;
    }
    // Sets the cancel flag and records the reason, unless one was recorded already.
    void Fail(const std::string& reason) const {
        Cancel();
        if (FailureReason && FailureReason->empty()) *FailureReason = reason;
    }
    // Records a warning once (a repeated text is not added again).
    void Warn(const std::string& text) const {
        if (!Warnings) return;
        for (const std::string& w : *Warnings)
            if (w == text) return;
        Warnings->push_back(text);
    }
    void Notify(int32_t percent) const {
        if (ProgressNotify) ProgressNotify(ProgressSender, percent);
    }
};

}  // namespace quirelle
