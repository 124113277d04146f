// What every object of one driver shares: the tracer, the host the audio server handed to the
// driver, and the numbering of objects.
#pragma once

#include <atomic>
#include <memory>

#include "aspl/Tracer.hpp"
#include "plugin/AudioServerPlugIn.h"

namespace aspl {

class Context {
 public:
  explicit Context(std::shared_ptr<Tracer> tracer = std::make_shared<Tracer>())
      : tracer_(std::move(tracer)) {}

  Tracer& GetTracer() const { return *tracer_; }

  // Null until the audio server initialises the driver. Until then nothing is published, so
  // changes apply at once and no listener is told.
  AudioServerPlugInHostRef GetHost() const { return host_.load(std::memory_order_acquire); }
  void SetHost(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }

  // IDs start after the plug-in object's fixed ID and are never reused.
  AudioObjectID NewObjectID() { return nextID_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<Tracer> tracer_;
  std::atomic<AudioServerPlugInHostRef> host_{nullptr};
  std::atomic<AudioObjectID> nextID_{kAudioObjectPlugInObject + 1};
};

}  // namespace aspl
