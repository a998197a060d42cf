#include "glimmer/trace_chunk.h"

#include <stdexcept>

#include "glimmer/trace_buffer.h"

namespace glimmer {

void TraceChunk::throwFull() {
  throw std::out_of_range("glimmer::TraceChunk::addEvent: All events in chunk have been used");
}

const TraceChunk& ChunkIterator::operator*() const { return buffer_->chunkAt(index_); }

}  // namespace glimmer
