// Dispatch queues, timers, semaphores and signal sources: the stand-in for the system's dispatch
// library, with the same order and threading guarantees the tools rely on.
//
// - The main queue runs only on the thread that calls dispatchMain() (or runMainUntil() in tests).
// - A serial queue runs one block at a time, in submission order, on some pool thread.
// - The global queue runs blocks concurrently; a block may block its thread for good (a reader of
//   standard input does), and the pool grows so that other work still runs.
// - after() runs a block on a queue once the delay has passed; blocks due at the same moment run
//   in the order they were scheduled.
// - Every thread the library starts blocks all asynchronous signals, so a signal source sees
//   every signal it watches even while the signal's disposition is "ignore" (the kernel keeps a
//   blocked signal pending instead of dropping it).
//
// Queues are reference counted: a queue stays alive while a reference or a pending block holds it.
// The library's own state is never destroyed, so exit() from any block is safe.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dispatch {

enum class QoS { background, utility, defaultQoS, userInitiated, userInteractive };

class Queue;
using QueueRef = std::shared_ptr<Queue>;
using Block = std::function<void()>;

QueueRef mainQueue();
QueueRef globalQueue(QoS qos = QoS::defaultQoS);
QueueRef serialQueue(std::string label, QoS qos = QoS::defaultQoS);
const std::string& label(const QueueRef& queue);

// True when the calling thread is running a block of this queue right now.
bool isCurrent(const QueueRef& queue);

void async(const QueueRef& queue, Block block);
// Runs the block at once on the calling thread, as a block of the queue, when the queue is a
// serial one with nothing queued or running; otherwise submits it as async() does. For a thread
// that delivers short blocks (an audio server's IO thread) and would otherwise wake another
// thread for each. The block must not wait for the calling thread.
void runHereOrAsync(const QueueRef& queue, Block block);
void after(double seconds, const QueueRef& queue, Block block);

// Waits until queue has run everything submitted to it before the call. Never call it from a
// block of that same queue, nor for the main queue from the thread that runs it.
void barrierSync(const QueueRef& queue);

// Gives the calling thread to the main queue for good.
[[noreturn]] void dispatchMain();

// Runs main-queue blocks on the calling thread until done() holds (checked after every block and
// at least every few milliseconds) or the timeout passes. Returns done(). For tests and hosts
// that keep their own main thread.
[[nodiscard]] bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds);
void runMainFor(double seconds);

// Starts a thread that has every asynchronous signal blocked from its first instruction. Threads
// that a program or library starts on its own (outside these queues) are made with it: a thread
// that leaves a signal unblocked even for a moment can take a signal meant for a signal source,
// and the kernel then drops it when the disposition is "ignore".
std::thread quietThread(std::function<void()> body);

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  // Returns false when the timeout passed first; a negative timeout waits for ever.
  bool wait(double timeoutSeconds = -1);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Delivers a signal to a handler on a queue. The signal is blocked in the calling thread when the
// source is made; the caller sets the disposition itself (usually to "ignore"), as on macOS.
class SignalSource {
 public:
  // Null when the signal cannot be watched (the system gives no descriptor for it: out of
  // descriptors or memory); the signal is then left unblocked as it was, since a blocked signal
  // that nobody reads is lost. A later call tries again.
  static std::shared_ptr<SignalSource> create(int signo, QueueRef queue);
  ~SignalSource();
  void setEventHandler(Block handler);
  void resume();
  void cancel();
  int signal() const { return signo_; }
  // How many sources the process watches: those neither cancelled nor destroyed.
  static size_t watched();

 private:
  friend struct SignalWatcher;
  SignalSource(int signo, QueueRef queue) : signo_(signo), queue_(std::move(queue)) {}
  int signo_;
  QueueRef queue_;
  Block handler_;
  bool resumed_ = false;
  bool cancelled_ = false;
};

// The system calls that make the descriptors signal sources are read from, replaceable so that
// tests can make them fail. Returns the calls in use before.
struct SignalDescriptorCalls {
  int (*eventfd)(unsigned int initval, int flags);
  int (*signalfd)(int fd, const sigset_t* mask, int flags);
};
SignalDescriptorCalls setSignalDescriptorCalls(SignalDescriptorCalls calls);

}  // namespace dispatch
