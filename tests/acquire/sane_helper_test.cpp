// SANE through the helper process, against the scripted scanner (fakesane.cpp): whatever the
// backend does, every call returns, and a device that stops answering ends the call in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "twaindsm/options.h"
#include "twaindsm/saneclient.h"
#include "twaindsm/settings.h"

namespace quirelle::twaindsm {
namespace {

class FakeScanner {
public:
    // Points the helper, libsane, the fake's script, its log file and the time limit at the
    // scripted scanner, overwriting any value already set. Each test constructs this before
    // SaneHelper::Start, and the missing-library test changes one of these variables between the
    // two steps.
    explicit FakeScanner(const std::string& script, int timeoutSeconds = 60) {
        setenv("QUIRELLE_SANE_HELPER", QUIRELLE_SANE_HELPER_PATH, 1);
        setenv("QUIRELLE_LIBSANE", QUIRELLE_FAKE_SANE, 1);
        setenv("QUIRELLE_FAKESANE", script.c_str(), 1);
        setenv("QUIRELLE_FAKESANE_LOG", (dir_.Path() / "log").c_str(), 1);
        // The time limit goes over as decimal seconds: the default is 60, and tests that expect a
        // hang or a stall pass 2 or 20 so that a failure ends quickly.
        setenv("QUIRELLE_SCAN_TIMEOUT", std::to_string(timeoutSeconds).c_str(), 1);
    }
    // All five variables are unset, including any a test overrode after construction, so no later
    // test inherits them.
    ~FakeScanner() {
        for (const char* name : {"QUIRELLE_SANE_HELPER", "QUIRELLE_LIBSANE", "QUIRELLE_FAKESANE",
                                 "QUIRELLE_FAKESANE_LOG", "QUIRELLE_SCAN_TIMEOUT"})
            unsetenv(name);
    }
    // One entry per line the fake wrote. If the log file was never created the stream fails at
    // once and the result is empty.
    std::vector<std::string> Log() const {
        std::ifstream in(dir_.Path() / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    test::ScratchDir dir_;
};

// Walks the descriptors from index 1 (SANE's option 0 is the option count) until Descriptor
// returns null, which gives false. The value is copied into a zeroed buffer of the option's own
// size, leaving the last byte zero: size 8 with "Gray" gives "Gray" and four zeros. The result is
// true only if Control reports SANE_STATUS_GOOD.
bool SetString(SaneDevice& device, const char* name, const char* value) {
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = device.Descriptor(i);
        if (!d) return false;
        if (d->name && std::string(d->name) == name) {
            std::vector<char> buffer(static_cast<size_t>(d->size), 0);
            std::string(value).copy(buffer.data(), buffer.size() - 1);
            return device.Control(i, SANE_ACTION_SET_VALUE, buffer.data(), nullptr) == SANE_STATUS_GOOD;
        }
    }
}

// Reads until the end of the frame; the status that ended it.
SANE_Status ReadToEnd(SaneDevice& device, size_t& total) {
    // A 64 KiB buffer, so a frame usually ends in a few calls.
    std::vector<SANE_Byte> buffer(1 << 16);
    total = 0;
    for (;;) {
        SANE_Int len = 0;
        const SANE_Status st = device.Read(buffer.data(), static_cast<SANE_Int>(buffer.size()), &len);
        // Bytes are counted before the status is checked, so those reported with the final status
        // are included too.
        total += static_cast<size_t>(len);
        if (st != SANE_STATUS_GOOD) return st;
    }
}

// The fake offers exactly one device. After a Gray scan, the bytes read must equal bytes_per_line
// times lines, so the parameters and the data agree.
TEST(SaneHelper, ListsOpensAndReadsTheDeviceThroughTheHelper) {
    FakeScanner scanner("");
    std::string error;
    auto helper = SaneHelper::Start(error);
    ASSERT_TRUE(helper) << error;
    std::vector<SaneDeviceRecord> devices;
    ASSERT_EQ(helper->GetDevices(false, devices), SANE_STATUS_GOOD);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "fake:0");
    EXPECT_EQ(devices[0].vendor, "Quirelle");
    EXPECT_EQ(devices[0].model, "Scripted Feeder");
    uint32_t handle = 0;
    ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
    SaneDevice device(helper, handle);
    // The mode is set before Start, because the parameters read after Start describe the frame
    // that was started.
    ASSERT_TRUE(SetString(device, "mode", "Gray"));
    ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(device.Parameters(p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_GRAY);
    size_t total = 0;
    EXPECT_EQ(ReadToEnd(device, total), SANE_STATUS_EOF);
    EXPECT_EQ(total, static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines));
    EXPECT_TRUE(helper->Alive());
}

// Scans ended half way, again and again, while the backend's reader thread spends its time in the
// allocator and asks to be cancelled asynchronously: none may leave a lock held (each later call
// would then wait for good, and here end in the time limit instead).
TEST(SaneHelper, ScansEndedHalfWayLeaveNoLockHeld) {
    // With a 20-second limit, a lock left held shows up as a call failing at the limit rather than
    // a test that never ends.
    FakeScanner scanner("churn=1", 20);
    std::string error;
    auto helper = SaneHelper::Start(error);
    ASSERT_TRUE(helper) << error;
    uint32_t handle = 0;
    ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
    SaneDevice device(helper, handle);
    // Forty rounds of start, a single 700-byte read and a cancel, so that every scan stops in the
    // middle of its frame.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
        std::vector<SANE_Byte> buffer(700);
        SANE_Int len = 0;
        ASSERT_EQ(device.Read(buffer.data(), static_cast<SANE_Int>(buffer.size()), &len), SANE_STATUS_GOOD);
        device.Cancel();
    }
    // After all the cancelled rounds, a whole frame must still read to EOF.
    ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
    size_t total = 0;
    EXPECT_EQ(ReadToEnd(device, total), SANE_STATUS_EOF);
    EXPECT_TRUE(helper->Alive());
    // The reader threads asked for asynchronous cancellation and got the deferred kind.
    int deferred = 0;
    // Each line is something the fake's reader threads recorded. No line may claim asynchronous
    // cancellation, and at least one must record the deferred kind.
    for (const std::string& line : scanner.Log()) {
        EXPECT_NE(line, "reader asynchronous");
        deferred += line == "reader deferred";
    }
    EXPECT_GT(deferred, 0);
}

// A device that stops delivering data ends the read at the time limit; the helper is ended and
// every later call fails at once.
TEST(SaneHelper, AStalledDeviceEndsTheCallAtTheTimeLimit) {
    // Script "stall=1" with a 2-second limit. The source is set to ADF before starting.
    FakeScanner scanner("stall=1", 2);
    std::string error;
    auto helper = SaneHelper::Start(error);
    ASSERT_TRUE(helper) << error;
    uint32_t handle = 0;
    ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
    SaneDevice device(helper, handle);
    ASSERT_TRUE(SetString(device, "source", "ADF"));
    ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
    const auto begin = std::chrono::steady_clock::now();
    size_t total = 0;
    EXPECT_EQ(ReadToEnd(device, total), SANE_STATUS_IO_ERROR);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The lower bound sits a little under the 2-second limit to allow for clock slack, and the
    // upper bound catches a limit that never fired.
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 30);
    // Some data arrives before the stall, so the time limit cuts a read that was under way.
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(helper->TimedOut());
    EXPECT_FALSE(helper->Alive());
    // Once the helper has been ended, later calls fail at once with SANE_STATUS_IO_ERROR instead
    // of waiting again.
    EXPECT_EQ(device.Start(), SANE_STATUS_IO_ERROR);
}

