// The object that implements the plug-in interface: it answers the audio server's calls through
// the C table and forwards them to the plug-in, its devices and their objects.
//
// Every call returns a status (HasProperty a boolean); no exception crosses the table. The
// driver must outlive every use of its reference; AddRef and Release only count, since the
// driver's lifetime is its owner's.
#pragma once

#include <atomic>
#include <memory>

#include "aspl/Context.hpp"
#include "aspl/Plugin.hpp"

namespace aspl {

class Driver {
 public:
  Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // What a factory returns: a pointer to the driver's interface table pointer.
  AudioServerPlugInDriverRef GetReference() {
    return reinterpret_cast<AudioServerPlugInDriverRef>(&ref_);
  }
  const std::shared_ptr<Context>& GetContext() const { return context_; }
  const std::shared_ptr<Plugin>& GetPlugin() const { return plugin_; }

  // The driver behind a reference, or null if the reference is not one of ours.
  static Driver* FromReference(void* reference);

 private:
  friend struct DriverCalls;
  // Layout matters: the server dereferences the reference once to find the table.
  struct Reference {
    AudioServerPlugInDriverInterface* table;
    Driver* self;
  };

  std::shared_ptr<Context> context_;
  std::shared_ptr<Plugin> plugin_;
  Reference ref_;
  std::atomic<ULONG> refCount_{1};
};

}  // namespace aspl
