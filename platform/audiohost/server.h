// The audio host daemon's state and its one thread: the system object, the devices (simulated
// hardware beside those of loaded drivers, all behind the driver device interface), clients with
// their listeners, IO procedures, output queues and recordings, and the real-time clocks that run
// the devices' cycles: the host's, which every driver's device and most simulated hardware keep,
// and one of its own for each simulated device that drifts from it.
//
// The work is split by concern: requests.cc answers clients through a table of operations,
// registry.cc keeps the objects and their properties, io_cycle.cc runs the clock's cycles, and
// event_loop.cc waits on the sockets, the drivers' wake-ups and the clock.
//
// Everything here runs on the thread that calls run(); only the drivers' notices cross threads,
// and they arrive through a queue and an eventfd.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audiohost/device_file.h"
#include "audiohost/protocol.h"
#include "audiohost/wire.h"
#include "driverhost/driver_bundle.h"

namespace audiohost {

class Server {
 public:
  // listenFd is a listening Unix socket; the server owns it from here on.
  Server(int listenFd, World world);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads a bundle and publishes its devices. False with a message when it can't be loaded.
  [[nodiscard]] bool addDriver(const std::string& path, std::string& error);

  // Serves until stopFd becomes readable (a signalfd, or a pipe in tests).
  void run(int stopFd);

 private:
  // The most input channels a device has; the input buffer of every device holds this many.
  static constexpr uint32_t kMaxChannels = 64;

  // One device of the system object, whichever kind: simulated hardware, owned here, or a device
  // of a loaded driver, owned by its bundle.
  struct Device {
    uint32_t id = 0;
    std::string uid;
    driverhost::DriverDevice* io = nullptr;
    std::unique_ptr<driverhost::DriverDevice> owned;  // simulated hardware
    // Simulated hardware: its clock runs while plugged, it can be plugged and unplugged, and it
    // is preferred when the default output must move.
    bool hardware = false;
    bool plugged = true;
    bool ioRunning = false;
    uint32_t ioClient = 0;
    uint64_t ioCycles = 0;  // cycles run since IO started
    size_t clock = 0;       // which of clocks_ runs its cycles
    OSStatus lastStart = kAudioHardwareNoError;
    std::set<uint32_t> clients;  // told to the device with addClient
    std::vector<float> mix = std::vector<float>(kCycleFrames * kBusChannels);
    std::vector<float> input = std::vector<float>(kCycleFrames * kMaxChannels);
  };

  // Runs cycles of kCycleFrames every kCycleFrames / kRate seconds, made shorter or longer by its
  // drift, from the moment the server has work; stops when it has none.
  struct Clock {
    int32_t driftPPM = 0;
    bool running = false;
    int64_t t0 = 0;  // when it started, in nanoseconds of the monotonic clock
    int64_t k = 0;   // the next cycle to run
    // Nanoseconds from the start of cycle 0 to the start of cycle k.
    int64_t offset(int64_t cycle) const;
    int64_t nextStart() const { return t0 + offset(k); }
  };

  struct Conn {
    int fd = -1;
    uint32_t id = 0;
    int32_t pid = 0;
    Decoder decoder;
    std::string out;
    size_t outOffset = 0;
    bool dead = false;
    struct Listener {
      uint64_t id;
      uint32_t object;
      AudioObjectPropertyAddress address;
    };
    std::vector<Listener> listeners;
    std::map<uint64_t, uint32_t> recordings;  // recording id -> device id
  };

  struct IOProc {
    uint64_t id = 0;
    uint32_t owner = 0;
    uint32_t device = 0;
    bool started = false;
  };

  struct Queue {
    uint32_t id = 0;
    uint32_t owner = 0;
    uint32_t channels = 2;
    bool isFloat = true;
    uint32_t bytesPerFrame = 8;
    float volume = 1.0f;
    std::string uid;  // empty: the default output, followed as it changes
    bool started = false;
    bool stopping = false;
    struct Pending {
      uint64_t buffer;
      std::vector<float> frames;  // bus layout
      size_t position = 0;        // in frames
    };
    std::deque<Pending> pending;
    // Appends a buffer in the queue's format, converted to the bus layout.
    void append(uint64_t buffer, const std::string& bytes);
  };

  // A request being answered: its head, its data and the client that sent it.
  struct Request {
    Conn& conn;
    const nlohmann::json& head;
    const std::string& data;
  };
  using Handler = void (Server::*)(Request&);