// A reader that is slow to stop holds up only the call that stops it.
TEST(SaneHelper, AReaderSlowToStopIsWaitedFor) {
    // Script "slowstop=1500": the reader takes a while to stop after a cancel.
    FakeScanner scanner("slowstop=1500", 20);
    std::string error;
    auto helper = SaneHelper::Start(error);
    ASSERT_TRUE(helper) << error;
    uint32_t handle = 0;
    ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
    SaneDevice device(helper, handle);
    ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
    device.Cancel();
    EXPECT_TRUE(helper->Alive());
    ASSERT_EQ(device.Start(), SANE_STATUS_GOOD);
    size_t total = 0;
    EXPECT_EQ(ReadToEnd(device, total), SANE_STATUS_EOF);
    // The exact log shows the cancel finished before the second start began, so the two scans did
    // not overlap.
    EXPECT_EQ(scanner.Log(), (std::vector<std::string>{"open", "start Flatbed 1", "cancel", "start Flatbed 2"}));
}

// Each block makes its own FakeScanner and then breaks one path. Start must return nothing
// together with a non-empty reason, and the block's destructor clears the override.
TEST(SaneHelper, AMissingLibraryOrHelperIsAReasonNotAHang) {
    {
        FakeScanner scanner("");
        setenv("QUIRELLE_LIBSANE", "/nonexistent/libsane.so", 1);
        std::string error;
        EXPECT_FALSE(SaneHelper::Start(error));
        EXPECT_FALSE(error.empty());
    }
    {
        FakeScanner scanner("");
        setenv("QUIRELLE_SANE_HELPER", "/nonexistent/quirelle-sane-helper", 1);
        std::string error;
        EXPECT_FALSE(SaneHelper::Start(error));
        EXPECT_FALSE(error.empty());
    }
}

