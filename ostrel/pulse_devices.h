// The server's devices as the tap sees them: its sinks (output) and its sources that are not
// monitors (input), mirrored in a snapshot that subscription events keep fresh. Property reads
// are answered from it, and every change found between two snapshots fires the listeners of the
// properties it touched. A device keeps its object ID for as long as it stays in the snapshot;
// one that goes and comes back gets a new ID.
//
// Public operations take the connection's lock; the rest runs with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_hardware.h"
#include "pulse_connection.h"

namespace ostrel {

struct PulseDevice {
  AudioObjectID id = kAudioObjectUnknown;
  bool sink = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;         // 'uid '
  std::string description;  // 'lnam'
  std::string recordFrom;   // the source a capture of this device reads
  uint32_t transport = kAudioDeviceTransportTypeVirtual;
  float volume = 1.0f;
  bool mute = false;
};

class PulseDevices {
 public:
  explicit PulseDevices(PulseConnection& connection);
  PulseDevices(const PulseDevices&) = delete;
  PulseDevices& operator=(const PulseDevices&) = delete;

  // Lock held, connection open: subscribes and waits for the first snapshot. Once more after the
  // server was lost, then the first snapshot keeps the IDs of devices that are there again (a
  // server that restarts numbers its devices anew) and the service-restarted listeners fire.
  void start();
  // Lock held, on the loop's thread: the server went away. Reads fail from here on, and the
  // service-restarted listeners fire; the mirror stays as it was to be matched on return.
  void serverLost();

  [[nodiscard]] OSStatus getPropertyDataSize(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             uint32_t& size);
  [[nodiscard]] OSStatus getPropertyData(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address, uint32_t& size,
                                         void* data);
  [[nodiscard]] OSStatus getStringProperty(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           std::string& value);
  [[nodiscard]] OSStatus setPropertyData(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address, uint32_t size,
                                         const void* data);
  [[nodiscard]] OSStatus addPropertyListener(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             dispatch::QueueRef queue, std::function<void()> block);

  // Lock held. Pointers last until the next snapshot, which a wait on the server may bring.
  const PulseDevice* device(AudioObjectID id) const;
  const PulseDevice* sinkNamed(std::string_view name) const;

 private:
  struct Snapshot {
    std::vector<PulseDevice> devices;  // sinks in the server's order, then sources
    std::string defaultSink;
  };
  // What the properties of a device or of the system read as.
  struct Value {
    std::vector<uint32_t> words;  // scalars and lists, 4 bytes each
    std::string text;
    bool isText = false;
    bool isList = false;
  };
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch::QueueRef queue;
    std::function<void()> block;
  };
  struct Refresh {
    Snapshot next;
    int outstanding = 0;
    bool again = false;
  };

  [[nodiscard]] OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address,
                              Value& value) const;
  [[nodiscard]] OSStatus readDevice(const PulseDevice& d, const AudioObjectPropertyAddress& address,
                                    Value& value) const;

  // Snapshots, on the loop's thread.
  void refresh();
  void partDone();
  void adopt(Snapshot next, bool byName = false);
  void fire(AudioObjectID object, const AudioObjectPropertyAddress& address);

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* self);
  static void onServer(pa_context* c, const pa_server_info* info, void* self);
  static void onSink(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void onSource(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void onSuccess(pa_context* c, int success, void* flag);

  PulseConnection& connection_;
  Snapshot current_;
  Refresh refresh_;
  uint64_t snapshots_ = 0;
  bool lost_ = false;  // since serverLost(), until the first snapshot of the next connection
  AudioObjectID nextID_;
  std::vector<Listener> listeners_;
};

}  // namespace ostrel
