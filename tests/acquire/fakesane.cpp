// A scripted scanner behind SANE's C interface, for the tests: the source manager's helper loads
// it in place of libsane when QUIRELLE_LIBSANE names it. One device, "fake:0", with a flatbed (up
// to A4), a feeder and a two-sided feeder (up to legal length: the scan area's extent follows the
// paper source). QUIRELLE_FAKESANE holds the script as "key=value" pairs separated by ';':
//   sheets=N      sheets in the feeder (default 3); a two-sided sheet gives front and back
//   jam=K         sheet K jams half way through its data (SANE_STATUS_JAMMED)
//   unplug=K      the device goes away half way through sheet K (SANE_STATUS_IO_ERROR)
//   blank=K       sheet K (its front) is white paper, as the back of a one-sided page
//   stall=K       sheet K stops delivering data half way and never resumes
//   slowread=MS   every read waits MS milliseconds first
//   slowstop=MS   ending a scan takes MS milliseconds (the reader thread is slow to stop)
//   slowlist=MS   looking for devices takes MS milliseconds (a network scanner's search)
//   area=WxH      the scan area's default size in millimetres (default 20x15)
//   churn=1       the reader thread allocates and frees memory between writes, as real readers do,
//                 and logs the cancellation type it runs with ("reader deferred")
// Every start, cancel, open and close is appended to the file QUIRELLE_FAKESANE_LOG, one line each
// ("start Flatbed 1", "start ADF 2"...), and the sheets already taken from the feeder are counted
// from it, so a feeder stays empty for the next program that opens the device. With
// QUIRELLE_FAKESANE_TIMES set, the moment each sheet's last byte is read is logged too ("last byte
// 3 <nanoseconds of CLOCK_MONOTONIC>").
//
// Data goes from a reader thread through a pipe, as SANE's backends do it (sanei_thread): the
// thread asks for asynchronous cancellation and is cancelled when a scan ends. Pixel (x, y) of a
// sheet is (37 * sheet + 5 * side + x + y) mod 256 in every sample, 1-bit data a checkerboard.
#include <fcntl.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::map<std::string, long> Script() {
    std::map<std::string, long> out;
    const char* text = std::getenv("QUIRELLE_FAKESANE");
    std::stringstream in(text ? text : "");
    std::string item;
    while (std::getline(in, item, ';')) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = std::strtol(item.c_str() + eq + 1, nullptr, 10);
    }
    return out;
}

long Setting(const char* key, long fallback) {
    const auto script = Script();
    const auto it = script.find(key);
    return it == script.end() ? fallback : it->second;
}