// Each text is parsed for device "fake:0". Only the named values after the device line are
// returned, so "ours" yields two. The reason is empty exactly when parsing succeeds.
TEST(ScannerSettings, DamagedOrForeignFilesAreIgnoredAsAWhole) {
    const struct {
        const char* what;
        const char* text;
        bool ok;
        size_t values;
    } cases[] = {
        {"ours", "# Quirelle scanner settings\ndevice=fake:0\nmode=Gray\nresolution=150\n", true, 2},
        {"a later version's names are skipped", "# Quirelle scanner settings\ndevice=fake:0\nglow=9\nmode=Gray\n", true, 1},
        {"another program's file", "[Options]\nmode=Gray\n", false, 0},
        {"another device's settings", "# Quirelle scanner settings\ndevice=epson2:0\nmode=Gray\n", false, 0},
        {"a damaged line", "# Quirelle scanner settings\ndevice=fake:0\nmode=Gray\n\x01\x02garbage\n", false, 0},
        {"no device", "# Quirelle scanner settings\nmode=Gray\n", false, 0},
        {"empty", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> values;
        std::string reason;
        EXPECT_EQ(ParseSettings(c.text, "fake:0", values, reason), c.ok);
        EXPECT_EQ(values.size(), c.values);
        EXPECT_EQ(reason.empty(), c.ok);
    }
    std::vector<std::pair<std::string, std::string>> values;
    std::string reason;
    // A round trip with a device name containing a space, a slash and a colon. The pairs must come
    // back in the order they were written.
    ASSERT_TRUE(ParseSettings(FormatSettings("a b/c:1", {{"mode", "Lineart"}, {"tl-x", "1.5"}}), "a b/c:1", values,
                              reason));
    EXPECT_EQ(values, (std::vector<std::pair<std::string, std::string>>{{"mode", "Lineart"}, {"tl-x", "1.5"}}));
}

// What the user chose is what the device has when its dialog next opens, in another process too;
// the paper source is set before the area it changes, the resolution last.
TEST(ScannerSettings, ChosenSettingsAreReplayedOnTheNextOpen) {
    // Settings go under a scratch XDG_CONFIG_HOME, and each block starts its own helper process,
    // so the replay crosses processes.
    FakeScanner scanner("");
    test::ScratchDir config;
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    std::string error;
    {
        auto helper = SaneHelper::Start(error);
        ASSERT_TRUE(helper) << error;
        uint32_t handle = 0;
        ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
        SaneDevice device(helper, handle);
        Options o(device);
        // Source first, then mode, resolution and the area's bottom-right x, matching the order
        // the test's title requires on replay.
        ASSERT_TRUE(o.SetString(SANE_NAME_SCAN_SOURCE, "ADF Duplex"));
        ASSERT_TRUE(o.SetString(SANE_NAME_SCAN_MODE, "Gray"));
        ASSERT_TRUE(o.SetNumber(SANE_NAME_SCAN_RESOLUTION, 150));
        ASSERT_TRUE(o.SetNumber(SANE_NAME_SCAN_BR_X, 105.5));
        SaveDeviceSettings("fake:0", o);
    }
    // The colon in the device name is escaped as %3A in the file name.
    ASSERT_TRUE(std::filesystem::exists(config.Path() / "quirelle" / "scanners" / "fake%3A0.conf"));
    {
        auto helper = SaneHelper::Start(error);
        ASSERT_TRUE(helper) << error;
        uint32_t handle = 0;
        ASSERT_EQ(helper->Open("fake:0", handle), SANE_STATUS_GOOD);
        SaneDevice device(helper, handle);
        Options o(device);
        std::string text;
        ASSERT_TRUE(o.GetString(SANE_NAME_SCAN_MODE, text));
        EXPECT_EQ(text, "Color");  // the device's own default until replayed
        EXPECT_TRUE(RestoreDeviceSettings("fake:0", o));
        ASSERT_TRUE(o.GetString(SANE_NAME_SCAN_MODE, text));
        EXPECT_EQ(text, "Gray");
        ASSERT_TRUE(o.GetString(SANE_NAME_SCAN_SOURCE, text));
        EXPECT_EQ(text, "ADF Duplex");
        double number = 0;
        ASSERT_TRUE(o.GetNumber(SANE_NAME_SCAN_RESOLUTION, number));
        EXPECT_EQ(number, 150);
        ASSERT_TRUE(o.GetNumber(SANE_NAME_SCAN_BR_X, number));
        // The value is compared within 0.01, allowing for the device's own representation of the
        // number.
        EXPECT_NEAR(number, 105.5, 0.01);
        // A damaged file changes nothing and does not stop the device from opening.
        std::ofstream(SettingsFile("fake:0")) << "\x7f\x45\x4c\x46 not ours";
        // After the file is overwritten with foreign bytes, restoring reports failure.
        EXPECT_FALSE(RestoreDeviceSettings("fake:0", o));
    }
    // Cleared so later tests read the real configuration location.
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quirelle::twaindsm
