// Hooks a driver installs on a device to follow its clients and the start and stop of its IO.
// The defaults accept everything and do nothing.
//
// The device calls every hook while holding its IO lock, so hooks of one device never run at the
// same time as each other or as the device's IO hooks.
#pragma once

#include <memory>

#include "aspl/Client.hpp"

namespace aspl {

class ControlRequestHandler {
 public:
  virtual ~ControlRequestHandler() = default;

  // IO goes from stopped to running (the first client starts). A non-zero status fails the
  // start, and the device stays stopped.
  [[nodiscard]] virtual OSStatus OnStartIO();
  // IO goes from running to stopped (the last client stops).
  virtual void OnStopIO();
  // A non-zero status refuses the client.
  [[nodiscard]] virtual OSStatus OnAddClient(const std::shared_ptr<Client>& client);
  virtual void OnRemoveClient(const std::shared_ptr<Client>& client);
};

}  // namespace aspl
