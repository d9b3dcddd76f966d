/*
 * Forwards a C++ output stream's bytes to a Python object's write method, one call per character
 * or per block, and maps stream seeks onto its seek method. Every call runs Python code, so the
 * writing thread holds the GIL.
 */
#include "utils/out_py_buffer.hpp"

#include <cstdint>

namespace py = pybind11;

namespace Common {
namespace utils {

// A write that reports anything but 1 byte returns eof, which the writing stream records as a
// failure.
OutPyBuffer::int_type OutPyBuffer::overflow(int_type character) {
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);  // nothing to write
    const char byte = static_cast<char>(character);
    const auto written = m_stream.attr("write")(py::bytes(&byte, 1)).cast<int64_t>();
    return written == 1 ? character : traits_type::eof();
}

std::streamsize OutPyBuffer::xsputn(const char* data, std::streamsize count) {
    return m_stream.attr("write")(py::bytes(data, static_cast<size_t>(count))).cast<int64_t>();
}

// Stream directions map to Python's whence values 0, 1 and 2, and Python's seek result, the new
// absolute position, is returned as is.
OutPyBuffer::pos_type OutPyBuffer::seekoff(off_type off, std::ios_base::seekdir direction, std::ios_base::openmode) {
    int whence = 0;
    switch (direction) {
    case std::ios_base::beg:
        whence = 0;
        break;
    case std::ios_base::cur:
        whence = 1;
        break;
    case std::ios_base::end:
        whence = 2;
        break;
    default:
        return pos_type(off_type(-1));
    }
    return pos_type(m_stream.attr("seek")(static_cast<int64_t>(off), whence).cast<int64_t>());
}

OutPyBuffer::pos_type OutPyBuffer::seekpos(pos_type position, std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

}  // namespace utils
}  // namespace Common
