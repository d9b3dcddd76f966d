#pragma once
// The Core's header of an exported compiled model: what tells an import which device wrote the
// rest. Layout: the 8 bytes "QXCBLOB\n", the format version (u32), the device name's length
// (u32) and the device name; numbers little-endian. The device's own part follows.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace qx::blob {

inline constexpr uint32_t format_version = 2;

void write_header(std::ostream& stream, const std::string& device_name);
// The device name of the blob; qx::Exception when the stream does not start with a header this
// version of the library reads.
std::string read_header(std::istream& stream);

// Little-endian integers and length-prefixed byte strings, shared with the devices' parts.
void write_u64(std::ostream& stream, uint64_t value);
uint64_t read_u64(std::istream& stream);
void write_bytes(std::ostream& stream, const std::string& bytes);
std::string read_bytes(std::istream& stream);

// While it lives, a failing write throws: the error of the stream buffer itself (for example a
// Python stream's own exception), or qx::Exception when the stream just reports failure.
class WriteGuard {
public:
    explicit WriteGuard(std::ostream& stream);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    std::ostream& m_stream;
    std::ios::iostate m_exceptions;
};

}  // namespace qx::blob
