// The tap's audio hardware on a PulseAudio-compatible server (PulseAudio, or PipeWire's
// pipewire-pulse), through libpulse on its threaded main loop: one connection
// (pulse_connection.h) shared by the device mirror and its listeners (pulse_devices.h), capture
// (pulse_capture.h) and the output queues (pulse_output.h).
//
// Threads: libpulse runs on the loop's thread. The loop's lock guards everything here; callbacks
// from libpulse run with it held, and every public operation takes it. Blocks the tap hands over
// always run on the dispatch queue it gave, never on the loop's thread unless that queue is idle.
#include <algorithm>
#include <atomic>

#include "audio_backends.h"
#include "pulse_capture.h"
#include "pulse_connection.h"
#include "pulse_devices.h"
#include "pulse_output.h"

namespace ostrel {

namespace {

class PulseAudioHardware final : public AudioHardware {
 public:
  PulseAudioHardware() {
    PulseConnection::Lock lock(connection_);
    connection_.setOnLost([this] {
      devices_.serverLost();
      reconnectLater(kFirstRetry);
    });
    if (connection_.open()) devices_.start();
  }
  ~PulseAudioHardware() override {
    {
      PulseConnection::Lock lock(connection_);
      *stopping_ = true;
      capture_.stopAll();
      output_.stopAll();
      connection_.close();
    }
    dispatch::barrierSync(reconnects_);  // an attempt under way ends before we do
    connection_.stopLoop();
  }

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t& size) override {
    return devices_.getPropertyDataSize(object, address, size);
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t& size, void* data) override {
    return devices_.getPropertyData(object, address, size, data);
  }
  OSStatus getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::string& value) override {
    return devices_.getStringProperty(object, address, value);
  }
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t size, const void* data) override {
    return devices_.setPropertyData(object, address, size, data);
  }
  OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               dispatch::QueueRef queue, std::function<void()> block) override {
    return devices_.addPropertyListener(object, address, std::move(queue), std::move(block));
  }

  OSStatus createIOProcID(AudioObjectID device, dispatch::QueueRef queue, IOBlock block,
                          IOProcID& id) override {
    return capture_.createIOProcID(device, std::move(queue), std::move(block), id);
  }
  OSStatus deviceStart(AudioObjectID device, IOProcID id) override {
    return capture_.deviceStart(device, id);
  }
  OSStatus deviceStop(AudioObjectID device, IOProcID id) override {
    return capture_.deviceStop(device, id);
  }
  OSStatus destroyIOProcID(AudioObjectID device, IOProcID id) override {
    return capture_.destroyIOProcID(device, id);
  }

  OSStatus queueNewOutput(const AudioStreamBasicDescription& format, dispatch::QueueRef queue,
                          OutputBlock block, AudioQueueRef& out) override {
    return output_.queueNewOutput(format, std::move(queue), std::move(block), out);
  }
  OSStatus queueSetCurrentDevice(AudioQueueRef queue, const std::string& deviceUID) override {
    return output_.queueSetCurrentDevice(queue, deviceUID);
  }
  OSStatus queueAllocateBuffer(AudioQueueRef queue, uint32_t capacity,
                               AudioQueueBuffer*& buffer) override {
    return output_.queueAllocateBuffer(queue, capacity, buffer);
  }
  OSStatus queueEnqueueBuffer(AudioQueueRef queue, AudioQueueBuffer* buffer) override {
    return output_.queueEnqueueBuffer(queue, buffer);
  }
  OSStatus queueSetVolume(AudioQueueRef queue, float gain) override {
    return output_.queueSetVolume(queue, gain);
  }
  OSStatus queueStart(AudioQueueRef queue) override { return output_.queueStart(queue); }
  OSStatus queueStop(AudioQueueRef queue, bool immediate) override {
    return output_.queueStop(queue, immediate);
  }
  OSStatus queueDispose(AudioQueueRef queue, bool immediate) override {
    return output_.queueDispose(queue, immediate);
  }

 private:
  // A server that goes away (a restart of the PulseAudio service) is tried again and again, less
  // often the longer it stays away, for as long as the tap runs.
  static constexpr double kFirstRetry = 0.1, kLastRetry = 2.0;

  // Lock held. Attempts run on a queue of their own: connecting waits on the loop, which the
  // loop's thread, where the loss is seen, cannot do, and the main queue must stay free for the
  // signals that end the tap.
  void reconnectLater(double seconds) {
    dispatch::after(seconds, reconnects_, [this, stopping = stopping_, seconds] {
      if (*stopping) return;  // we are gone, or going and waiting for this attempt
      PulseConnection::Lock lock(connection_);
      if (*stopping || connection_.connected()) return;
      connection_.close();
      if (connection_.open()) {
        devices_.start();
      } else {
        reconnectLater(std::min(2 * seconds, kLastRetry));
      }
    });
  }

  // Declared first: the pieces hold references to it, and its loop outlives them.
  PulseConnection connection_;
  PulseDevices devices_{connection_};
  PulseCapture capture_{connection_, devices_};
  PulseOutput output_{connection_, devices_};
  dispatch::QueueRef reconnects_ = dispatch::serialQueue("ostrel.reconnect");
  // Shared with attempts still waiting for their time after we are gone.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<AudioHardware> pulseAudioHardware() {
  return std::make_unique<PulseAudioHardware>();
}

}  // namespace ostrel
