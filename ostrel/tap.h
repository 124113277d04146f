// The tap's process-wide state and routines. The state is set up during start-up and afterwards
// changed only on the main queue (capture and play-through touch only `ring` and their own state),
// so it needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_hardware.h"
#include "dispatch/dispatch.h"
#include "ring.h"

namespace ostrel {

inline const std::string OUR_UID = "co.quorvane.audio.device";
constexpr double RATE = 48000.0;
constexpr int CH = 2;

// The platform's audio hardware; start-up installs it, tests install a fake.
extern AudioHardware* hw;
extern std::string statePath;  // empty: no state file at all
extern AudioObjectID sys;
extern AudioObjectID real;
extern Ring* ring;
extern AudioQueueRef queue;  // nullptr: none
extern float gain;
extern IOProcID procID;  // 0: none
extern std::vector<std::shared_ptr<dispatch::SignalSource>> signalSources;
// Where captured audio goes (standard output) and where status lines go (a single write of the
// line to standard error; tests route them elsewhere).
extern int audioFD;
extern int inputFD;  // standard input, whose end ends the tap
extern std::function<void(const std::string& line)> logSink;

// ---- Status lines -------------------------------------------------------------------------
// Writes message and one line feed in a single write.
void log(std::string_view message);
// A device name as it goes between the quotes of a status line: unescaped, but a line break
// inside it becomes a space so that a device can never split a line or forge one.
std::string lineName(std::string_view name);

// ---- State file --------------------------------------------------------------------------
std::string defaultStatePath();  // home directory + the application's support folder
void save(AudioObjectID device);  // atomically writes uid(device); failures ignored
std::optional<std::string> readStateFile();  // trimmed; none when unreadable or no path
void removeStateFile();

// ---- Device directory --------------------------------------------------------------------
AudioObjectPropertyAddress addr(uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal,
                                uint32_t element = kAudioObjectPropertyElementMain);
std::optional<uint32_t> u32(AudioObjectID object, uint32_t selector,
                            uint32_t scope = kAudioObjectPropertyScopeGlobal);
std::string str(AudioObjectID object, uint32_t selector);
std::string uid(AudioObjectID device);
std::string name(AudioObjectID device);
std::vector<AudioObjectID> allDevices();
std::optional<AudioObjectID> byUID(std::string_view deviceUID);
bool hasOutput(AudioObjectID device);
bool alive(AudioObjectID device);
AudioObjectID defaultOutput();
bool setDefaultOutput(AudioObjectID device);
std::optional<AudioObjectID> fallbackOutput(std::optional<AudioObjectID> excluded);

// ---- Capture -----------------------------------------------------------------------------
struct Resampler {
  double position = 0.0;
  float previous = 0.0f;
};
OSStatus startCapture(AudioObjectID loopback);
// Converts one input buffer; the pieces are public so tests can drive them without a device.
void captureBlock(const AudioBufferList& input, double step, Resampler& resampler);
int16_t toInt16(float v);

// ---- Play-through ------------------------------------------------------------------------
void startPlayback();
void playCallback(AudioQueueRef audioQueue, AudioQueueBuffer* buffer);
void readVolume(AudioObjectID loopback);
float gainFor(std::optional<uint32_t> mute, std::optional<float> volume);

// ---- Following changes -------------------------------------------------------------------
void installListeners(AudioObjectID loopback);
void installSignals(AudioObjectID loopback);
void watchStdin(AudioObjectID loopback);
void followDefault(AudioObjectID loopback);
void followDevices(AudioObjectID loopback);
void switchTo(AudioObjectID device, std::string_view reason);
void rebuild(AudioObjectID loopback);
void cleanup(AudioObjectID loopback);
[[noreturn]] void quit(AudioObjectID loopback);

// ---- Start-up ----------------------------------------------------------------------------
struct Arguments {
  bool restore = false;
  std::optional<std::string> state;  // the first "--state=" argument's path
};
Arguments scanArguments(const std::vector<std::string>& argv);
// Steps up to READY and the installation of listeners, signals and the standard-input watch.
// Returns the exit status when start-up ends the process, none when the tap is running.
std::optional<int> start(const Arguments& args);

}  // namespace ostrel
