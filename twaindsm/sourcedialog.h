// The interface between our source manager and the plug-in that shows a source's own dialog
// (mode, resolution, scan area, paper source and a Scan button). The dialog needs Qt, the source
// manager does not: the plug-in is loaded only when a source is enabled with its user interface
// shown, in a program that runs a Qt application.
#pragma once

#include <sane/sane.h>

extern "C" {

// SANE's option calls for the device a dialog shows. The source manager reaches devices through a
// helper process, so a dialog never calls libsane itself: it calls these.
struct QuirelleSaneOptions {
    void* device;
    const SANE_Option_Descriptor* (*descriptor)(void* device, SANE_Int option);
    SANE_Status (*control)(void* device, SANE_Int option, SANE_Action action, void* value, SANE_Int* info);
    // A quick low-resolution colour scan of the flatbed's whole area, for the dialog's preview: it
    // runs on the source's scanner thread while the application stays alive (with a progress
    // window), and the device's settings are as they were afterwards. On success image is called
    // with top-down RGB rows and the area's size in millimetres; returns SANE_STATUS_GOOD or why not.
    void* source;
    SANE_Status (*preview)(void* source,
                           void (*image)(void* context, const unsigned char* rgb, int width, int height,
                                         double widthMm, double heightMm),
                           void* context);
};

// Called once when the user ends the dialog: scan is 1 for Scan (or OK in settings-only mode), 0
// for Cancel.
typedef void (*QuirelleSourceDialogDone)(void* context, int scan);

// Shows the dialog of an open SANE device without blocking (window-modal over parent, a QWidget or
// null). Returns the dialog, or null when no dialog can be shown (no Qt application runs). The
// options stay valid until the dialog has ended or been closed.
typedef void* (*QuirelleSourceDialogOpenFn)(void* parent, const QuirelleSaneOptions* options, const char* title,
                                           int settingsOnly, QuirelleSourceDialogDone done, void* context);
// Closes and frees a dialog that Open returned.
typedef void (*QuirelleSourceDialogCloseFn)(void* dialog);

// Keeps the application alive while a source waits for its scanner: runs the application's event
// loop until status(context) returns non-zero. User input reaches only the progress window, shown
// when showProgress is set: the title, the text status gives, a bar (percent from status, -1 when
// unknown) and a Cancel button that calls cancel(context). Returns 0 once status said ready, -1
// when it cannot wait (no Qt application runs); the source then waits by itself.
typedef int (*QuirelleSourceWaitFn)(void* parent, const char* title, int showProgress,
                                    int (*status)(void* context, char* text, int size, int* percent),
                                    void (*cancel)(void* context), void* context);

// Lets the user pick one of count device names (titles are shown); returns the index or -1.
typedef int (*QuirelleSourceSelectFn)(void* parent, const char* const* names, const char* const* titles, int count,
                                      int preselected);
}

#define QUIRELLE_SOURCE_DIALOG_LIBRARY "libquirelle-twaindsm-dialog.so"
