/* The audio server plug-in interface: the C table a driver bundle gives the audio server, the
 * table the server gives back, and the object, property and IO vocabulary both sides speak.
 * Names, layouts and numeric values are the platform's, so a driver written against this header
 * is written against the real interface. */
#pragma once

#include "plugin/CoreFoundation.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character codes as the platform writes them ('unop' is 0x756E6F70). */
#define kAudioFourCC(a, b, c, d) \
  ((UInt32)(((UInt32)(a) << 24) | ((UInt32)(b) << 16) | ((UInt32)(c) << 8) | (UInt32)(d)))

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;
typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

typedef struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

enum {
  kAudioTimeStampSampleTimeValid = 1u << 0,
  kAudioTimeStampHostTimeValid = 1u << 1,
  kAudioTimeStampRateScalarValid = 1u << 2,
  kAudioTimeStampWordClockTimeValid = 1u << 3,
  kAudioTimeStampSMPTETimeValid = 1u << 4,
  kAudioTimeStampSampleHostTimeValid = (1u << 0) | (1u << 1)
};

typedef struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
} AudioChannelDescription;

/* Variable length: mNumberChannelDescriptions entries follow in place of the one declared. */
typedef struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
} AudioChannelLayout;

enum {
  kAudioChannelLayoutTag_UseChannelDescriptions = 0,
  kAudioChannelLabel_Unknown = 0xFFFFFFFF,
  kAudioChannelLabel_Unused = 0,
  kAudioChannelLabel_Left = 1,
  kAudioChannelLabel_Right = 2
};

/* ---- Status codes ---- */

enum {
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = kAudioFourCC('s', 't', 'o', 'p'),
  kAudioHardwareUnspecifiedError = kAudioFourCC('w', 'h', 'a', 't'),
  kAudioHardwareUnknownPropertyError = kAudioFourCC('w', 'h', 'o', '?'),
  kAudioHardwareBadPropertySizeError = kAudioFourCC('!', 's', 'i', 'z'),
  kAudioHardwareIllegalOperationError = kAudioFourCC('n', 'o', 'p', 'e'),
  kAudioHardwareBadObjectError = kAudioFourCC('!', 'o', 'b', 'j'),
  kAudioHardwareBadDeviceError = kAudioFourCC('!', 'd', 'e', 'v'),
  kAudioHardwareBadStreamError = kAudioFourCC('!', 's', 't', 'r'),
  kAudioHardwareUnsupportedOperationError = kAudioFourCC('u', 'n', 'o', 'p'),
  kAudioHardwareNotReadyError = kAudioFourCC('n', 'r', 'd', 'y'),
  kAudioDeviceUnsupportedFormatError = kAudioFourCC('!', 'd', 'a', 't'),
  kAudioDevicePermissionsError = kAudioFourCC('!', 'h', 'o', 'g')
};

/* ---- Objects, scopes and elements ---- */

enum {
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
  /* In a driver's own numbering the plug-in object is always 1. */
  kAudioObjectPlugInObject = 1
};

enum {
  kAudioObjectPropertyScopeGlobal = kAudioFourCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = kAudioFourCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = kAudioFourCC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = kAudioFourCC('p', 't', 'r', 'u'),
  kAudioObjectPropertyScopeWildcard = kAudioFourCC('*', '*', '*', '*'),
  kAudioObjectPropertySelectorWildcard = kAudioFourCC('*', '*', '*', '*'),
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
  kAudioObjectClassIDWildcard = kAudioFourCC('*', '*', '*', '*')
};

