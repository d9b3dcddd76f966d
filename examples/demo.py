"""A short tour of the value types: shapes, element types and layouts."""

import numpy as np

import quorvix as qx


def main() -> None:
    ps = qx.PartialShape([1, "?", (1, 10)])
    print("partial shape:", ps)
    print("element type of float16 arrays:", qx.Type(np.float16))
    print("C in NCHW is axis", qx.Layout("NCHW").get_index_by_name("C"))
    print("reversed shape:", qx.Shape([2, 3, 4])[::-1])


if __name__ == "__main__":
    main()
