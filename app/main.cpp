// Program start-up: the application object with its title, the Qt message queue for background
// notices, and the main window.
#include <QApplication>
#include <QIcon>

#include "app/umain.h"
#include "io/ieengine.h"
#include "gui/ieartwork.h"
#include "gui/iemessagequeue_qt.h"
#include "platform/ieversion.h"

#include <cstdio>
#include <cstring>

namespace {

// The wizard's --help; its manual page is made from this text.
const char* const kHelp = R"HELP(NAME
    quirelle - turn images, scans and photos into one PDF or PostScript document

SYNOPSIS
    quirelle [QT-OPTIONS]
    quirelle --help | --version

DESCRIPTION
    The Quirelle wizard makes one multi-page document, a PDF or a PostScript file, in
    four steps: choose the kind of document; choose its folder, paper size and
    compression (and, for a PDF, an archival PDF/A-1b document and searchable text);
    add pages from image files, from scanners and from cameras; finish the document.
    Every image becomes one page, scaled to fit the paper, keeping its proportions.

    The document is named Quirelle_PDF.pdf or Quirelle_PS.ps in the documents folder
    unless another folder is chosen; an existing document is never overwritten: the
    new one gets "(1)", "(2)" and so on before its extension.

    The Help button opens the help page. quirelle-convert(1) does the same work from
    the command line.

OPTIONS
    --help
           Show this text.

    --version
           Show the version.

    -platform NAME, -display DISPLAY, -style STYLE
           The options every Qt program takes: the window system plug-in (xcb,
           wayland, offscreen), the X display, the widget style.

ENVIRONMENT
    XDG_DOCUMENTS_DIR
           The documents folder, where documents go by default (also read from
           user-dirs.dirs; the home folder when neither names one).
    XDG_CONFIG_HOME
           Where each scanner's settings are kept between scans (quirelle/ in it;
           default ~/.config).
    SANE_CONFIG_DIR
           Where SANE finds its configuration (dll.conf names the scanner backends).
    TESSDATA_PREFIX
           Where the text recognition languages are (default: Debian's tesseract-ocr
           packages' folder).
    QT_QPA_PLATFORM
           The window system plug-in, as -platform.
)HELP";

}  // namespace

int main(int argc, char** argv) {
    // Answered before the window system is reached, so that they work without a display.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("quirelle %s\n", QUIRELLE_VERSION);
        return 0;
    }
    QApplication app(argc, argv);
    // `make run` asks first whether a window can be shown: Qt stops the program here when it
    // cannot open the display, so getting past the line above is the answer.
    if (argc == 2 && std::strcmp(argv[1], "--check-display") == 0) return 0;
    QApplication::setApplicationName(QStringLiteral("Quirelle"));
    QApplication::setApplicationVersion(QStringLiteral(QUIRELLE_VERSION));
    // The desktop entry's name, which Wayland compositors match the window with.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quirelle.Quirelle"));
    QApplication::setWindowIcon(QIcon(quirelle::gui::RenderAppIcon(256)));
    quirelle::InitializeEngine();
    quirelle::gui::InstallQtMessageQueue();
    quirelle::Tmainform form;
    form.show();
    return app.exec();
}
