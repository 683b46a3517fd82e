#include "platform/linux/app/qt/QtMainContext.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <exception>
#include <stdexcept>

namespace kv {

namespace {

QEvent::Type workEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class WorkEvent final : public QEvent {
 public:
  explicit WorkEvent(std::unique_ptr<QtMainContext::Work> work) : QEvent(workEventType()), work_(std::move(work)) {}
  std::unique_ptr<QtMainContext::Work> take() { return std::move(work_); }

 private:
  std::unique_ptr<QtMainContext::Work> work_;
};

class Receiver final : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != workEventType()) return QObject::event(e);
    if (auto work = static_cast<WorkEvent*>(e)->take()) {
      try {
        work->run();
      } catch (...) {
        std::terminate();
      }
    }
    return true;
  }
};

}  // namespace

QtMainContext::QtMainContext() {
  auto* app = QCoreApplication::instance();
  if (!app) throw std::logic_error("QtMainContext needs a QCoreApplication");
  thread_ = app->thread();
  auto* receiver = new Receiver;
  if (receiver->thread() != thread_) receiver->moveToThread(thread_);
  receiver_ = receiver;
}

QtMainContext::~QtMainContext() {
  QObject* receiver = nullptr;
  {
    std::lock_guard lk(mu_);
    receiver = std::exchange(receiver_, nullptr);
  }
  // Deleting the receiver deletes its queued events, and with them the work
  // they hold, while the services that work may touch (strands) still exist.
  delete receiver;
  shutdown();
  destroy();
}

bool QtMainContext::runningInThisThread() const noexcept { return QThread::currentThread() == thread_; }

void QtMainContext::post(std::unique_ptr<Work> work) {
  {
    std::lock_guard lk(mu_);
    if (receiver_) {
      QCoreApplication::postEvent(receiver_, new WorkEvent(std::move(work)));
      return;
    }
  }
  // Closed: the work is dropped here, outside the lock (its destruction may
  // post again).
}

}  // namespace kv
