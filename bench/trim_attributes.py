#!/usr/bin/env python3
"""Distribution of the trimming attributes over a mesh of a holed scene.

usage: trim_attributes.py MESH.ply HOLE_DEGREES SCALE

Reads a binary little-endian mesh as vorlax_surface writes it. Every face is
classed by the direction of its centroid from the origin: "lid" when its
angle from the -x axis is below HOLE - 2 * SCALE / R (well inside the
unscanned cone, R = 1), "data" when it is above HOLE + 2 * SCALE / R (on the
sampled surface), "edge" in between. For each class it prints percentiles of
the largest manhattan_distance and of the smallest density over the face's
corners: the values that decide whether the trimming keeps the face.
"""
import math
import struct
import sys


def read_mesh(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().split("\n")
    nv = nf = 0
    for line in header:
        w = line.split()
        if w[:2] == ["element", "vertex"]:
            nv = int(w[2])
        if w[:2] == ["element", "face"]:
            nf = int(w[2])
    rec = struct.Struct("<3f4B4f")
    verts = [rec.unpack_from(data, end + i * rec.size) for i in range(nv)]
    pos = end + nv * rec.size
    faces = []
    for _ in range(nf):
        n = data[pos]
        faces.append(struct.unpack_from("<%di" % n, data, pos + 1))
        pos += 1 + 4 * n
    return verts, faces


def pct(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    verts, faces = read_mesh(sys.argv[1])
    hole, scale = float(sys.argv[2]), float(sys.argv[3])
    margin = math.degrees(2 * scale)
    classes = {"lid": ([], []), "edge": ([], []), "data": ([], [])}
    for f in faces:
        c = [sum(verts[i][k] for i in f) / len(f) for k in range(3)]
        r = math.sqrt(sum(x * x for x in c)) or 1.0
        angle = math.degrees(math.acos(max(-1.0, min(1.0, -c[0] / r))))
        name = "lid" if angle < hole - margin else "data" if angle > hole + margin else "edge"
        classes[name][0].append(max(verts[i][7] for i in f))
        classes[name][1].append(min(verts[i][8] for i in f))
    qs = (0.0, 0.01, 0.5, 0.99, 1.0)
    print("%-5s %7s  %-44s  %s" % ("class", "faces", "max manhattan_distance p0 p1 p50 p99 p100",
                                   "min density p0 p1 p50 p99 p100"))
    for name, (md, dens) in classes.items():
        print("%-5s %7d  %-44s  %s" % (name, len(md), " ".join("%.3g" % pct(md, q) for q in qs),
                                        " ".join("%.3g" % pct(dens, q) for q in qs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