enum {
  kAudioObjectClassID = kAudioFourCC('a', 'o', 'b', 'j'),
  kAudioSystemObjectClassID = kAudioFourCC('a', 's', 'y', 's'),
  kAudioPlugInClassID = kAudioFourCC('a', 'p', 'l', 'g'),
  kAudioBoxClassID = kAudioFourCC('a', 'b', 'o', 'x'),
  kAudioDeviceClassID = kAudioFourCC('a', 'd', 'e', 'v'),
  kAudioClockDeviceClassID = kAudioFourCC('a', 'c', 'l', 'k'),
  kAudioStreamClassID = kAudioFourCC('a', 's', 't', 'r'),
  kAudioControlClassID = kAudioFourCC('a', 'c', 't', 'l'),
  kAudioLevelControlClassID = kAudioFourCC('l', 'e', 'v', 'l'),
  kAudioVolumeControlClassID = kAudioFourCC('v', 'l', 'm', 'e'),
  kAudioBooleanControlClassID = kAudioFourCC('t', 'o', 'g', 'l'),
  kAudioMuteControlClassID = kAudioFourCC('m', 'u', 't', 'e')
};

/* ---- Property selectors ---- */

/* Every object. */
enum {
  kAudioObjectPropertyBaseClass = kAudioFourCC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = kAudioFourCC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = kAudioFourCC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = kAudioFourCC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = kAudioFourCC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = kAudioFourCC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyElementName = kAudioFourCC('l', 'c', 'h', 'n'),
  kAudioObjectPropertyOwnedObjects = kAudioFourCC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyIdentify = kAudioFourCC('i', 'd', 'e', 'n'),
  kAudioObjectPropertySerialNumber = kAudioFourCC('s', 'n', 'u', 'm'),
  kAudioObjectPropertyFirmwareVersion = kAudioFourCC('f', 'w', 'v', 'n'),
  kAudioObjectPropertyCustomPropertyInfoList = kAudioFourCC('c', 'u', 's', 't'),
  kAudioObjectPropertyControlList = kAudioFourCC('c', 't', 'r', 'l')
};

/* The plug-in object. */
enum {
  kAudioPlugInPropertyBundleID = kAudioFourCC('p', 'i', 'i', 'd'),
  kAudioPlugInPropertyDeviceList = kAudioFourCC('d', 'e', 'v', '#'),
  kAudioPlugInPropertyTranslateUIDToDevice = kAudioFourCC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyBoxList = kAudioFourCC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = kAudioFourCC('u', 'i', 'd', 'b'),
  kAudioPlugInPropertyClockDeviceList = kAudioFourCC('c', 'l', 'k', '#'),
  kAudioPlugInPropertyTranslateUIDToClockDevice = kAudioFourCC('u', 'i', 'd', 'c'),
  kAudioPlugInPropertyResourceBundle = kAudioFourCC('r', 's', 'r', 'c')
};

/* The system object, as clients of the audio server see it. */
enum {
  kAudioHardwarePropertyDevices = kAudioFourCC('d', 'e', 'v', '#'),
  kAudioHardwarePropertyDefaultInputDevice = kAudioFourCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = kAudioFourCC('d', 'O', 'u', 't'),
  kAudioHardwarePropertyDefaultSystemOutputDevice = kAudioFourCC('s', 'O', 'u', 't'),
  kAudioHardwarePropertyTranslateUIDToDevice = kAudioFourCC('u', 'i', 'd', 'd'),
  kAudioHardwarePropertyPlugInList = kAudioFourCC('p', 'l', 'g', '#')
};

