// Keeps the graph's cycles away from the devices while the main thread changes their
// configuration, without a lock in the cycle: a cycle that finds the gate shut leaves every
// device alone for that cycle (a sink's mix is dropped, a source gives silence), and shutting it
// waits for a cycle already inside to leave, which takes no longer than a cycle.
//
// Threads. A Pass is taken on the data loop, around one cycle; shut() and open() are the main
// thread's. Nothing here allocates, blocks the data loop or makes a system call.
#pragma once

#include <atomic>
#include <thread>

namespace plughost {

class CycleGate {
 public:
  // One cycle's way in. Counted as inside before it looks at the gate, so that shut() either
  // sees it inside and waits, or it sees the gate shut and keeps out.
  class Pass {
   public:
    explicit Pass(CycleGate& gate) : gate_(gate) {
      gate_.inside_.fetch_add(1, std::memory_order_seq_cst);
      open_ = !gate_.shut_.load(std::memory_order_seq_cst);
    }
    ~Pass() { gate_.inside_.fetch_sub(1, std::memory_order_release); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // Whether the cycle may reach the devices.
    explicit operator bool() const { return open_; }

   private:
    CycleGate& gate_;
    bool open_;
  };

  // Returns once no cycle is inside; until open(), cycles keep out.
  void shut() {
    shut_.store(true, std::memory_order_seq_cst);
    while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void open() { shut_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> shut_{false};
  std::atomic<int> inside_{0};
};

}  // namespace plughost
