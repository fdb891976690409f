#!/usr/bin/env python3
"""Distance of a mesh written by vorlax_surface to the known surface of a
scene made by vorlax_sample.

usage: accuracy.py MESH.ply sphere|torus|handle [--radius R] [--hole DEG] [--samples N]

Prints one line:
  mesh->surface mean M1 p90 P1 | surface->mesh mean M2 p90 P2 | chamfer C | signed S | faces F components K

mesh->surface: the exact distance to the analytic surface of points spread
over the mesh (three per face: the centroid and two points towards the
corners), weighted by face area.
surface->mesh: the distance from N points spread uniformly over the true
surface to the mesh: exact point-to-triangle distance to the nearest of the
triangles whose centroids are among the point's 8 nearest centroids.
chamfer: the mean of the two means. signed: the area-weighted mean signed
distance (positive outside), which shows a systematic offset.
--hole DEG: the samples have a hole within DEG degrees of the axis
--hole-axis (default -x, as the sample tool's --hole). The
true-surface points leave out the hole, the mesh->surface figures leave out
the mesh over the hole, and "lid" gives the mean and largest distance of the
mesh over the hole to the true surface (how well the hole is closed).

Needs numpy and scipy (Debian: python3-numpy, python3-scipy).
"""
import argparse
import sys

import numpy as np
from scipy.spatial import cKDTree

# Faces measured at a time: bounds the memory of meshes of 10^8 faces.
FACE_BLOCK = 1 << 23

PLY_TYPES = {
    "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1",
    "short": "i2", "int16": "i2", "ushort": "u2", "uint16": "u2",
    "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
    "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
}


def read_ply(path):
    """Vertex positions (n x 3, float64) and triangles (m x 3) of a binary
    little-endian PLY file; None for an element the file lacks."""
    vertex, faces = read_ply_records(path)
    verts = None if vertex is None else np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1).astype(np.float64)
    return verts, faces


def read_ply_records(path):
    """The vertex records (a structured array with the file's property
    names) and triangles of a binary little-endian PLY file."""
    with open(path, "rb") as f:
        if f.readline().strip() != b"ply":
            raise SystemExit(f"{path}: not a PLY file")
        fmt, elements = None, []
        while True:
            line = f.readline()
            if not line:
                raise SystemExit(f"{path}: header without end_header")
            words = line.decode("ascii", "replace").split()
            if not words:
                continue
            if words[0] == "format":
                fmt = words[1]
            elif words[0] == "element":
                elements.append([words[1], int(words[2]), []])
            elif words[0] == "property":
                elements[-1][2].append(words[1:])
            elif words[0] == "end_header":
                break
        if fmt != "binary_little_endian":
            raise SystemExit(f"{path}: only binary_little_endian meshes are read here")
        data = f.read()
    off, vertex, faces = 0, None, None
    for name, count, props in elements:
        if all(p[0] != "list" for p in props):
            dt = np.dtype([(p[1], "<" + PLY_TYPES[p[0]]) for p in props])
            arr = np.frombuffer(data, dtype=dt, count=count, offset=off)
            off += dt.itemsize * count
            if name == "vertex":
                vertex = arr
        else:
            # Faces: a list of uchar count and int indices, triangles only.
            # They stay a view of the file's bytes: large meshes are
            # measured a block of faces at a time.
            cnt_t, idx_t = PLY_TYPES[props[0][1]], PLY_TYPES[props[0][2]]
            dt = np.dtype([("n", "<" + cnt_t), ("i", "<" + idx_t, (3,))])
            arr = np.frombuffer(data, dtype=dt, count=count, offset=off)
            for start in range(0, count, FACE_BLOCK):
                if np.any(arr["n"][start:start + FACE_BLOCK] != 3):
                    raise SystemExit(f"{path}: faces other than triangles")
            off += dt.itemsize * count
            if name == "face":
                faces = arr["i"]
    return vertex, faces


# The handle scene's torus (tools/sample_scenes.h): centre x, major and
# minor radius relative to the radius; it lies in the xz plane.
HANDLE_CENTRE, HANDLE_MAJOR, HANDLE_MINOR = 1.2, 0.5, 0.1


def signed_distance(scene, p, radius):
    if scene == "sphere":
        return np.linalg.norm(p, axis=1) - radius
    if scene == "handle":
        q = np.sqrt((p[:, 0] - HANDLE_CENTRE * radius) ** 2 + p[:, 2] ** 2) - HANDLE_MAJOR * radius
        handle = np.sqrt(q ** 2 + p[:, 1] ** 2) - HANDLE_MINOR * radius
        return np.minimum(np.linalg.norm(p, axis=1) - radius, handle)
    r_minor = 0.35 * radius
    q = np.sqrt(p[:, 0] ** 2 + p[:, 1] ** 2) - radius
    return np.sqrt(q ** 2 + p[:, 2] ** 2) - r_minor


