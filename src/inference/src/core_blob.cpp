/*
 * Writes and reads the Core's header of an exported compiled model, plus the little-endian
 * integers and length-prefixed byte strings that the devices' parts use. Every reader asserts that
 * the stream delivered each byte it asked for, so a truncated blob raises an error instead of
 * yielding a partly filled value. WriteGuard gives a caller's stream exceptions on failure for as
 * long as the guard lives, then puts back the stream's own mask.
 */
#include "core_blob.hpp"

#include <cstring>

#include "quorvix/base/except.hpp"

namespace qx::blob {
namespace {

constexpr char magic[8] = {'Q', 'X', 'C', 'B', 'L', 'O', 'B', '\n'};

// The least significant byte goes first whatever the host's byte order, so 0x01020304 is written
// as 04 03 02 01.
void write_u32(std::ostream& stream, uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    stream.write(bytes, 4);
}

uint32_t read_u32(std::istream& stream) {
    unsigned char bytes[4] = {};
    stream.read(reinterpret_cast<char*>(bytes), 4);
    QX_ASSERT(stream.gcount() == 4, "The compiled model blob ends too early");
    uint32_t value = 0;
    // This starts from the last byte read and shifts left, so the bytes 04 03 02 01 rebuild
    // 0x01020304.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

// The number of bytes actually read must equal `size`, so callers never go on with a buffer that
// is only partly filled.
void read_exactly(std::istream& stream, char* data, uint64_t size) {
    stream.read(data, static_cast<std::streamsize>(size));
    QX_ASSERT(static_cast<uint64_t>(stream.gcount()) == size, "The compiled model blob ends too early");
}

}  // namespace

void write_header(std::ostream& stream, const std::string& device_name) {
    stream.write(magic, sizeof(magic));
    write_u32(stream, format_version);
    write_u32(stream, static_cast<uint32_t>(device_name.size()));
    stream.write(device_name.data(), static_cast<std::streamsize>(device_name.size()));
}

std::string read_header(std::istream& stream) {
    char head[sizeof(magic)] = {};
    stream.read(head, sizeof(head));
    // The prefix is checked before the version, so data that is not a blob at all gets this
    // message rather than a version mismatch.
    if (stream.gcount() != sizeof(head) || std::memcmp(head, magic, sizeof(magic)) != 0)
        QX_THROW("The data is not a compiled model exported by CompiledModel::export_model");
    const uint32_t version = read_u32(stream);
    if (version != format_version)
        QX_THROW("The compiled model blob has format version ", version, "; this library reads version ",
                 format_version);
    const uint32_t length = read_u32(stream);
    // The device name's length comes from the blob, so it is capped before the string is
    // allocated.
    QX_ASSERT(length <= 1024, "The compiled model blob has a malformed device name");
    std::string device(length, '\0');
    read_exactly(stream, device.data(), length);
    return device;
}

// The low half is written first, so the eight bytes are little-endian as a whole.
void write_u64(std::ostream& stream, uint64_t value) {
    write_u32(stream, static_cast<uint32_t>(value & 0xffffffffu));
    write_u32(stream, static_cast<uint32_t>(value >> 32));
}

uint64_t read_u64(std::istream& stream) {
    const uint64_t low = read_u32(stream);
    const uint64_t high = read_u32(stream);
    return low | (high << 32);
}

void write_bytes(std::ostream& stream, const std::string& bytes) {
    // An empty string writes only the eight-byte length, which is zero.
    write_u64(stream, bytes.size());
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(std::istream& stream) {
    const uint64_t size = read_u64(stream);
    // Read in pieces so a corrupt length fails at the end of the data, not in one huge allocation.
    std::string bytes;
    // Each piece is 16 MiB, so a 40 MiB payload is read as 16, 16 and 8 MiB, and the string grows
    // only as data arrives.
    constexpr uint64_t piece = uint64_t{1} << 24;
    while (bytes.size() < size) {
        const uint64_t n = std::min(piece, size - bytes.size());
        const size_t at = bytes.size();
        bytes.resize(at + n);
        read_exactly(stream, bytes.data() + at, n);
    }
    return bytes;
}

// This saves the caller's exception mask, then makes badbit and failbit throw. A stream that is
// not good on entry is refused here.
WriteGuard::WriteGuard(std::ostream& stream) : m_stream(stream), m_exceptions(stream.exceptions()) {
    QX_ASSERT(stream.good(), "Cannot export the compiled model: the output stream is not ready to write");
    m_stream.exceptions(std::ios::badbit | std::ios::failbit);
}

WriteGuard::~WriteGuard() {
    try {
        // Setting the mask re-checks the stream's current state and can throw, which a destructor
        // must not let escape.
        m_stream.exceptions(m_exceptions);
    } catch (...) {
        // The stream's failure is being reported already.
    }
}

}  // namespace qx::blob
