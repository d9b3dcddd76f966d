#pragma once
// A read-only stream buffer over memory it does not own: the core reads an exported model (or a
// front end a model file) straight out of a Python buffer, without a copy. The owner keeps the
// memory pinned (a buffer view) for as long as the stream is read; no Python call is made, so
// the reader may run with the GIL released.

#include <algorithm>
#include <cstring>
#include <ios>
#include <streambuf>

namespace qx {

class SharedStreamBuffer : public std::streambuf {
public:
    SharedStreamBuffer(const char* data, size_t size) : m_data(data), m_size(size), m_offset(0) {}

protected:
    // No get area is set up, so every read comes through the operations below.
    std::streamsize showmanyc() override {
        return static_cast<std::streamsize>(m_size - m_offset);
    }

    int_type underflow() override {
        if (m_offset == m_size)
            return traits_type::eof();
        return traits_type::to_int_type(m_data[m_offset]);
    }

    int_type uflow() override {
        if (m_offset == m_size)
            return traits_type::eof();
        return traits_type::to_int_type(m_data[m_offset++]);
    }

    std::streamsize xsgetn(char* destination, std::streamsize n) override {
        const auto count = std::min(n, static_cast<std::streamsize>(m_size - m_offset));
        if (count <= 0)
            return 0;
        std::memcpy(destination, m_data + m_offset, static_cast<size_t>(count));
        m_offset += static_cast<size_t>(count);
        return count;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir direction, std::ios_base::openmode mode) override {
        if (mode != std::ios_base::in)
            return pos_type(off_type(-1));
        off_type position = 0;
        switch (direction) {
        case std::ios_base::beg:
            position = off;
            break;
        case std::ios_base::cur:
            position = static_cast<off_type>(m_offset) + off;
            break;
        case std::ios_base::end:
            position = static_cast<off_type>(m_size) + off;
            break;
        default:
            return pos_type(off_type(-1));
        }
        // Compared unsigned, so a negative position is refused as well.
        if (static_cast<size_t>(position) > m_size)
            return pos_type(off_type(-1));
        m_offset = static_cast<size_t>(position);
        return pos_type(position);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }

private:
    const char* m_data;
    size_t m_size;
    size_t m_offset;
};

}  // namespace qx
