// Program start-up: the application object with its title, the Qt message queue for background
// notices, and the main window.
#include <QApplication>
#include <QIcon>

#include "app/umain.h"
#include "io/ieengine.h"
#include "gui/ieartwork.h"
#include "gui/iemessagequeue_qt.h"
#include "platform/ieversion.h"

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // `make run` asks first whether a window can be shown: Qt stops the program here when it
    // cannot open the display, so getting past the line above is the answer.
    if (argc == 2 && std::strcmp(argv[1], "--check-display") == 0) return 0;
    QApplication::setApplicationName(QStringLiteral("Quirelle"));
    QApplication::setApplicationVersion(QStringLiteral(QUIRELLE_VERSION));
    QApplication::setWindowIcon(QIcon(quirelle::gui::RenderAppIcon(256)));
    quirelle::InitializeEngine();
    quirelle::gui::InstallQtMessageQueue();
    quirelle::Tmainform form;
    form.show();
    return app.exec();
}
