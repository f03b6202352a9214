"""CSV writing shared by the fixture scripts: numbers with 17 significant
digits (repr), which R reads back exactly; whole numbers as integers; NaN as
NA."""
import numpy as np


def cell(v):
    if isinstance(v, (int, np.integer)):
        return str(v)
    return "NA" if np.isnan(v) else repr(float(v))


def write_csv(path, header, rows):
    """Writes rows (iterables of numbers) under a header line."""
    with open(path, "w") as out:
        out.write(",".join(header) + "\n")
        for row in rows:
            out.write(",".join(cell(v) for v in row) + "\n")


def write_matrix(path, arr, header=None):
    """Writes a vector (as one column) or a matrix of doubles, with an
    optional header line."""
    arr = np.asarray(arr, dtype=np.float64)
    if arr.ndim == 1:
        arr = arr[:, None]
    with open(path, "w") as out:
        if header:
            out.write(",".join(header) + "\n")
        for row in arr:
            out.write(",".join(cell(v) for v in row) + "\n")
