#pragma once
// A write-only stream buffer over a Python stream (io.BytesIO): every write of the stream becomes
// one call of the Python object's `write`. Used with the GIL held by the writing thread.

#include <ios>
#include <streambuf>

#include <pybind11/pybind11.h>

namespace Common {
namespace utils {

class OutPyBuffer : public std::streambuf {
public:
    explicit OutPyBuffer(const pybind11::object& stream) : m_stream(stream) {}

protected:
    // No put area: single characters come through overflow, blocks through xsputn. A Python
    // error leaves as pybind11::error_already_set; the stream it sits under decides whether that
    // reaches the caller (it does when badbit is in the stream's exception mask).
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

private:
    pybind11::object m_stream;
};

}  // namespace utils
}  // namespace Common
