// A test whose images may spill into temporary files: the engine's temporary folder is a scratch
// folder of the test's own, and the process-wide buffer settings tests change are restored after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "image/ieutils.h"
#include "platform/iesystem.h"
#include "tests/support/testsupport.h"

namespace quirelle::test {

class ScratchStorageTest : public ::testing::Test {
protected:
    void SetUp() override { TempDirectoryOverride = scratch_.Path().string(); }
    void TearDown() override {
        TempDirectoryOverride.clear();
        CmykColorManagement = true;
        AllocationFailureThreshold = -1;
        TemporaryFilesFailForTesting = false;
        AllowFileFallback = true;
        AllowBands = true;
    }
    // The image buffers' temporary files in the scratch folder.
    std::vector<std::filesystem::path> TempFiles() const { return FilesMatching(scratch_.Path(), "IMG-", ".tmp"); }
    ScratchDir scratch_;
};

}  // namespace quirelle::test
