#include "dispatch/dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dispatch {

using Clock = std::chrono::steady_clock;

std::thread quietThread(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  // Faults raised by the thread itself must stay deliverable, or the process would hang on them.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
  // The new thread inherits the mask in force while it is made.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread;
}

namespace {

// Worker threads shared by every queue. A block may block its thread for good (a reader of
// standard input does), so the pool starts another thread whenever more work waits than there
// are idle threads to take it.
class Pool {
 public:
  void submit(Block block) {
    {
      std::unique_lock lock(mutex_);
      work_.push_back(std::move(block));
      // A woken worker counts as idle until it takes its block, so two quick submits can find
      // the same idle worker; counting the waiting work against the idle workers starts another
      // whenever one of those blocks could be left behind one that never returns.
      if (work_.size() > size_t(idle_)) {
        quietThread([this] { run(); }).detach();
        return;
      }
    }
    // Woken outside the lock, the worker finds it free instead of waking only to wait for it.
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !work_.empty(); });
      --idle_;
      Block block = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      block();
      block = nullptr;  // captured state is released outside the pool's lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> work_;
  int idle_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: blocks may call exit() while others run
  return *p;
}

thread_local const Queue* currentQueue = nullptr;

struct CurrentScope {
  explicit CurrentScope(const Queue* q) : saved(currentQueue) { currentQueue = q; }
  ~CurrentScope() { currentQueue = saved; }
  const Queue* saved;
};

}  // namespace

enum class Kind { main, serial, global };

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(Kind kind, std::string label, QoS qos) : kind(kind), label(std::move(label)), qos(qos) {}

  void async(Block block) {
    if (kind == Kind::global) {
      pool().submit([this, self = shared_from_this(), b = std::move(block)] {
        CurrentScope scope(this);
        b();
      });
      return;
    }
    // Submitted outside the lock, so the worker's first step, taking it, does not wait.
    if (enqueue(std::move(block))) pool().submit([self = shared_from_this()] { self->drain(); });
  }

  // Queues a block of a serial or the main queue. True when the caller has to have the queue
  // drained: it was idle, and is now marked as draining, so that whatever else is submitted
  // before the drain starts waits behind this block, in order.
  bool enqueue(Block block) {
    std::unique_lock lock(mutex);
    blocks.push_back(std::move(block));
    if (kind == Kind::main) {
      cv.notify_all();
      return false;
    }
    if (draining) return false;
    draining = true;
    return true;
  }

  // Runs the block on the calling thread, as this queue, when the queue is serial and idle;
  // otherwise queues it as async() does. What is submitted meanwhile waits, and runs on a pool
  // thread once the block is done.
  void runHere(Block block) {
    if (kind != Kind::serial) {
      async(std::move(block));
      return;
    }
    {
      std::unique_lock lock(mutex);
      if (draining) {
        blocks.push_back(std::move(block));
        return;
      }
      draining = true;
    }
    {
      CurrentScope scope(this);
      block();
    }
    block = nullptr;
    {
      std::unique_lock lock(mutex);
      if (blocks.empty()) {
        draining = false;
        return;
      }
    }
    pool().submit([self = shared_from_this()] { self->drain(); });
  }

  // Serial queues: run blocks one at a time until none is left.
  void drain() {
    CurrentScope scope(this);
    std::unique_lock lock(mutex);
    while (!blocks.empty()) {
      Block block = std::move(blocks.front());
      blocks.pop_front();
      lock.unlock();
      block();
      block = nullptr;
      lock.lock();
    }
    draining = false;
  }

  // Main queue: runs one block on the calling thread, waiting until the deadline for one.
  bool runOneMain(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!cv.wait_until(lock, deadline, [this] { return !blocks.empty(); })) return false;
    Block block = std::move(blocks.front());
    blocks.pop_front();
    lock.unlock();
    CurrentScope scope(this);
    block();
    return true;
  }

  const Kind kind;
  const std::string label;
  const QoS qos;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Block> blocks;
  bool draining = false;
};

namespace {

// Delayed blocks, kept by due time; equal due times keep the order they were scheduled in.
class Timers {
 public:
  Timers() {
    quietThread([this] { run(); }).detach();
  }
  void add(Clock::time_point due, QueueRef queue, Block block) {
    std::lock_guard lock(mutex_);
    timers_.emplace(due, std::make_pair(std::move(queue), std::move(block)));
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto [queue, block] = std::move(first->second);
      timers_.erase(first);
      lock.unlock();
      queue->async(std::move(block));
      queue.reset();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<QueueRef, Block>> timers_;
};

Timers& timers() {
  static Timers* t = new Timers;
  return *t;
}

}  // namespace

QueueRef mainQueue() {
  static QueueRef* q =
      new QueueRef(std::make_shared<Queue>(Kind::main, "main", QoS::userInteractive));
  return *q;
}

QueueRef globalQueue(QoS qos) {
  static QueueRef* q =
      new QueueRef(std::make_shared<Queue>(Kind::global, "global", QoS::defaultQoS));
  (void)qos;  // one pool serves every quality of service here
  return *q;
}

QueueRef serialQueue(std::string label, QoS qos) {
  return std::make_shared<Queue>(Kind::serial, std::move(label), qos);
}

const std::string& label(const QueueRef& queue) { return queue->label; }

bool isCurrent(const QueueRef& queue) { return queue && currentQueue == queue.get(); }

void async(const QueueRef& queue, Block block) { queue->async(std::move(block)); }

void runHereOrAsync(const QueueRef& queue, Block block) { queue->runHere(std::move(block)); }

void after(double seconds, const QueueRef& queue, Block block) {
  // Longer than any process runs, and far inside what the clock counts: a larger delay would
  // overflow the due time and run the block at once, or never where it is due.
  constexpr double kNever = 100.0 * 365 * 24 * 3600;
  auto due = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(seconds > 0 ? std::min(seconds, kNever) : 0));
  timers().add(due, queue, std::move(block));
}