void Log(const std::string& line) {
    if (const char* path = std::getenv("QUIRELLE_FAKESANE_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

// Sheets taken from the feeder so far, by this and earlier processes.
long SheetsFed() {
    const char* path = std::getenv("QUIRELLE_FAKESANE_LOG");
    if (!path) return 0;
    std::ifstream in(path);
    std::string line;
    long fed = 0;
    while (std::getline(in, line))
        if (line.rfind("start ADF ", 0) == 0 && line != "start ADF empty" && line.find(" back") == std::string::npos)
            ++fed;
    return fed;
}

enum Option { kCount, kMode, kResolution, kSource, kTlX, kTlY, kBrX, kBrY, kBrightness, kOptions };

SANE_String_Const kModes[] = {SANE_VALUE_SCAN_MODE_COLOR, SANE_VALUE_SCAN_MODE_GRAY, SANE_VALUE_SCAN_MODE_LINEART,
                              nullptr};
SANE_String_Const kSources[] = {"Flatbed", "ADF", "ADF Duplex", nullptr};
const SANE_Word kResolutions[] = {3, 75, 150, 300};
const SANE_Range kWidthRange = {0, SANE_FIX(215.9), 0};
const SANE_Range kHeightRange = {0, SANE_FIX(297.0), 0};        // the flatbed
const SANE_Range kFeederHeightRange = {0, SANE_FIX(355.6), 0};  // the feeder takes legal paper
const SANE_Range kBrightnessRange = {-100, 100, 1};

struct Device {
    SANE_Option_Descriptor options[kOptions]{};
    std::string mode = SANE_VALUE_SCAN_MODE_COLOR, source = "Flatbed";
    SANE_Word resolution = 75, brightness = 0;
    SANE_Fixed area[4] = {0, 0, SANE_FIX(20.0), SANE_FIX(15.0)};  // mm

    bool open = false, scanning = false, backNext = false;
    long sheet = 0;  // the sheet being scanned, from 1
    bool back = false;
    int pipe = -1;
    pthread_t reader{};
    bool readerRunning = false;
    size_t total = 0, delivered = 0;
    SANE_Parameters params{};
    bool failed = false;

    Device() {
        auto& count = options[kCount];
        count.title = SANE_TITLE_NUM_OPTIONS;
        count.type = SANE_TYPE_INT;
        count.size = sizeof(SANE_Word);
        count.cap = SANE_CAP_SOFT_DETECT;
        auto stringList = [&](Option o, const char* name, SANE_String_Const* list) {
            options[o].name = name;
            options[o].title = name;
            options[o].type = SANE_TYPE_STRING;
            options[o].size = 32;
            options[o].cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
            options[o].constraint_type = SANE_CONSTRAINT_STRING_LIST;
            options[o].constraint.string_list = list;
        };
        stringList(kMode, SANE_NAME_SCAN_MODE, kModes);
        stringList(kSource, SANE_NAME_SCAN_SOURCE, kSources);
        auto& res = options[kResolution];
        res.name = SANE_NAME_SCAN_RESOLUTION;
        res.title = SANE_TITLE_SCAN_RESOLUTION;
        res.type = SANE_TYPE_INT;
        res.unit = SANE_UNIT_DPI;
        res.size = sizeof(SANE_Word);
        res.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
        res.constraint_type = SANE_CONSTRAINT_WORD_LIST;
        res.constraint.word_list = kResolutions;
        const char* names[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X, SANE_NAME_SCAN_BR_Y};
        for (int k = 0; k < 4; ++k) {
            auto& o = options[kTlX + k];
            o.name = names[k];
            o.title = names[k];
            o.type = SANE_TYPE_FIXED;
            o.unit = SANE_UNIT_MM;
            o.size = sizeof(SANE_Word);
            o.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
            o.constraint_type = SANE_CONSTRAINT_RANGE;
            o.constraint.range = k % 2 == 0 ? &kWidthRange : &kHeightRange;
        }
        auto& b = options[kBrightness];
        b.name = SANE_NAME_BRIGHTNESS;
        b.title = SANE_TITLE_BRIGHTNESS;
        b.type = SANE_TYPE_INT;
        b.size = sizeof(SANE_Word);
        b.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
        b.constraint_type = SANE_CONSTRAINT_RANGE;
        b.constraint.range = &kBrightnessRange;
    }
};

Device* g_device = nullptr;
const SANE_Device g_record = {"fake:0", "Quirelle", "Scripted Feeder", "flatbed scanner"};
const SANE_Device* g_list[] = {&g_record, nullptr};

struct ReaderJob {
    int fd;
    std::vector<uint8_t> data;
    size_t stopAt;  // where a stalled sheet stops delivering
};

void* ReaderThread(void* arg) {
    std::unique_ptr<ReaderJob> job(static_cast<ReaderJob*>(arg));
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    const bool churn = Setting("churn", 0) != 0;
    if (churn) {
        // What the thread got: asking again returns the type in force.
        int now = 0;
        pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &now);
        Log(now == PTHREAD_CANCEL_ASYNCHRONOUS ? "reader asynchronous" : "reader deferred");
    }
    size_t at = 0;
    while (at < job->stopAt) {
        if (churn) {
            // Long stretches inside the allocator, where an asynchronous cancel would leave it locked.
            for (int i = 0; i < 2000; ++i) {
                void* p = std::malloc(static_cast<size_t>(64 + i));
                std::memset(p, i, 64);
                std::free(p);
            }
        }
        const size_t n = std::min<size_t>(4096, job->stopAt - at);
        const ssize_t w = write(job->fd, job->data.data() + at, n);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    if (job->stopAt < job->data.size())
        for (;;) pause();  // a stalled device: nothing more ever comes
    close(job->fd);
    return nullptr;
}

void StopReader(Device& d) {
    if (d.pipe >= 0) {
        close(d.pipe);
        d.pipe = -1;
    }
    if (d.readerRunning) {
        if (const long ms = Setting("slowstop", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        pthread_cancel(d.reader);
        pthread_join(d.reader, nullptr);
        d.readerRunning = false;
    }
    d.scanning = false;
}

uint8_t Sample(long sheet, bool back, int x, int y) {
    return static_cast<uint8_t>((37 * sheet + (back ? 5 : 0) + x + y) & 0xff);
}

}  // namespace

FAKE_EXPORT SANE_Status sane_init(SANE_Int* version, SANE_Auth_Callback) {
    if (version) *version = SANE_VERSION_CODE(1, 0, 0);
    delete g_device;
    g_device = new Device;
    const char* script = std::getenv("QUIRELLE_FAKESANE");
    if (const char* area = script ? std::strstr(script, "area=") : nullptr) {
        double w = 0, h = 0;
        if (std::sscanf(area, "area=%lfx%lf", &w, &h) == 2) {
            g_device->area[2] = SANE_FIX(std::min(w, 215.9));
            g_device->area[3] = SANE_FIX(std::min(h, 297.0));
        }
    }
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT void sane_exit() {
    delete g_device;
    g_device = nullptr;
}

FAKE_EXPORT SANE_Status sane_get_devices(const SANE_Device*** list, SANE_Bool) {
    if (const long ms = Setting("slowlist", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    *list = g_list;
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT SANE_Status sane_open(SANE_String_Const name, SANE_Handle* handle) {
    if (!g_device || (name && *name && std::strcmp(name, g_record.name) != 0)) return SANE_STATUS_INVAL;
    if (g_device->open) return SANE_STATUS_DEVICE_BUSY;
    g_device->open = true;
    *handle = g_device;
    Log("open");
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT void sane_close(SANE_Handle h) {
    auto& d = *static_cast<Device*>(h);
    StopReader(d);
    d.open = false;
    Log("close");
}

FAKE_EXPORT const SANE_Option_Descriptor* sane_get_option_descriptor(SANE_Handle h, SANE_Int option) {
    if (option < 0 || option >= kOptions) return nullptr;
    return &static_cast<Device*>(h)->options[option];
}

FAKE_EXPORT SANE_Status sane_control_option(SANE_Handle h, SANE_Int option, SANE_Action action, void* value,
                                            SANE_Int* info) {
    auto& d = *static_cast<Device*>(h);
    if (info) *info = 0;
    if (option < 0 || option >= kOptions || !value) return SANE_STATUS_INVAL;
    if (d.scanning && action == SANE_ACTION_SET_VALUE) return SANE_STATUS_DEVICE_BUSY;
    auto* word = static_cast<SANE_Word*>(value);
    auto* text = static_cast<char*>(value);
    const bool get = action == SANE_ACTION_GET_VALUE;
    if (!get && action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;
    auto inList = [](SANE_String_Const* list, const char* v) {
        for (; *list; ++list)
            if (std::strcmp(*list, v) == 0) return true;
        return false;
    };
    switch (option) {
        case kCount:
            if (!get) return SANE_STATUS_INVAL;
            *word = kOptions;
            return SANE_STATUS_GOOD;
        case kMode:
        case kSource: {
            std::string& field = option == kMode ? d.mode : d.source;
            if (get) {
                std::strncpy(text, field.c_str(), 31);
                text[31] = 0;
                return SANE_STATUS_GOOD;
            }
            if (!inList(option == kMode ? kModes : kSources, text)) return SANE_STATUS_INVAL;
            field = text;
            if (info) *info = SANE_INFO_RELOAD_PARAMS;
            if (option == kSource) {
                // The area's extent follows the paper source.
                const bool feeder = d.source != "Flatbed";
                for (Option o : {kTlY, kBrY})
                    d.options[o].constraint.range = feeder ? &kFeederHeightRange : &kHeightRange;
                const SANE_Fixed most = feeder ? kFeederHeightRange.max : kHeightRange.max;
                d.area[1] = std::min(d.area[1], most);
                d.area[3] = std::min(d.area[3], most);
                if (info) *info |= SANE_INFO_RELOAD_OPTIONS;
            }
            return SANE_STATUS_GOOD;
        }
        case kResolution:
            if (get) {
                *word = d.resolution;
            } else {
                if (*word != 75 && *word != 150 && *word != 300) return SANE_STATUS_INVAL;
                d.resolution = *word;
            }
            return SANE_STATUS_GOOD;
        case kBrightness:
            if (get) {
                *word = d.brightness;
            } else {
                d.brightness = std::max(-100, std::min(100, *word));
            }
            return SANE_STATUS_GOOD;
        default: {
            SANE_Fixed& a = d.area[option - kTlX];
            if (get) {
                *word = a;
            } else {
                const SANE_Fixed most = d.options[option].constraint.range->max;
                a = std::max<SANE_Fixed>(0, std::min(most, *word));
            }
            return SANE_STATUS_GOOD;
        }
    }
}

FAKE_EXPORT SANE_Status sane_get_parameters(SANE_Handle h, SANE_Parameters* p) {
    auto& d = *static_cast<Device*>(h);
    if (!d.scanning) {
        SANE_Parameters q{};
        const bool color = d.mode == SANE_VALUE_SCAN_MODE_COLOR, lineart = d.mode == SANE_VALUE_SCAN_MODE_LINEART;
        q.format = color ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
        q.last_frame = SANE_TRUE;
        q.depth = lineart ? 1 : 8;
        auto pixels = [&](SANE_Fixed from, SANE_Fixed to) {
            return std::max(1, static_cast<int>(SANE_UNFIX(to - from) / 25.4 * d.resolution + 0.5));
        };
        q.pixels_per_line = pixels(d.area[0], d.area[2]);
        q.lines = pixels(d.area[1], d.area[3]);
        q.bytes_per_line = lineart ? (q.pixels_per_line + 7) / 8 : q.pixels_per_line * (color ? 3 : 1);
        *p = q;
        return SANE_STATUS_GOOD;
    }
    *p = d.params;
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT SANE_Status sane_start(SANE_Handle h) {
    auto& d = *static_cast<Device*>(h);
    if (d.scanning) StopReader(d);
    const bool feeder = d.source != "Flatbed", duplex = d.source == "ADF Duplex";
    if (feeder && duplex && d.backNext) {
        d.back = true;
        d.backNext = false;
    } else if (feeder) {
        const long fed = SheetsFed();
        if (fed >= Setting("sheets", 3)) {
            Log("start ADF empty");
            return SANE_STATUS_NO_DOCS;
        }
        d.sheet = fed + 1;
        d.back = false;
        d.backNext = duplex;
    } else {
        d.sheet += 1;
        d.back = false;
    }
    Log("start " + std::string(feeder ? "ADF" : "Flatbed") + " " + std::to_string(d.sheet) + (d.back ? " back" : ""));
    sane_get_parameters(h, &d.params);
    d.params.last_frame = SANE_TRUE;
    d.total = static_cast<size_t>(d.params.bytes_per_line) * static_cast<size_t>(d.params.lines);
    d.delivered = 0;
    d.failed = false;
    auto job = std::make_unique<ReaderJob>();
    job->data.resize(d.total);
    for (int y = 0; y < d.params.lines; ++y) {
        uint8_t* row = job->data.data() + static_cast<size_t>(y) * static_cast<size_t>(d.params.bytes_per_line);
        if (!d.back && Setting("blank", 0) == d.sheet) {
            std::memset(row, d.params.depth == 1 ? 0x00 : 0xff, static_cast<size_t>(d.params.bytes_per_line));
        } else if (d.params.depth == 1) {
            for (int i = 0; i < d.params.bytes_per_line; ++i) row[i] = ((y / 8) % 2) ? 0xf0 : 0x0f;
        } else {
            const int channels = d.params.format == SANE_FRAME_RGB ? 3 : 1;
            for (int x = 0; x < d.params.pixels_per_line; ++x)
                for (int c = 0; c < channels; ++c) row[x * channels + c] = Sample(d.sheet, d.back, x, y);
        }
    }
    const bool stalls = !d.back && Setting("stall", 0) == d.sheet && feeder;
    job->stopAt = stalls ? d.total / 2 : d.total;
    int fds[2];
    if (pipe(fds) != 0) return SANE_STATUS_NO_MEM;
    job->fd = fds[1];
    d.pipe = fds[0];
    d.scanning = true;
    if (pthread_create(&d.reader, nullptr, &ReaderThread, job.get()) != 0) {
        close(fds[0]);
        close(fds[1]);
        d.pipe = -1;
        d.scanning = false;
        return SANE_STATUS_NO_MEM;
    }
    job.release();
    d.readerRunning = true;
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT SANE_Status sane_read(SANE_Handle h, SANE_Byte* data, SANE_Int most, SANE_Int* length) {
    auto& d = *static_cast<Device*>(h);
    *length = 0;
    if (!d.scanning) return d.failed ? SANE_STATUS_CANCELLED : SANE_STATUS_EOF;
    if (const long ms = Setting("slowread", 0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const bool feeder = d.source != "Flatbed";
    if (feeder && !d.back && d.delivered >= d.total / 2) {
        if (Setting("jam", 0) == d.sheet) {
            d.failed = true;
            return SANE_STATUS_JAMMED;
        }
        if (Setting("unplug", 0) == d.sheet) {
            d.failed = true;
            return SANE_STATUS_IO_ERROR;
        }
    }
    size_t want = static_cast<size_t>(std::max(most, 0));
    if (feeder && !d.back && d.delivered < d.total / 2 &&
        (Setting("jam", 0) == d.sheet || Setting("unplug", 0) == d.sheet))
        want = std::min(want, d.total / 2 - d.delivered);
    const ssize_t n = read(d.pipe, data, want);
    if (n <= 0) {
        StopReader(d);
        return SANE_STATUS_EOF;
    }
    if (d.delivered + static_cast<size_t>(n) >= d.total && std::getenv("QUIRELLE_FAKESANE_TIMES")) {
        // When the sheet's last byte left the device, on the clock every process shares.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        Log("last byte " + std::to_string(d.sheet) + (d.back ? " back " : " ") +
            std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec));
    }
    d.delivered += static_cast<size_t>(n);
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

FAKE_EXPORT void sane_cancel(SANE_Handle h) {
    auto& d = *static_cast<Device*>(h);
    Log("cancel");
    StopReader(d);
    d.backNext = false;
}

FAKE_EXPORT SANE_Status sane_set_io_mode(SANE_Handle, SANE_Bool) { return SANE_STATUS_UNSUPPORTED; }

FAKE_EXPORT SANE_Status sane_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

FAKE_EXPORT SANE_String_Const sane_strstatus(SANE_Status) { return "fake status"; }
