/* The audio server plug-in interface: the C table a driver bundle gives the audio server, the
 * table the server gives back, and the IO vocabulary both sides speak. Names, layouts and numeric
 * values are the platform's, so a driver written against this header is written against the real
 * interface. */
#pragma once

#include "plugin/AudioHardwareBase.h"
#include "plugin/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The plug-in interface ---- */

/* The type every audio server plug-in factory is asked for. */
#define kAudioServerPlugInTypeUUID                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
/* The interface a driver answers QueryInterface with. */
#define kAudioServerPlugInDriverInterfaceUUID                                                      \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)
/* The root interface of COM. A driver's QueryInterface accepts it as well as the driver interface
   and answers both with the same reference. */
#define IUnknownUUID                                                                               \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

/* The factory a bundle's Info.plist names under CFPlugInFactories. */
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

/* The steps of one IO cycle, passed as inOperationID to WillDoIOOperation, BeginIOOperation,
   DoIOOperation and EndIOOperation. A driver claims the steps it wants in WillDoIOOperation; a
   plain device needs ReadInput for its input and WriteMix for its output. */
enum {
  kAudioServerPlugInIOOperationThread = kAudioFourCC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = kAudioFourCC('c', 'y', 'c', 'l'),
  /* The driver fills the buffer here, whereas in WriteMix it takes samples from it. */
  kAudioServerPlugInIOOperationReadInput = kAudioFourCC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = kAudioFourCC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = kAudioFourCC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = kAudioFourCC('p', 'o', 'u', 't'),
  /* WriteMix gets the sum of the clients' audio, whereas the output steps before the mix work on
     the audio of one client. */
  kAudioServerPlugInIOOperationMixOutput = kAudioFourCC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = kAudioFourCC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = kAudioFourCC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = kAudioFourCC('r', 'i', 't', 'e')
};

/* Describes one client of a device. mClientID is the handle that later IO calls carry as
   inClientID; one process may hold several clients, so mProcessID is no substitute as a key. */
typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  /* The server's string: a driver that keeps it beyond the call must retain or copy it. */
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

/* The timing of one cycle, handed to the driver by const pointer for the length of the call. Input
   time lies behind the current time, since those frames have already been captured, and output
   time ahead of it, since those frames are still to be played. */
typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  /* The nominal size; the frame count to work with is the inIOBufferFrameSize argument of the
     call. */
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  /* Host clock ticks per sample frame: with a host clock of 1 GHz and 48000 Hz this is about
     20833.3. The main and device figures can differ slightly when the device follows another
     device's clock. */
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

/* Declared ahead of its body because the routines inside take a reference to the table itself. */
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
/* Points to const: a driver calls through the server's table but does not change it. Unlike the
   driver reference below, this is a single pointer. */
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

/* What the server offers a driver. Every routine may be called from any thread of the driver;
 * PropertiesChanged must not be called while holding a lock the server's listeners may need. */
struct AudioServerPlugInHostInterface {
  /* Tells the server that values have changed, without carrying the new ones; the server reads
     them back through GetPropertyData. Store the new value before calling, or the old one may be
     read again. */
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress* inAddresses);
  /* Storage outlives the driver's process, so settings can be restored at the next start. By the
     Copy rule of Core Foundation, the caller owns what comes back in outData and releases it. */
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                              CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                             CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  /* The driver asks; the server later calls PerformDeviceConfigurationChange (or Abort...) with
   * the same action and info, at a moment when no IO runs on the device. */
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
/* Two levels of pointer, as COM lays out its objects: a call reads (*driver)->StartIO(driver,
   ...). A driver can put the table pointer first in a structure of its own and get its state back
   from the reference. */
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* What a driver offers the server. The factory returns an AudioServerPlugInDriverRef (a pointer
 * to a pointer to this table); every call passes it back as its first argument. */
struct AudioServerPlugInDriverInterface {
  /* Holds the first slot, so with 8-byte pointers QueryInterface sits at offset 8. The members are
     found by position: adding, removing or reordering one would make the server call the wrong
     routine. */
  void* _reserved;
  /* Success hands the caller a reference of its own, to be given back through Release. An unknown
     UUID gets an error and a null outInterface. */
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);

  /* Comes before the other device calls and supplies the host table. The driver keeps inHost,
     since the later calls do not pass it again. */
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  /* For drivers that make devices on request. One with a fixed set of devices answers
     kAudioHardwareUnsupportedOperationError here and in DestroyDevice. */
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo,
                           AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  /* Announces a client before it starts IO, which is the place to set up state kept under its
     mClientID; RemoveDeviceClient is the place to drop it. */
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  /* The place to apply a change of format or rate, since IO on the device is stopped. Setting it
     directly in SetPropertyData would change buffers under a running cycle. */
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  /* The requested change will not happen. Anything allocated for inChangeInfo has to be freed here
     as well as in the perform call. */
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID, UInt64 inChangeAction,
                                             void* inChangeInfo);

  /* Answers with a Boolean, not a status: 0 means "no" here, while in the neighbouring routines 0
     means success. */
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  /* Asked before GetPropertyData so that the caller can size its buffer. A list may grow between
     the two calls, so the size is no promise. */
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData,
                                  UInt32* outDataSize);
  /* inDataSize is the room in outData and outDataSize the bytes written. With room for two ids out
     of three, a driver fills in two and reports 8 bytes. */
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, const void* inData);

  /* Called per client, so a driver counts: the first start sets the device running and the last
     StopIO halts it. Stopping at any StopIO would silence the remaining clients. */
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                     UInt32 inClientID);
  /* Gives a matching pair of sample and host time from which the server works out the device's
     rate. Sample times advance in steps of the period: 0, 12000, 24000 for a period of 12000. A
     changed outSeed says the timeline has restarted, so older pairs no longer apply. */
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  /* Sets two answers: whether the driver takes part in the step, and whether it works within the
     main buffer or needs the secondary one for its result. */
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                UInt32 inClientID, UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  /* Runs on the real-time IO thread between Begin and End, so it must not block or allocate. It
     alone of the three names a stream, because one step may run for several streams of the device. */
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* inIOCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

#ifdef __cplusplus
}
#endif
