/* The platform's output queue types and status codes: the buffer an application fills and
 * enqueues, and the errors queue calls answer with. On macOS these come from the system's audio
 * queue header. */
#pragma once

#include "plugin/CoreAudioTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer of an output queue. The queue allocates it and owns it; the application writes
 * mAudioData and sets mAudioDataByteSize before enqueueing. */
typedef struct AudioQueueBuffer {
  UInt32 mAudioDataBytesCapacity;
  void* mAudioData;
  UInt32 mAudioDataByteSize;
  void* mUserData;
} AudioQueueBuffer;
typedef AudioQueueBuffer* AudioQueueBufferRef;

enum { kAudioQueueParam_Volume = 1 };

enum {
  kAudioQueueErr_InvalidBuffer = -66687,
  kAudioQueueErr_BufferEmpty = -66686,
  kAudioQueueErr_DisposalPending = -66685,
  kAudioQueueErr_InvalidProperty = -66684,
  kAudioQueueErr_InvalidPropertySize = -66683,
  kAudioQueueErr_InvalidParameter = -66682,
  kAudioQueueErr_CannotStart = -66681,
  kAudioQueueErr_InvalidDevice = -66680,
  kAudioQueueErr_BufferInQueue = -66679,
  kAudioQueueErr_InvalidRunState = -66678,
  kAudioQueueErr_InvalidQueueType = -66677,
  kAudioQueueErr_BufferEnqueuedTwice = -66666,
  kAudioQueueErr_EnqueueDuringReset = -66632
};

/* What a format converter (and so a queue asked for a format it cannot play) answers. */
enum { kAudioFormatUnsupportedDataFormatError = kAudioFourCC('f', 'm', 't', '?') };

#ifdef __cplusplus
}
#endif
