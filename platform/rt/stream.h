#pragma once
// Byte stream interfaces that in-memory pipes and network streams both
// satisfy, so protocol code can be written once and tested over a pipe.
#include <cstddef>
#include <span>
#include <vector>

#include "base/io_error.h"
#include "rt/task.h"

namespace kiv::rt {

// ByteReader: the receiving half of a byte stream.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads at least one byte into `buf` once some are there; 0 means the end
    // of the stream (or an empty `buf`). Errors: the stream's own I/O errors.
    virtual Task<IoResult<std::size_t>> read_some(std::span<std::byte> buf) = 0;
};

// ByteWriter: the sending half of a byte stream.
class ByteWriter {
public:
    virtual ~ByteWriter() = default;
    // Writes all of `data`, waiting for room as needed. Errors: BrokenPipe
    // when the reader is gone, or the stream's own I/O errors.
    virtual Task<IoResult<void>> write_all(std::span<const std::byte> data) = 0;
    // Ends the sending direction: the reader sees the end after the data.
    virtual Task<IoResult<void>> finish() = 0;
};

// ByteStream: both halves of one bidirectional stream.
class ByteStream : public ByteReader, public ByteWriter {};

// Fills `buf` completely. Errors: UnexpectedEof "unexpected end of stream"
// when the stream ends first; the reader's own errors.
Task<IoResult<void>> read_exact(ByteReader& r, std::span<std::byte> buf);

// Reads until the end of the stream. Errors: InvalidData "stream longer than
// {limit} bytes" when more than `limit` bytes arrive; the reader's own errors.
Task<IoResult<std::vector<std::byte>>> read_to_end(ByteReader& r, std::size_t limit);

}  // namespace kiv::rt
