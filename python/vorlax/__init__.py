"""vorlax: oriented point samples to one watertight triangle mesh, from Python.

    import numpy as np, vorlax
    mesh = vorlax.reconstruct(points, normals)          # (n, 3) arrays
    mesh.vertices, mesh.faces, mesh.colors, mesh.density, ...

The work is that of the program vorlax_reconstruct, run in this process:
the options are its command-line options as keywords (dashes become
underscores: ``max_depth=8``, ``trim=True``, ``bounding_box=(x0, y0, z0,
x1, y1, z1)``), with the same defaults, and failures raise exceptions with
its messages: ValueError for bad arguments or arrays, OSError for files
that cannot be read or written, vorlax.ReconstructionError for samples
that give no surface and other failures, KeyboardInterrupt on Ctrl-C
(the GIL is released while the work runs).
"""

import os
import tempfile

import numpy as np

from ._vorlax import ReconstructionError
from . import _vorlax

__all__ = ["Mesh", "ReconstructionError", "reconstruct", "reconstruct_files", "read_mesh", "write_preview"]

_ATTRIBUTES = ("manhattan_distance", "density", "level", "scale")


class Mesh:
    """A triangle mesh as numpy arrays.

    vertices (n, 3) float32, faces (m, 3) int32 (vertex indices, counter-
    clockwise seen from outside), colors (n, 3) uint8, and per vertex the
    float32 attributes manhattan_distance, density, level and scale (see
    docs/architecture.md).
    """

    def __init__(self, arrays):
        self.vertices = arrays["vertices"]
        self.faces = arrays["faces"]
        self.colors = arrays["colors"]
        for name in _ATTRIBUTES:
            setattr(self, name, arrays[name])

    def __repr__(self):
        return "Mesh(%d vertices, %d faces)" % (len(self.vertices), len(self.faces))


def _arguments(options):
    """Keyword options as vorlax_reconstruct's command-line arguments."""
    arguments = []
    for key, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + key.replace("_", "-")
        if value is True:
            arguments.append(flag)
        elif isinstance(value, (list, tuple, np.ndarray)):
            arguments += [flag, ",".join(repr(float(v)) for v in value)]
        else:
            arguments += [flag, str(value)]
    return arguments


def _rows(name, array, columns, dtype):
    """`array` as a C-contiguous (n, columns) array of dtype, or ValueError."""
    a = np.asarray(array)
    if columns == 1:
        if a.ndim == 2 and a.shape[1] == 1:
            a = a[:, 0]
        ok = a.ndim == 1
        wanted = "(n,)"
    else:
        ok = a.ndim == 2 and a.shape[1] == columns
        wanted = "(n, %d)" % columns
    if not ok:
        raise ValueError("vorlax.reconstruct: %s must have shape %s, not %s" % (name, wanted, a.shape))
    if not (np.issubdtype(a.dtype, np.floating) or np.issubdtype(a.dtype, np.integer)):
        raise ValueError("vorlax.reconstruct: %s must hold numbers, not %s" % (name, a.dtype))
    return np.ascontiguousarray(a, dtype=dtype)


def _colour_bytes(colors):
    """Colours as (n, 3) uint8: integers clamped to [0, 255], floats in [0, 1]
    times 255 (clamped too), as the point files' colours are."""
    c = np.asarray(colors)
    if c.ndim != 2 or c.shape[1] != 3:
        raise ValueError("vorlax.reconstruct: colors must have shape (n, 3), not %s" % (c.shape,))
    if np.issubdtype(c.dtype, np.floating):
        c = np.clip(np.rint(c * 255.0), 0, 255)
    elif np.issubdtype(c.dtype, np.integer):
        c = np.clip(c, 0, 255)
    else:
        raise ValueError("vorlax.reconstruct: colors must be uint8 or floats in [0, 1], not %s" % c.dtype)
    return np.ascontiguousarray(c, dtype=np.uint8)


def reconstruct(points, normals, scales=None, confidence=None, colors=None, *, workdir=None, **options):
    """Reconstructs the mesh of oriented samples given as numpy arrays.

    points, normals: (n, 3), float32 or float64 (stored as float32).
    scales: (n,) sample sizes; without them every sample gets a scale from
    the local sample spacing, as the programs do for files without a scale.
    confidence: (n,) weights (default 1). colors: (n, 3) uint8, or floats
    in [0, 1]. options: those of vorlax_reconstruct (``trim=True``,
    ``max_depth=9``, ``preview="mesh.png"``, ...).

    The samples are read from the arrays in memory; the run's octree and
    mesh pass through temporary files in `workdir` (default: the system's
    temporary folder), removed at the end like every other temporary file
    of the run. Calls from several threads run side by side, each with its
    own options. Returns a Mesh.
    """
    p = _rows("points", points, 3, np.float32)
    n = _rows("normals", normals, 3, np.float32)
    if len(n) != len(p):
        raise ValueError("vorlax.reconstruct: %d points but %d normals" % (len(p), len(n)))
    extra = {}
    for name, value in (("scales", scales), ("confidence", confidence)):
        if value is not None:
            extra[name] = _rows(name, value, 1, np.float32)
            if len(extra[name]) != len(p):
                raise ValueError("vorlax.reconstruct: %d points but %d %s" % (len(p), len(extra[name]), name))
    c = None
    if colors is not None:
        c = _colour_bytes(colors)
        if len(c) != len(p):
            raise ValueError("vorlax.reconstruct: %d points but %d colors" % (len(p), len(c)))
    for name in ("output", "input"):
        if name in options:
            raise ValueError("vorlax.reconstruct: the option %r belongs to reconstruct_files" % name)
    folder = workdir if workdir is not None else tempfile.gettempdir()
    arrays = _vorlax.reconstruct_arrays(p, n, extra.get("scales"), extra.get("confidence"), c,
                                        _arguments(options), os.fspath(folder))
    return Mesh(arrays)


def reconstruct_files(inputs, output, **options):
    """Runs vorlax_reconstruct on point files: ``inputs`` (a path or a list of
    paths) to the mesh ``output``, with its options as keywords. Returns
    None; read_mesh(output) gives the mesh as arrays."""
    if isinstance(inputs, (str, os.PathLike)):
        inputs = [inputs]
    arguments = ["-o", os.fspath(output)] + _arguments(options) + ["--"] + [os.fspath(i) for i in inputs]
    _vorlax.reconstruct_files(arguments)


def read_mesh(path):
    """Reads a mesh the programs wrote (PLY) into a Mesh."""
    return Mesh(_vorlax.read_mesh(os.fspath(path)))


def write_preview(mesh_path, png_path, size=400):
    """Writes a picture of a mesh file from four directions, as vorlax_preview does."""
    _vorlax.write_preview(os.fspath(mesh_path), os.fspath(png_path), int(size))
