// A SANE configuration of a test's own: a folder whose dll.conf names only the "test" backend and
// whose test.conf chooses the test device's settings, named by SANE_CONFIG_DIR for this process
// and the programs it starts. No other backend (and no network scanner search) is ever reached.
// libsane reads SANE_CONFIG_DIR once per process, so there is one folder per process; each
// configuration rewrites its test.conf, which the test backend reads whenever SANE starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/testsupport.h"

namespace quirelle::test {

class SaneTestConfig {
public:
    // extra: further test.conf lines ("read-status-code \"SANE_STATUS_JAMMED\"").
    explicit SaneTestConfig(const std::string& extra = {}, const std::string& picture = "Color pattern") {
        std::ofstream(Path() / "dll.conf") << "test\n";
        std::ofstream(Path() / "test.conf") << "number_of_devices 1\nmode Color\ndepth 8\nresolution 75\n"
                                            << "test-picture \"" << picture << "\"\n"
                                            << extra;
    }
    static const std::filesystem::path& Path() {
        static const std::unique_ptr<ScratchDir> dir = [] {
            auto d = std::make_unique<ScratchDir>();
            setenv("SANE_CONFIG_DIR", d->Path().c_str(), 1);
            return d;
        }();
        return dir->Path();
    }
    // scanimage with this configuration (for reference images).
    std::string Scanimage() const { return "SANE_CONFIG_DIR=" + Path().string() + " scanimage -d test:0"; }
};

}  // namespace quirelle::test
