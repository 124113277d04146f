#include "aspl/ControlRequestHandler.hpp"

namespace aspl {

OSStatus ControlRequestHandler::OnStartIO() { return kAudioHardwareNoError; }
void ControlRequestHandler::OnStopIO() {}
OSStatus ControlRequestHandler::OnAddClient(const std::shared_ptr<Client>&) {
  return kAudioHardwareNoError;
}
void ControlRequestHandler::OnRemoveClient(const std::shared_ptr<Client>&) {}

}  // namespace aspl
