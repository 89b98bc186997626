// Answering the program's windows from a test: the forms of an acquisition are modal, so the test
// acts on them from the event loop they run.
#pragma once

#include <QApplication>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <functional>

namespace quirelle::test {

// Runs action once on the top-level window of that object name as soon as it is shown and ready
// (a form that is still looking for devices marks itself busy and is not ready to be answered).
inline void OnWindow(const QString& name, std::function<void(QWidget*)> action) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, name, action] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == name && w->isVisible() && !w->property("busy").toBool()) {
                timer->stop();
                timer->deleteLater();
                action(w);
                return;
            }
        }
    });
    timer->start();
}

}  // namespace quirelle::test
