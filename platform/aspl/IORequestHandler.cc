/*
 * Supplies the default behaviour of the IO hooks, so a subclass overrides just the operations it
 * cares about. By default input is silent, stream controls are applied to client input and to the
 * mixed output, and written output is discarded.
 */
#include "aspl/IORequestHandler.hpp"

#include <cstring>

#include "aspl/Stream.hpp"

namespace aspl {

void IORequestHandler::OnReadClientInput(const std::shared_ptr<Client>&,
                                         const std::shared_ptr<Stream>&, Float64, Float64,
                                         void* bytes, UInt32 bytesCount) {
  // Zero bytes are silence for signed integer and float samples alike, so the sample format need
  // not be known. The buffer has to be filled, or its earlier contents would be heard.
  std::memset(bytes, 0, bytesCount);
}

void IORequestHandler::OnProcessClientInput(const std::shared_ptr<Client>&,
                                            const std::shared_ptr<Stream>& stream, Float64, Float64,
                                            Float32* frames, UInt32 frameCount,
                                            UInt32 channelCount) {
  // Samples are changed in place; without a stream they pass unaltered.
  if (stream) stream->ApplyProcessing(frames, frameCount, channelCount);
}

void IORequestHandler::OnProcessClientOutput(const std::shared_ptr<Client>&,
                                             const std::shared_ptr<Stream>&, Float64, Float64,
                                             Float32*, UInt32, UInt32) {}

void IORequestHandler::OnWriteClientOutput(const std::shared_ptr<Client>&,
                                           const std::shared_ptr<Stream>&, Float64, Float64,
                                           const void*, UInt32) {}

void IORequestHandler::OnProcessMixedOutput(const std::shared_ptr<Stream>& stream, Float64, Float64,
                                            Float32* frames, UInt32 frameCount,
                                            UInt32 channelCount) {
  // Works on the mix, so the stream's controls act once on the sum and not on each client's share.
  if (stream) stream->ApplyProcessing(frames, frameCount, channelCount);
}

void IORequestHandler::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64,
                                          const void*, UInt32) {}

}  // namespace aspl