  // Requests (requests.cc).
  void handle(Conn& conn, Message& message);
  static const std::map<std::string, Handler, std::less<>>& handlers();
  void reply(Request& r, OSStatus status, nlohmann::json extra = nlohmann::json::object(),
             const std::string& data = {});
  [[nodiscard]] bool takeFailure(const std::string& operation, OSStatus& status);
  void onHello(Request& r);
  void onPing(Request& r);
  void onSize(Request& r);
  void onGet(Request& r);
  void onString(Request& r);
  void onSet(Request& r);
  void onListen(Request& r);
  void onIOProc(Request& r);
  void onIOStart(Request& r);
  void onIOStop(Request& r);
  void onIODestroy(Request& r);
  IOProc* ownProc(Request& r);
  void onQueueNew(Request& r);
  void onQueueEnqueue(Request& r);
  void onQueueDevice(Request& r);
  void onQueueVolume(Request& r);
  void onQueueStart(Request& r);
  void onQueueStop(Request& r);
  void onQueueDispose(Request& r);
  Queue* ownQueue(Request& r);
  void onPlug(Request& r);
  void onFail(Request& r);
  void onRecord(Request& r);

  // Objects and properties (registry.cc).
  Device& addDevice(std::string uid);
  Device* device(uint32_t id);  // a plugged device, or null
  Device* deviceByUID(const std::string& uid, bool pluggedOnly = true);
  [[nodiscard]] OSStatus propertySize(uint32_t object, const AudioObjectPropertyAddress& a,
                                      uint32_t& size);
  [[nodiscard]] OSStatus property(uint32_t object, const AudioObjectPropertyAddress& a,
                                  uint32_t& size, void* data);
  [[nodiscard]] OSStatus stringProperty(uint32_t object, const AudioObjectPropertyAddress& a,
                                        std::string& value);
  [[nodiscard]] OSStatus setProperty(uint32_t object, const AudioObjectPropertyAddress& a,
                                     const std::string& data);
  [[nodiscard]] OSStatus setDefaultOutput(uint32_t id);
  bool canBeDefaultOutput(Device& d);
  void notify(uint32_t object, const AudioObjectPropertyAddress& a);
  void plug(Device& d, bool makeDefault);
  void unplug(Device& d);
  void publishDriverDevices();
  void takeDriverNotices();

  // The clock and the IO cycle (io_cycle.cc).
  Device* destination(const Queue& q);
  void updateIO();
  // Starts one user of a device (an IO procedure or a queue) and the device's IO with it. When
  // the device cannot start, the user stays stopped and the answer is the device's status, or
  // fallback when it gave none.
  [[nodiscard]] OSStatus startUser(bool& started, const std::function<Device*()>& device,
                                   OSStatus fallback);
  bool active() const;
  // Starts the clocks when the server has work and stops them when it has none; when the next
  // cycle is due, in nanoseconds of the monotonic clock, or -1 when no clock runs.
  int64_t nextCycleStart(int64_t now);
  // Runs the cycle of every clock that is due at now.
  void runDueCycles(int64_t now);
  // One cycle of the devices the clock runs, and of the queues that play into them.
  void runCycle(size_t clock);
  [[nodiscard]] bool playQueues(size_t clock);

  // Connections (event_loop.cc).
  void accept();
  void receive(Conn& c);
  void send(Conn& conn, const std::string& frame);
  void flush(Conn& conn);
  void drop(Conn& conn, const char* why);
  void sweep();

  int listenFd_;
  int wakeFd_;
  std::map<uint32_t, std::unique_ptr<Device>> devices_;  // by id; the order of 'dev#'
  uint32_t nextDeviceID_ = 2;
  uint32_t defaultOutput_ = 0;
  std::vector<std::unique_ptr<driverhost::DriverBundle>> drivers_;
  std::map<uint32_t, std::unique_ptr<Conn>> conns_;
  uint32_t nextConnID_ = 1;
  std::map<uint64_t, IOProc> procs_;
  std::map<uint32_t, std::unique_ptr<Queue>> queues_;
  uint64_t nextID_ = 1;  // IO procedures, queues and recordings
  std::map<std::string, OSStatus> failures_;
  std::vector<float> scratch_;
  std::vector<Clock> clocks_ = std::vector<Clock>(1);  // [0]: the host's
  // While a cycle runs, what it sends waits in each client's backlog and goes out in one write
  // per client at the cycle's end: a client wakes once per cycle, not once per notice.
  bool holdSends_ = false;
};

}  // namespace audiohost
