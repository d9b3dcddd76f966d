"""The read-only stream buffer over Python memory, operation by operation."""

from quorvix._testing import SharedStream

EOF = -1


def test_reads_walk_the_bytes_and_stop_at_the_end():
    stream = SharedStream(b"ab\xffcd")
    assert stream.showmanyc() == 5
    assert stream.underflow() == ord("a") and stream.showmanyc() == 5  # peeks without moving
    assert stream.uflow() == ord("a") and stream.uflow() == ord("b")
    assert stream.uflow() == 0xFF  # bytes read as unsigned values
    assert stream.read(10) == b"cd"  # fewer than asked, up to the end
    assert stream.showmanyc() == 0
    assert stream.read(3) == b"" and stream.uflow() == EOF and stream.underflow() == EOF
    assert stream.showmanyc() == 0


def test_empty_block():
    stream = SharedStream(b"")
    assert stream.underflow() == EOF and stream.showmanyc() == 0
    assert stream.seek(0, 0) == 0
    assert stream.seek(1, 0) == EOF


def test_seeks():
    stream = SharedStream(b"0123456789")
    cases = [  # (offset, whence, both modes, position or failure)
        (0, 2, False, 10),
        (-1, 2, False, 9),
        (1, 2, False, EOF),
        (-1, 0, False, EOF),
        (3, 0, False, 3),
        (2, 1, False, 5),
        (-6, 1, False, EOF),
        (4, 0, True, EOF),
    ]
    for off, whence, both, expected in cases:
        before = stream.seek(0, 1)
        assert stream.seek(off, whence, both) == expected, (off, whence, both)
        if expected == EOF:
            assert stream.seek(0, 1) == before  # a failed seek moves nothing
    assert stream.seek(4, 0) == 4 and stream.read(2) == b"45"
    assert stream.seek_to(8) == 8 and stream.read(5) == b"89"
    assert stream.seek_to(11) == EOF


def test_standard_streams_read_through_it():
    assert SharedStream(b"model blob").stream_from(6) == b"blob"
    assert SharedStream(b"model blob").stream_from(0) == b"model blob"