/* Devices. */
enum {
  kAudioDevicePropertyConfigurationApplication = kAudioFourCC('c', 'a', 'p', 'p'),
  kAudioDevicePropertyDeviceUID = kAudioFourCC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = kAudioFourCC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = kAudioFourCC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = kAudioFourCC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = kAudioFourCC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = kAudioFourCC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = kAudioFourCC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyDeviceIsRunningSomewhere = kAudioFourCC('g', 'o', 'n', 'e'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = kAudioFourCC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = kAudioFourCC('s', 'f', 'l', 't'),
  kAudioDevicePropertyLatency = kAudioFourCC('l', 't', 'n', 'c'),
  kAudioDevicePropertyStreams = kAudioFourCC('s', 't', 'm', '#'),
  kAudioDevicePropertySafetyOffset = kAudioFourCC('s', 'a', 'f', 't'),
  kAudioDevicePropertyNominalSampleRate = kAudioFourCC('n', 's', 'r', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = kAudioFourCC('n', 's', 'r', '#'),
  kAudioDevicePropertyActualSampleRate = kAudioFourCC('a', 's', 'r', 't'),
  kAudioDevicePropertyIcon = kAudioFourCC('i', 'c', 'o', 'n'),
  kAudioDevicePropertyIsHidden = kAudioFourCC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = kAudioFourCC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = kAudioFourCC('s', 'r', 'n', 'd'),
  kAudioDevicePropertyZeroTimeStampPeriod = kAudioFourCC('r', 'i', 'n', 'g'),
  kAudioDevicePropertyClockIsStable = kAudioFourCC('c', 's', 't', 'b'),
  kAudioDevicePropertyClockAlgorithm = kAudioFourCC('c', 'l', 'o', 'k'),
  kAudioDevicePropertyBufferFrameSize = kAudioFourCC('f', 's', 'i', 'z'),
  kAudioDevicePropertyBufferFrameSizeRange = kAudioFourCC('f', 's', 'z', '#'),
  kAudioDevicePropertyStreamConfiguration = kAudioFourCC('s', 'l', 'a', 'y'),
  kAudioDevicePropertyVolumeScalar = kAudioFourCC('v', 'o', 'l', 'm'),
  kAudioDevicePropertyVolumeDecibels = kAudioFourCC('v', 'o', 'l', 'd'),
  kAudioDevicePropertyMute = kAudioFourCC('m', 'u', 't', 'e')
};

enum {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = kAudioFourCC('b', 'l', 't', 'n'),
  kAudioDeviceTransportTypeAggregate = kAudioFourCC('g', 'r', 'u', 'p'),
  kAudioDeviceTransportTypeVirtual = kAudioFourCC('v', 'i', 'r', 't'),
  kAudioDeviceTransportTypePCI = kAudioFourCC('p', 'c', 'i', ' '),
  kAudioDeviceTransportTypeUSB = kAudioFourCC('u', 's', 'b', ' '),
  kAudioDeviceTransportTypeFireWire = kAudioFourCC('1', '3', '9', '4'),
  kAudioDeviceTransportTypeBluetooth = kAudioFourCC('b', 'l', 'u', 'e'),
  kAudioDeviceTransportTypeBluetoothLE = kAudioFourCC('b', 'l', 'e', 'a'),
  kAudioDeviceTransportTypeHDMI = kAudioFourCC('h', 'd', 'm', 'i'),
  kAudioDeviceTransportTypeDisplayPort = kAudioFourCC('d', 'p', 'r', 't'),
  kAudioDeviceTransportTypeAirPlay = kAudioFourCC('a', 'i', 'r', 'p'),
  kAudioDeviceTransportTypeAVB = kAudioFourCC('e', 'a', 'v', 'b'),
  kAudioDeviceTransportTypeThunderbolt = kAudioFourCC('t', 'h', 'u', 'n')
};

enum {
  kAudioDeviceClockAlgorithmRaw = kAudioFourCC('r', 'a', 'w', 'w'),
  kAudioDeviceClockAlgorithmSimpleIIR = kAudioFourCC('i', 'i', 'r', 'f'),
  kAudioDeviceClockAlgorithm12PtMovingWindowAverage = kAudioFourCC('m', 'a', 'v', 'g')
};

/* Streams. Direction: 0 output, 1 input. */
enum {
  kAudioStreamPropertyIsActive = kAudioFourCC('s', 'a', 'c', 't'),
  kAudioStreamPropertyDirection = kAudioFourCC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = kAudioFourCC('t', 'e', 'r', 'm'),
  kAudioStreamPropertyStartingChannel = kAudioFourCC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = kAudioFourCC('l', 't', 'n', 'c'),
  kAudioStreamPropertyVirtualFormat = kAudioFourCC('s', 'f', 'm', 't'),
  kAudioStreamPropertyAvailableVirtualFormats = kAudioFourCC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyPhysicalFormat = kAudioFourCC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailablePhysicalFormats = kAudioFourCC('p', 'f', 't', 'a')
};

enum {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = kAudioFourCC('l', 'i', 'n', 'e'),
  kAudioStreamTerminalTypeDigitalAudioInterface = kAudioFourCC('s', 'p', 'd', 'f'),
  kAudioStreamTerminalTypeSpeaker = kAudioFourCC('s', 'p', 'k', 'r'),
  kAudioStreamTerminalTypeHeadphones = kAudioFourCC('h', 'd', 'p', 'h'),
  kAudioStreamTerminalTypeMicrophone = kAudioFourCC('m', 'i', 'c', 'r'),
  kAudioStreamTerminalTypeHeadsetMicrophone = kAudioFourCC('h', 'm', 'i', 'c'),
  kAudioStreamTerminalTypeHDMI = kAudioFourCC('h', 'd', 'm', 'i'),
  kAudioStreamTerminalTypeDisplayPort = kAudioFourCC('d', 'p', 'r', 't')
};

/* Controls. */
enum {
  kAudioControlPropertyScope = kAudioFourCC('c', 's', 'c', 'p'),
  kAudioControlPropertyElement = kAudioFourCC('c', 'e', 'l', 'm'),
  kAudioLevelControlPropertyScalarValue = kAudioFourCC('l', 'c', 's', 'v'),
  kAudioLevelControlPropertyDecibelValue = kAudioFourCC('l', 'c', 'd', 'v'),
  kAudioLevelControlPropertyDecibelRange = kAudioFourCC('l', 'c', 'd', 'r'),
  kAudioLevelControlPropertyConvertScalarToDecibels = kAudioFourCC('l', 'c', 's', 'd'),
  kAudioLevelControlPropertyConvertDecibelsToScalar = kAudioFourCC('l', 'c', 'd', 's'),
  kAudioBooleanControlPropertyValue = kAudioFourCC('b', 'c', 'v', 'l')
};

/* ---- Formats ---- */

enum {
  kAudioFormatLinearPCM = kAudioFourCC('l', 'p', 'c', 'm'),
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  kAudioFormatFlagIsNonMixable = 1u << 6,
  kAudioFormatFlagsNativeEndian = 0,
  kAudioFormatFlagsNativeFloatPacked = (1u << 0) | (1u << 3)
};

/* ---- The plug-in interface ---- */

/* The type every audio server plug-in factory is asked for. */
#define kAudioServerPlugInTypeUUID                                                              \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
/* The interface a driver answers QueryInterface with. */
#define kAudioServerPlugInDriverInterfaceUUID                                                   \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, \
                                 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)
#define IUnknownUUID                                                                            \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, \
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

/* The factory a bundle's Info.plist names under CFPlugInFactories. */
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

enum {
  kAudioServerPlugInIOOperationThread = kAudioFourCC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = kAudioFourCC('c', 'y', 'c', 'l'),
  kAudioServerPlugInIOOperationReadInput = kAudioFourCC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = kAudioFourCC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = kAudioFourCC('p', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessOutput = kAudioFourCC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = kAudioFourCC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = kAudioFourCC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = kAudioFourCC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = kAudioFourCC('r', 'i', 't', 'e')
};

typedef struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

typedef struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

/* What the server offers a driver. Every routine may be called from any thread of the driver;
 * PropertiesChanged must not be called while holding a lock the server's listeners may need. */
struct AudioServerPlugInHostInterface {
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress* inAddresses);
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
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* What a driver offers the server. The factory returns an AudioServerPlugInDriverRef (a pointer
 * to a pointer to this table); every call passes it back as its first argument. */
struct AudioServerPlugInDriverInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* inDriver, REFIID inUUID, LPVOID* outInterface);
  ULONG (*AddRef)(void* inDriver);
  ULONG (*Release)(void* inDriver);

  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo,
                           AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);

  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress,
                                 Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData,
                                  UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                              UInt32 inQualifierDataSize, const void* inQualifierData,
                              UInt32 inDataSize, const void* inData);

  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                     UInt32 inClientID);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64* outSampleTime, UInt64* outHostTime,
                               UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver,
                                AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, Boolean* outWillDo,
                                Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

#ifdef __cplusplus
}
#endif