void barrierSync(const QueueRef& queue) {
  Semaphore done;
  queue->async([&done] { done.signal(); });
  done.wait();
}

void dispatchMain() {
  const QueueRef main = mainQueue();
  for (;;) main->runOneMain(Clock::now() + std::chrono::hours(24));
}

bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const QueueRef main = mainQueue();
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds));
  while (!done()) {
    auto now = Clock::now();
    if (now >= deadline) return done();
    main->runOneMain(std::min(deadline, now + std::chrono::milliseconds(5)));
  }
  return true;
}

void runMainFor(double seconds) {
  (void)runMainUntil([] { return false; }, seconds);  // never done: always the whole time
}

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  long value;
};

Semaphore::Semaphore(long value) : state_(new State{{}, {}, value}) {}
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  std::lock_guard lock(state_->mutex);
  ++state_->value;
  state_->cv.notify_one();
}

bool Semaphore::wait(double timeoutSeconds) {
  std::unique_lock lock(state_->mutex);
  auto ready = [this] { return state_->value > 0; };
  if (timeoutSeconds < 0) {
    state_->cv.wait(lock, ready);
  } else if (!state_->cv.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), ready)) {
    return false;
  }
  --state_->value;
  return true;
}

// Reads watched signals on its own thread and hands them to their sources' queues. Each signal
// number has its own signalfd, made once and never changed, so the reading thread and the thread
// that adds a source never touch the same descriptor; an eventfd wakes the reader to pick up new
// ones. The reader starts with the first source watched, once its eventfd exists.
struct SignalWatcher {
  // False when a descriptor the source needs cannot be made; the source is not watched.
  bool watch(const std::shared_ptr<SignalSource>& source) {
    std::lock_guard lock(mutex);
    if (wake < 0) {
      wake = calls.eventfd(0, EFD_CLOEXEC);
      if (wake < 0) return false;
      quietThread([this] { run(); }).detach();
    }
    if (!fds.count(source->signo_)) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, source->signo_);
      const int fd = calls.signalfd(-1, &one, SFD_CLOEXEC | SFD_NONBLOCK);
      if (fd < 0) return false;
      fds[source->signo_] = fd;
      uint64_t bump = 1;
      (void)!write(wake, &bump, sizeof bump);
    }
    forget();
    sources.push_back(source);
    return true;
  }

  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake, POLLIN, 0});
      {
        std::lock_guard lock(mutex);
        for (auto& [signo, fd] : fds) polled.push_back(pollfd{fd, POLLIN, 0});
      }
      if (poll(polled.data(), polled.size(), -1) < 0) {
        // Anything but an interruption (no memory, too many descriptors for the limit) would
        // fail again at once: wait a little so the watcher never spins, then try again.
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (polled[0].revents) {
        uint64_t drained;
        (void)!read(wake, &drained, sizeof drained);
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        signalfd_siginfo info;
        while (polled[i].revents && read(polled[i].fd, &info, sizeof info) == sizeof info) {
          deliver(static_cast<int>(info.ssi_signo));
        }
      }
    }
  }

  void deliver(int signo) {
    std::lock_guard lock(mutex);
    for (auto& weak : sources) {
      auto source = weak.lock();
      if (!source || source->signo_ != signo) continue;
      if (!source->resumed_ || source->cancelled_ || !source->handler_) continue;
      source->queue_->async(source->handler_);
    }
  }

  // Drops the sources that were destroyed or cancelled, which never deliver again, so a process
  // that makes sources anew for each rebuild keeps a list as short as what it watches. Called
  // with the lock held.
  void forget() {
    std::erase_if(sources, [](const std::weak_ptr<SignalSource>& weak) {
      auto source = weak.lock();
      return !source || source->cancelled_;
    });
  }

  std::mutex mutex;
  SignalDescriptorCalls calls{::eventfd, ::signalfd};
  int wake = -1;           // set once, before the reader starts
  std::map<int, int> fds;  // signal number -> its signalfd
  std::vector<std::weak_ptr<SignalSource>> sources;
};

static SignalWatcher& watcher() {
  static SignalWatcher* w = new SignalWatcher;
  return *w;
}

std::shared_ptr<SignalSource> SignalSource::create(int signo, QueueRef queue) {
  sigset_t one, before;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_BLOCK, &one, &before);
  std::shared_ptr<SignalSource> source(new SignalSource(signo, std::move(queue)));
  if (!watcher().watch(source)) {
    if (!sigismember(&before, signo)) pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    return nullptr;
  }
  return source;
}

SignalDescriptorCalls setSignalDescriptorCalls(SignalDescriptorCalls calls) {
  std::lock_guard lock(watcher().mutex);
  return std::exchange(watcher().calls, calls);
}

SignalSource::~SignalSource() = default;

void SignalSource::setEventHandler(Block handler) {
  std::lock_guard lock(watcher().mutex);
  handler_ = std::move(handler);
}

void SignalSource::resume() {
  std::lock_guard lock(watcher().mutex);
  resumed_ = true;
}

void SignalSource::cancel() {
  std::lock_guard lock(watcher().mutex);
  cancelled_ = true;
  watcher().forget();
}

size_t SignalSource::watched() {
  std::lock_guard lock(watcher().mutex);
  watcher().forget();
  return watcher().sources.size();
}

}  // namespace dispatch
