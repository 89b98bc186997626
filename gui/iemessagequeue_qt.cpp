/*
 * Post hands each message to the event loop as a queued call on the application object, so its
 * handler runs later on that object's thread. Before an application exists, the base queue takes
 * the message instead.
 */
#include "gui/iemessagequeue_qt.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quirelle::gui {

void QtMessageQueue::Post(PostedMessage message) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        MessageQueue::Post(std::move(message));
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [message = std::move(message)] {
            if (message.Handler) message.Handler(message);
        },
        Qt::QueuedConnection);
}

void InstallQtMessageQueue() {
    static QtMessageQueue queue;
    SetMainMessageQueue(&queue);
}

}  // namespace quirelle::gui
