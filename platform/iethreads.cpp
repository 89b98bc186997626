/*
 * Thread-coordination primitives: an auto-reset event built from a mutex, a condition variable and
 * a flag, and a locked deque of posted messages whose handlers run on whichever thread calls
 * Drain. A process-wide atomic pointer lets another queue replace the default one that
 * MainMessageQueue returns.
 */
#include "platform/iethreads.h"

#include <atomic>
#include <chrono>

namespace quirelle {

void WaitableEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signaled_ = true;
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    cv_.notify_one();
}

void WaitableEvent::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

void WaitableEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signaled_; });
    // Clearing the flag on waking makes the event auto-reset: each successful wait consumes the
    // signal.
    signaled_ = false;
}

bool WaitableEvent::WaitFor(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups; false means the timeout ran out with the flag
    // still clear.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signaled_; })) return false;
    signaled_ = false;
    return true;
}

void MessageQueue::Post(PostedMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
}

int MessageQueue::Drain() {
    int count = 0;
    for (;;) {
        PostedMessage message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) break;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        // The handler runs outside the lock, so it may Post again, and such messages run within
        // this same Drain call.
        if (message.Handler) message.Handler(message);
        ++count;
    }
    return count;
}

size_t MessageQueue::Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

namespace {
MessageQueue& PlainQueue() {
    static MessageQueue queue;
    return queue;
}
std::atomic<MessageQueue*> installedQueue{nullptr};
}  // namespace

MessageQueue& MainMessageQueue() {
    MessageQueue* q = installedQueue.load();
    return q ? *q : PlainQueue();
}

void SetMainMessageQueue(MessageQueue* queue) { installedQueue.store(queue); }

}  // namespace quirelle
