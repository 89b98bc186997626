// The command line's pages: inputs loaded and pages encoded on several worker threads, and the
// pages handed to the document in input order. Each worker takes whole inputs; it starts a page
// only when the page before it from the same input has been taken, so no more than one page per
// worker (plus the one being written) is held at any time, and the document comes out the same
// whatever the number of workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquire/iexAcquire.h"
#include "io/iepage.h"

namespace quirelle {

// How every page is made: the page options (Page is set for each page), and the scan settings
// for scan inputs.
struct PageSettings {
    PageOptions page;
    AcquireSettings scan;
};

// One input: a file, an address or "-", or an acquisition source's id (--scan), whose every
// image becomes a page at its place. Consecutive inputs of one group make one document; a batch
// gives each document its own group and settings.
struct PageInput {
    std::string text;
    bool scan = false;
    size_t group = 0;
    const PageSettings* settings = nullptr;  // null: the settings MakePages is given
};

// One page made by a worker, or the failure of an input (or of one of its pages).
struct MadePage {
    std::string input;    // as given (a file, an address, "-" or a source id)
    size_t group = 0;     // the input's group
    int32_t page = 0;     // of the input, from 0
    int32_t pages = 1;    // the input's page count as known when the page was made
    std::string failure;  // "NAME: reason" when the input or page could not be read
    std::optional<FinishedPage> finished;
};

// What take() wants after a page: the next one; none of the rest of this page's group (its
// inputs still to come are not started, those being made are dropped); or nothing more at all.
enum class PageFlow : uint8_t { Next, SkipGroup, Stop };

// Makes the pages of inputs[0..] on `workers` threads and calls take() for each page and each
// failure in input order, on the calling thread. A run with one worker (one input, or -j 1) is
// made on the calling thread itself. When take() stops the run, the workers finish
// what they hold and no further input is started. groupEnd(group), when given, is called on the
// same thread once the last page of a group was taken (or the group was skipped), so that a
// group's document is completed at once rather than when the next group's first page arrives.
// Returns when every worker has ended.
void MakePages(const std::vector<PageInput>& inputs, const PageSettings& settings, int workers,
               const std::function<PageFlow(MadePage&)>& take, const std::function<void(size_t group)>& groupEnd = {});

}  // namespace quirelle