def surface_samples(scene, n, radius, hole_deg, hole_axis, rng):
    if scene == "sphere":
        p = rng.normal(size=(n, 3))
        p = radius * p / np.linalg.norm(p, axis=1)[:, None]
        if hole_deg > 0:
            p = p[(p @ hole_axis) / radius < np.cos(np.radians(hole_deg))]
        return p
    if scene == "handle":
        # Both parts uniform by area, less what lies inside the other part.
        a, b = HANDLE_MAJOR * radius, HANDLE_MINOR * radius
        torus_share = np.pi * a * b / (radius ** 2 + np.pi * a * b)
        out = []
        while sum(len(o) for o in out) < n:
            p = rng.normal(size=(n, 3))
            p = radius * p / np.linalg.norm(p, axis=1)[:, None]
            on_torus = np.flatnonzero(rng.uniform(0, 1, n) < torus_share)
            v = np.empty(0)
            while len(v) < len(on_torus):  # area element proportional to a + b cos v
                w = rng.uniform(0, 2 * np.pi, n)
                v = np.concatenate([v, w[rng.uniform(0, 1, n) < (a + b * np.cos(w)) / (a + b)]])
            v = v[:len(on_torus)]
            u = rng.uniform(0, 2 * np.pi, len(on_torus))
            p[on_torus] = np.stack([HANDLE_CENTRE * radius + (a + b * np.cos(v)) * np.cos(u), b * np.sin(v),
                                    (a + b * np.cos(v)) * np.sin(u)], axis=1)
            p = p[signed_distance("handle", p, radius) > -1e-9 * radius]
            if hole_deg > 0:
                p = p[(p @ hole_axis) / np.linalg.norm(p, axis=1) < np.cos(np.radians(hole_deg))]
            out.append(p)
        return np.concatenate(out)[:n]
    # Torus, uniform by area: rejection on the minor angle.
    r_minor = 0.35 * radius
    out = []
    while sum(len(o) for o in out) < n:
        u = rng.uniform(0, 2 * np.pi, n)
        v = rng.uniform(0, 2 * np.pi, n)
        keep = rng.uniform(0, 1, n) < (radius + r_minor * np.cos(v)) / (radius + r_minor)
        u, v = u[keep], v[keep]
        out.append(np.stack([(radius + r_minor * np.cos(v)) * np.cos(u),
                             (radius + r_minor * np.cos(v)) * np.sin(u), r_minor * np.sin(v)], axis=1))
    return np.concatenate(out)[:n]


def point_triangle_distance(p, a, b, c):
    """Distance of each point p[i] to the triangle (a[i], b[i], c[i])."""
    def dot(x, y):
        return np.einsum("ij,ij->i", x, y)
    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = dot(ab, ap), dot(ac, ap)
    bp = p - b
    d3, d4 = dot(ab, bp), dot(ac, bp)
    cp = p - c
    d5, d6 = dot(ab, cp), dot(ac, cp)
    va = d3 * d6 - d5 * d4
    vb = d5 * d2 - d1 * d6
    vc = d1 * d4 - d3 * d2
    with np.errstate(divide="ignore", invalid="ignore"):
        denom = va + vb + vc
        v = np.where(denom != 0, vb / denom, 0.0)
        w = np.where(denom != 0, vc / denom, 0.0)
        q = a + ab * v[:, None] + ac * w[:, None]  # interior
        # Edges and corners, checked in the order of the regions.
        t_ab = np.where(d1 - d3 != 0, d1 / (d1 - d3), 0.0)
        t_ac = np.where(d2 - d6 != 0, d2 / (d2 - d6), 0.0)
        t_bc = np.where((d4 - d3) + (d5 - d6) != 0, (d4 - d3) / ((d4 - d3) + (d5 - d6)), 0.0)
    cases = [
        ((d1 <= 0) & (d2 <= 0), a),
        ((d3 >= 0) & (d4 <= d3), b),
        ((d6 >= 0) & (d5 <= d6), c),
        ((vc <= 0) & (d1 >= 0) & (d3 <= 0), a + ab * t_ab[:, None]),
        ((vb <= 0) & (d2 >= 0) & (d6 <= 0), a + ac * t_ac[:, None]),
        ((va <= 0) & ((d4 - d3) >= 0) & ((d5 - d6) >= 0), b + (c - b) * t_bc[:, None]),
    ]
    done = np.zeros(len(p), dtype=bool)
    for cond, point in cases:
        sel = cond & ~done
        q[sel] = point[sel]
        done |= sel
    return np.linalg.norm(p - q, axis=1)


def distances_to_mesh(verts, faces, points, k=8):
    """Per point, the exact distance to the nearest of the triangles whose
    centroids are among its k nearest."""
    centroid = np.empty((len(faces), 3))
    for start in range(0, len(faces), FACE_BLOCK):
        centroid[start:start + FACE_BLOCK] = face_block(verts, faces, start)[2]
    tree = cKDTree(centroid, balanced_tree=len(faces) <= FACE_BLOCK, compact_nodes=len(faces) <= FACE_BLOCK)
    _, cand = tree.query(points, k=min(k, len(faces)))
    del tree, centroid
    cand = cand.reshape(len(points), -1)
    dist = np.full(len(points), np.inf)
    for c in range(cand.shape[1]):
        t = verts[np.asarray(faces[cand[:, c]], dtype=np.int64)]
        dist = np.minimum(dist, point_triangle_distance(points, t[:, 0], t[:, 1], t[:, 2]))
    return dist


