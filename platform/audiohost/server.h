// The audio host daemon's state and its one thread: the system object, the devices (simulated
// hardware beside those of loaded drivers), clients with their listeners, IO procedures, output
// queues and recordings, and the real-time clock that runs every device's cycle.
//
// Everything here runs on the thread that calls run(); only the drivers' notices cross threads,
// and they arrive through a queue and an eventfd.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audiohost/device_file.h"
#include "audiohost/driver_bundle.h"
#include "audiohost/protocol.h"

namespace audiohost {

class Server {
 public:
  // listenFd is a listening Unix socket; the server owns it from here on.
  Server(int listenFd, World world);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads a bundle and publishes its devices. False with a message when it can't be loaded.
  bool addDriver(const std::string& path, std::string& error);

  // Serves until stopFd becomes readable (a signalfd, or a pipe in tests).
  void run(int stopFd);

 private:
  struct Device;
  struct Conn;
  struct Queue;
  struct IOProc;

  // Requests.
  void handle(Conn& conn, Message& message);
  void reply(Conn& conn, const nlohmann::json& request, Status status,
             nlohmann::json extra = nlohmann::json::object(), const std::string& data = {});
  void send(Conn& conn, const std::string& frame);
  void flush(Conn& conn);
  void drop(Conn& conn, const char* why);
  void sweep();
  bool takeFailure(const std::string& operation, Status& status);

  // Properties.
  Device* device(uint32_t id);  // a plugged device, or null
  Device* deviceByUID(const std::string& uid, bool pluggedOnly = true);
  Status propertySize(uint32_t object, const Address& a, uint32_t& size);
  Status property(uint32_t object, const Address& a, uint32_t& size, void* data);
  Status stringProperty(uint32_t object, const Address& a, std::string& value);
  Status setProperty(uint32_t object, const Address& a, const std::string& data);
  Status setDefaultOutput(uint32_t id);
  bool canBeDefaultOutput(Device& d);
  bool hasOutput(Device& d);
  void notify(uint32_t object, const Address& a);
  void plug(Device& d, bool makeDefault);
  void unplug(Device& d);
  void publishDriverDevices();
  void takeDriverNotices();

  // IO.
  Device* destination(const Queue& q);
  void updateIO();
  bool active() const;
  void cycle();

  int listenFd_;
  int wakeFd_;
  std::map<uint32_t, std::unique_ptr<Device>> devices_;  // by id; the order of 'dev#'
  uint32_t nextDeviceID_ = 2;
  uint32_t defaultOutput_ = 0;
  std::vector<std::unique_ptr<DriverBundle>> drivers_;
  std::map<uint32_t, std::unique_ptr<Conn>> conns_;
  uint32_t nextConnID_ = 1;
  std::map<uint64_t, IOProc> procs_;
  std::map<uint32_t, std::unique_ptr<Queue>> queues_;
  uint64_t nextID_ = 1;  // IO procedures, queues and recordings
  std::map<std::string, Status> failures_;
  std::vector<float> scratch_;
};

}  // namespace audiohost
