// The tap's process-wide state and routines. The state is set up during start-up and afterwards
// changed only on the main queue (capture and play-through touch only `ring`, `writer` and their
// own state, and those two guard themselves), so it needs no lock.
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
#include "stream_writer.h"

namespace ostrel {

inline const std::string OUR_UID = "co.quorvane.audio.device";
constexpr double RATE = 48000.0;
constexpr int CH = 2;
// How much of the audio stream waits for a parent that has stopped reading: 30 s of 16 kHz
// 16-bit mono. Past it the oldest audio goes.
constexpr size_t STREAM_BACKLOG = 30 * 16000 * sizeof(int16_t);

// The platform's audio hardware; start-up installs it, tests install a fake.
extern AudioHardware* hw;
extern std::string statePath;  // empty: no state file at all
extern AudioObjectID sys;
extern AudioObjectID real;
// The loopback device as last found. Its host may restart and publish it again under a new ID;
// the tap then moves here (followLoopback).
extern AudioObjectID loopbackID;
extern Ring* ring;
extern StreamWriter* writer;  // the audio stream on its way to audioFD
extern AudioQueueRef queue;   // nullptr: none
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
std::string defaultStatePath();   // the application's folder in the desktop's state folder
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
// False when no audio system could be asked at all (no server to reach), as against one that
// answers with whatever devices it has.
bool audioSystemAnswers();
std::optional<AudioObjectID> byUID(std::string_view deviceUID);
// True for any device with the loopback device's UID, whatever its ID: such a device is never a
// real output, since playing into it feeds the call back into what is captured.
bool isLoopback(AudioObjectID device);
bool hasOutput(AudioObjectID device);
bool alive(AudioObjectID device);
// Has output streams and does not refuse to be the default output.
bool canBeDefaultOutput(AudioObjectID device);
AudioObjectID defaultOutput();
[[nodiscard]] bool setDefaultOutput(AudioObjectID device);
std::optional<AudioObjectID> fallbackOutput(std::optional<AudioObjectID> excluded);

// ---- Capture -----------------------------------------------------------------------------
struct Resampler {
  double position = 0.0;
  float previous = 0.0f;
};
[[nodiscard]] OSStatus startCapture(AudioObjectID loopback);
// Stops and releases the capture procedure, if any, on the device it was made on.
void stopCapture(AudioObjectID loopback);
// The writer of the audio stream, made once; it warns on the main queue when audio is dropped.
void startStreamWriter();
// Converts one input buffer; the pieces are public so tests can drive them without a device.
void captureBlock(const AudioBufferList& input, double step, Resampler& resampler);
int16_t toInt16(float v);

// ---- Play-through ------------------------------------------------------------------------
void startPlayback();
// Stops a playback queue at once and releases it with its buffers.
void disposeQueue(AudioQueueRef audioQueue);
void playCallback(AudioQueueRef audioQueue, AudioQueueBuffer* buffer);
void readVolume(AudioObjectID loopback);
float gainFor(std::optional<uint32_t> mute, std::optional<float> volume);

// ---- Following changes -------------------------------------------------------------------
// The handlers below act on loopbackID as it is when they run.
void installListeners();
void listenToVolume(AudioObjectID device);
// False when a signal cannot be watched: the tap could then not be stopped in order.
[[nodiscard]] bool installSignals();
void watchStdin();
void followDefault();
void followDevices();
// Moves capture and the default output to a device of our UID that came back under a new ID.
void followLoopback();
void switchTo(AudioObjectID device, std::string_view reason);
void rebuild();
// A server that went away or came back (a PulseAudio service restarted): WARN while it is gone,
// then capture and play-through again as on a rebuild.
void followServer();
void restartAudio();  // rebuild without its line
void cleanup();
[[noreturn]] void quit();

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