def components(nv, faces):
    """Connected components of the vertices that faces use."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    rows = np.concatenate([faces[:, 0], faces[:, 1]]).astype(np.int32)
    cols = np.concatenate([faces[:, 1], faces[:, 2]]).astype(np.int32)
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(nv, nv)).tocsr()
    del rows, cols
    _, labels = connected_components(graph, directed=False)
    used = np.zeros(nv, dtype=bool)
    for start in range(0, len(faces), FACE_BLOCK):
        used[np.asarray(faces[start:start + FACE_BLOCK]).ravel()] = True
    return len(np.unique(labels[used]))


def face_block(verts, faces, start):
    """Corners, areas and centroids of one block of faces."""
    tri = verts[np.asarray(faces[start:start + FACE_BLOCK], dtype=np.int64)]
    area = 0.5 * np.linalg.norm(np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0]), axis=1)
    return tri, area, tri.mean(axis=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh")
    ap.add_argument("scene", choices=["sphere", "torus", "handle"])
    ap.add_argument("--radius", type=float, default=1.0)
    ap.add_argument("--hole", type=float, default=0.0)
    ap.add_argument("--hole-axis", default="-x", choices=["+x", "-x", "+y", "-y", "+z", "-z"])
    ap.add_argument("--samples", type=int, default=200000)
    ap.add_argument("--no-components", action="store_true")
    a = ap.parse_args()
    axis = np.zeros(3)
    axis["xyz".index(a.hole_axis[1])] = 1.0 if a.hole_axis[0] == "+" else -1.0
    verts, faces = read_ply(a.mesh)
    if verts is None or faces is None or len(faces) == 0:
        print("empty mesh")
        return 1
    # mesh->surface: three points per face, weighted by the face's area. A
    # mesh of more than about 6 million faces keeps the distances in single
    # precision (sums stay double).
    n_points = 3 * len(faces)
    store = np.float64 if n_points <= 20_000_000 else np.float32
    d_all, w_all = np.empty(n_points, dtype=store), np.empty(n_points, dtype=store)
    filled, w_sum, dw_sum, sw_sum = 0, 0.0, 0.0, 0.0
    lid_w, lid_dw, lid_max, lid_any = 0.0, 0.0, 0.0, False
    for start in range(0, len(faces), FACE_BLOCK):
        tri, area, centroid = face_block(verts, faces, start)
        pts = np.concatenate([centroid, 0.5 * (centroid + tri[:, 0]), 0.5 * (centroid + tri[:, 1])])
        w = np.concatenate([area, area, area])
        sd = signed_distance(a.scene, pts, a.radius)
        if a.hole > 0:
            over = (pts @ axis) / np.maximum(np.linalg.norm(pts, axis=1), 1e-30) >= np.cos(np.radians(a.hole))
            if over.any():
                lid_any = True
                lid_w += float(w[over].sum())
                lid_dw += float((np.abs(sd[over]) * w[over]).sum())
                lid_max = max(lid_max, float(np.abs(sd[over]).max()))
            w, sd = w[~over], sd[~over]
        d = np.abs(sd)
        w_sum += float(w.sum())
        dw_sum += float((d * w).sum())
        sw_sum += float((sd * w).sum())
        d_all[filled:filled + len(d)] = d
        w_all[filled:filled + len(d)] = w
        filled += len(d)
    lid = ""
    if a.hole > 0:
        lid = f" | lid mean {lid_dw / lid_w:.3e} max {lid_max:.3e}" if lid_any else " | lid none"
    d_all, w_all = d_all[:filled], w_all[:filled]
    order = np.argsort(d_all)
    cw = np.cumsum(w_all[order], dtype=np.float64) / w_sum
    m2s_mean = dw_sum / w_sum
    m2s_p90 = float(d_all[order][np.searchsorted(cw, 0.9)])
    signed = sw_sum / w_sum
    del d_all, w_all, order, cw
    # surface->mesh: per true-surface point, the exact distance to the
    # nearest of the triangles whose centroids are among its 8 nearest.
    rng = np.random.default_rng(1)
    truth = surface_samples(a.scene, a.samples, a.radius, a.hole, axis, rng)
    dist = distances_to_mesh(verts, faces, truth)
    s2m_mean, s2m_p90 = float(dist.mean()), float(np.percentile(dist, 90))
    comp = -1 if a.no_components else components(len(verts), faces)
    print(f"mesh->surface mean {m2s_mean:.3e} p90 {m2s_p90:.3e} | surface->mesh mean {s2m_mean:.3e} "
          f"p90 {s2m_p90:.3e} | chamfer {(m2s_mean + s2m_mean) / 2:.3e} | signed {signed:.3e} | "
          f"faces {len(faces)} components {comp}{lid}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
