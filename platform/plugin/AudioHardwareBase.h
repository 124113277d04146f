/* The platform's audio object vocabulary: object ids, property addresses, status codes, scopes,
 * classes and property selectors, with the platform's names and values. On macOS these come from
 * the system's CoreAudio headers (the system object's selectors from its audio hardware header). */
#pragma once

#include "plugin/CoreAudioTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ids are plain numbers with no type in them: what an id stands for is learned by asking the
   object for its class property. */
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
/* Selectors, scopes and classes share one 32-bit representation, so the compiler does not catch
   one passed in place of another. */
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

/* Names one property of an object; all three fields take part in the match. Three 32-bit fields
   make 12 bytes with no padding, so a list of addresses is a plain packed array. */
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

/* ---- Status codes ---- */

enum {
  /* Success is 0 alone. The codes below are ASCII letters, so the top bit is clear and they are
     positive as an OSStatus: 'who?' is 0x77686F3F. A check for a negative result would miss them. */
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = kAudioFourCC('s', 't', 'o', 'p'),
  kAudioHardwareUnspecifiedError = kAudioFourCC('w', 'h', 'a', 't'),
  /* For an object that exists but lacks the property. An id that names no object is answered with
     kAudioHardwareBadObjectError instead, which lets a caller tell a wrong question from a
     vanished object. */
  kAudioHardwareUnknownPropertyError = kAudioFourCC('w', 'h', 'o', '?'),
  /* For a caller's buffer or qualifier whose size does not fit the property's type. */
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
  /* Never a real object, so 0 can serve as the "none" answer, for instance when a UID matches no
     device. */
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
  /* In a driver's own numbering the plug-in object is always 1. */
  kAudioObjectPlugInObject = 1
};

enum {
  /* For properties that do not depend on direction. Input and output scopes split one selector in
     two, so a device can report different streams or latency for each side. */
  kAudioObjectPropertyScopeGlobal = kAudioFourCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = kAudioFourCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = kAudioFourCC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = kAudioFourCC('p', 't', 'r', 'u'),
  /* The wildcards are for matching, as when listening for changes, not for reading a value. Scope,
     selector and class share the code '****', while the element wildcard has all bits set because
     elements are numbers. */
  kAudioObjectPropertyScopeWildcard = kAudioFourCC('*', '*', '*', '*'),
  kAudioObjectPropertySelectorWildcard = kAudioFourCC('*', '*', '*', '*'),
  /* Element 0 addresses the whole scope; channels count from 1. Main and Master are the same
     number, so a switch cannot have a case for both. */
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFF,
  kAudioObjectClassIDWildcard = kAudioFourCC('*', '*', '*', '*')
};

/* Values of the class and base class properties. Classes form a tree: a volume control reports
   'vlme' as its class and 'levl' as its base, a mute control 'mute' and 'togl', and both descend
   from 'actl'. */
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
  /* Base class and class together let a client handle a class it does not know by treating the
     object as its base. */
  kAudioObjectPropertyBaseClass = kAudioFourCC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = kAudioFourCC('c', 'l', 'a', 's'),
  /* The letters do not follow the name here, so compare by constant and not by a code seen in a
     log. */
  kAudioObjectPropertyOwner = kAudioFourCC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = kAudioFourCC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = kAudioFourCC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = kAudioFourCC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyElementName = kAudioFourCC('l', 'c', 'h', 'n'),
  /* The answer has variable length, as with the other list properties: ask for the size first,
     then divide it by the size of an AudioObjectID to get the count. */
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
  /* The UID to look up travels as the qualifier, not in the data buffer; the data returned is the
     object id. */
  kAudioPlugInPropertyTranslateUIDToDevice = kAudioFourCC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyBoxList = kAudioFourCC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = kAudioFourCC('u', 'i', 'd', 'b'),
  kAudioPlugInPropertyClockDeviceList = kAudioFourCC('c', 'l', 'k', '#'),
  kAudioPlugInPropertyTranslateUIDToClockDevice = kAudioFourCC('u', 'i', 'd', 'c'),
  kAudioPlugInPropertyResourceBundle = kAudioFourCC('r', 's', 'r', 'c')
};

/* The system object, as clients of the audio server see it. */
enum {
  /* The same code as kAudioPlugInPropertyDeviceList, and both are asked of object 1. Which is
     meant depends on the side of the interface: a client asks the server, the server asks a driver
     for the devices that driver publishes. The UID translation codes coincide in the same way. */
  kAudioHardwarePropertyDevices = kAudioFourCC('d', 'e', 'v', '#'),
  /* Case and the trailing space are part of the code: 'dIn ' is 0x64496E20. */
  kAudioHardwarePropertyDefaultInputDevice = kAudioFourCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = kAudioFourCC('d', 'O', 'u', 't'),
  kAudioHardwarePropertyDefaultSystemOutputDevice = kAudioFourCC('s', 'O', 'u', 't'),
  kAudioHardwarePropertyTranslateUIDToDevice = kAudioFourCC('u', 'i', 'd', 'd'),
  kAudioHardwarePropertyPlugInList = kAudioFourCC('p', 'l', 'g', '#'),
  kAudioHardwarePropertyServiceRestarted = kAudioFourCC('s', 'r', 's', 't')
};

/* Devices. */
enum {
  kAudioDevicePropertyConfigurationApplication = kAudioFourCC('c', 'a', 'p', 'p'),
  /* Three letters padded with a space, giving 0x75696420; leaving out the space gives another
     selector. The UID is what to store for a device, since object ids are handed out afresh. */
  kAudioDevicePropertyDeviceUID = kAudioFourCC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = kAudioFourCC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = kAudioFourCC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = kAudioFourCC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = kAudioFourCC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = kAudioFourCC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = kAudioFourCC('g', 'o', 'i', 'n'),
  /* Covers IO by other processes too, which a client does not learn from
     kAudioDevicePropertyDeviceIsRunning. The two codes, 'goin' and 'gone', are easy to mix up. */
  kAudioDevicePropertyDeviceIsRunningSomewhere = kAudioFourCC('g', 'o', 'n', 'e'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = kAudioFourCC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = kAudioFourCC('s', 'f', 'l', 't'),
  /* In frames, and the same code as kAudioStreamPropertyLatency. The object asked decides which is
     meant, and the two figures add up along the path. */
  kAudioDevicePropertyLatency = kAudioFourCC('l', 't', 'n', 'c'),
  kAudioDevicePropertyStreams = kAudioFourCC('s', 't', 'm', '#'),
  kAudioDevicePropertySafetyOffset = kAudioFourCC('s', 'a', 'f', 't'),
  kAudioDevicePropertyNominalSampleRate = kAudioFourCC('n', 's', 'r', 't'),
  /* An array of AudioValueRange; a single fixed rate is a range whose minimum equals its maximum. */
  kAudioDevicePropertyAvailableNominalSampleRates = kAudioFourCC('n', 's', 'r', '#'),
  kAudioDevicePropertyActualSampleRate = kAudioFourCC('a', 's', 'r', 't'),
  kAudioDevicePropertyIcon = kAudioFourCC('i', 'c', 'o', 'n'),
  kAudioDevicePropertyIsHidden = kAudioFourCC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = kAudioFourCC('d', 'c', 'h', '2'),
  kAudioDevicePropertyPreferredChannelLayout = kAudioFourCC('s', 'r', 'n', 'd'),
  /* Frames between the time stamps a driver's GetZeroTimeStamp gives. With a period of 12000 at
     48000 Hz they lie a quarter of a second apart. */
  kAudioDevicePropertyZeroTimeStampPeriod = kAudioFourCC('r', 'i', 'n', 'g'),
  kAudioDevicePropertyClockIsStable = kAudioFourCC('c', 's', 't', 'b'),
  kAudioDevicePropertyClockAlgorithm = kAudioFourCC('c', 'l', 'o', 'k'),
  kAudioDevicePropertyBufferFrameSize = kAudioFourCC('f', 's', 'i', 'z'),
  kAudioDevicePropertyBufferFrameSizeRange = kAudioFourCC('f', 's', 'z', '#'),
  /* Answers with an AudioBufferList, whose length varies with the number of streams, so
     sizeof(AudioBufferList) is too small once there is more than one. */
  kAudioDevicePropertyStreamConfiguration = kAudioFourCC('s', 'l', 'a', 'y'),
  kAudioDevicePropertyVolumeScalar = kAudioFourCC('v', 'o', 'l', 'm'),
  kAudioDevicePropertyVolumeDecibels = kAudioFourCC('v', 'o', 'l', 'd'),
  /* The same code as kAudioMuteControlClassID, one a selector and the other a class, so they do
     not meet in one field. */
  kAudioDevicePropertyMute = kAudioFourCC('m', 'u', 't', 'e')
};

/* Values of kAudioDevicePropertyTransportType. HDMI and DisplayPort have the same codes as the
   stream terminal types further down, so a bare number does not tell which property it came from. */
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

/* Values of kAudioDevicePropertyClockAlgorithm: how the server smooths a driver's time stamps,
   with Raw taking them as they come. */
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
  /* Counts from 1 in the device's channel numbering: after a two-channel first stream, the next
     one starts at 3. */
  kAudioStreamPropertyStartingChannel = kAudioFourCC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = kAudioFourCC('l', 't', 'n', 'c'),
  /* The virtual format is what clients and the IO path see; the physical one is what the hardware
     runs. The available lists hold AudioStreamRangedDescription entries, not bare formats. */
  kAudioStreamPropertyVirtualFormat = kAudioFourCC('s', 'f', 'm', 't'),
  kAudioStreamPropertyAvailableVirtualFormats = kAudioFourCC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyPhysicalFormat = kAudioFourCC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailablePhysicalFormats = kAudioFourCC('p', 'f', 't', 'a')
};

/* Values of kAudioStreamPropertyTerminalType, which describe what one stream ends in; the
   transport type describes the whole device. */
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
  /* Scope and element tie a control to the part of the device it acts on: output scope with
     element 0 is the whole output side. */
  kAudioControlPropertyScope = kAudioFourCC('c', 's', 'c', 'p'),
  kAudioControlPropertyElement = kAudioFourCC('c', 'e', 'l', 'm'),
  /* The scalar runs from 0 to 1 and the decibel value within the range property; both describe one
     setting, so changing either changes the other. */
  kAudioLevelControlPropertyScalarValue = kAudioFourCC('l', 'c', 's', 'v'),
  kAudioLevelControlPropertyDecibelValue = kAudioFourCC('l', 'c', 'd', 'v'),
  kAudioLevelControlPropertyDecibelRange = kAudioFourCC('l', 'c', 'd', 'r'),
  /* The conversions change no setting: the value goes in through the data buffer and the result
     comes back in the same place. */
  kAudioLevelControlPropertyConvertScalarToDecibels = kAudioFourCC('l', 'c', 's', 'd'),
  kAudioLevelControlPropertyConvertDecibelsToScalar = kAudioFourCC('l', 'c', 'd', 's'),
  /* A UInt32 holding 0 or 1, not a one-byte Boolean, so a reader must supply four bytes. */
  kAudioBooleanControlPropertyValue = kAudioFourCC('b', 'c', 'v', 'l')
};

#ifdef __cplusplus
}
#endif
