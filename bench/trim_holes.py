#!/usr/bin/env python3
"""Holes, manifoldness and lost data of a trimmed mesh.

usage: trim_holes.py TRIMMED.ply [--untrimmed MESH.ply] [--points POINTS.ply]
                     [--small SPACINGS] [--label TEXT]

Reads binary little-endian triangle meshes and point files (bench/accuracy.py's
reader) and prints one line:

  loops L (<=6 edges S6, < K spacings SK) | on specks: loops P (<=6 edges P6) |
  non-manifold vertices V edges E | area removed A % |
  input far from mesh: untrimmed U %, trimmed T %, lost D %

loops: the boundary loops of the mesh on its pieces of at least 0.1 % of the
mesh's area (each hole or open border is one loop), traced through the fans
of the vertices, so a vertex where two loops touch (a non-manifold "bow-tie"
vertex) leaves two loops. "<=6 edges" counts the pinholes of a few faces;
"< K spacings" the loops whose extent (the diagonal of their bounding box) is
below K local sample spacings (default 4; needs --points, the spacing being
the median over the loop's vertices of the spacing of their nearest sample).
on specks: the loops of the pieces (faces joined through shared vertices)
below 0.1 % of the area, the outlines of the small islands that the
trimming keeps unless --min-component-area drops them.
non-manifold vertices: vertices whose faces form two or more fans (joined
through shared edges); non-manifold edges: edges of three faces or more.
area removed: 1 - area(trimmed) / area(untrimmed) (needs --untrimmed).
input far from mesh: the fraction of the input samples farther than 2 local
sample spacings from the mesh (exact distance to the nearest of the triangles
whose centroids are among the sample's 8 nearest); "lost" counts the samples
far from the trimmed mesh but not from the untrimmed one (needs both).
The local sample spacing of a sample is sqrt(pi / 8) times the distance to its
8th nearest neighbour: the side of the area per sample where the samples
cover a surface evenly.
"""
import argparse
import os
import sys

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from accuracy import point_triangle_distance, read_ply  # noqa: E402

SPACING_NEIGHBOURS = 8
SPECK_AREA = 1e-3


def sample_spacing(points):
    tree = cKDTree(points)
    d, _ = tree.query(points, k=SPACING_NEIGHBOURS + 1)
    return tree, np.sqrt(np.pi / SPACING_NEIGHBOURS) * d[:, -1]


def face_areas(verts, faces):
    t = verts[faces]
    return 0.5 * np.linalg.norm(np.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]), axis=1)


def speck_vertices(verts, faces):
    """Vertices of the pieces below SPECK_AREA of the area."""
    nv = len(verts)
    rows, cols = np.concatenate([faces[:, 0], faces[:, 1]]), np.concatenate([faces[:, 1], faces[:, 2]])
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(nv, nv))
    _, label = connected_components(graph, directed=False)
    area = face_areas(verts, faces)
    piece_area = np.bincount(label[faces[:, 0]], weights=area, minlength=nv)
    return piece_area[label] < SPECK_AREA * area.sum()


def distance_to_mesh(points, verts, faces):
    centroid = verts[faces].mean(axis=1)
    _, cand = cKDTree(centroid).query(points, k=min(8, len(faces)))
    cand = cand.reshape(len(points), -1)
    dist = np.full(len(points), np.inf)
    for c in range(cand.shape[1]):
        t = verts[faces[cand[:, c]]]
        dist = np.minimum(dist, point_triangle_distance(points, t[:, 0], t[:, 1], t[:, 2]))
    return dist


def topology(nv, faces):
    """Fans per vertex and boundary loops (as lists of vertex indices)."""
    m = len(faces)
    # Half-edge h = 3 f + k runs from corner k to corner k + 1 of face f;
    # corner node 3 f + k is face f at vertex faces[f, k].
    tail = faces.ravel()
    head = np.roll(faces, -1, axis=1).ravel()
    lo, hi = np.minimum(tail, head), np.maximum(tail, head)
    key = lo.astype(np.int64) * nv + hi
    order = np.argsort(key, kind="stable")
    skey = key[order]
    starts = np.flatnonzero(np.r_[True, skey[1:] != skey[:-1]])
    counts = np.diff(np.r_[starts, len(skey)])
    non_manifold_edges = int((counts > 2).sum())
    # Corners joined through shared edges: the two faces of an edge meet at
    # both of its ends. Edges of more than two faces join consecutive ones.
    same = skey[1:] == skey[:-1]
    h1, h2 = order[:-1][same], order[1:][same]

    def corner_at(h, v):
        f = h // 3
        k = np.where(faces[f, 0] == v, 0, np.where(faces[f, 1] == v, 1, 2))
        return 3 * f + k

    rows = np.concatenate([corner_at(h1, tail[h1]), corner_at(h1, head[h1])])
    cols = np.concatenate([corner_at(h2, tail[h1]), corner_at(h2, head[h1])])
    graph = coo_matrix((np.ones(len(rows), dtype=np.int8), (rows, cols)), shape=(3 * m, 3 * m))
    _, fan = connected_components(graph, directed=False)
    vertex_of_corner = faces.ravel()
    pairs = np.unique(np.stack([vertex_of_corner, fan], axis=1), axis=0)
    fans_per_vertex = np.bincount(pairs[:, 0], minlength=nv)
    non_manifold_vertices = int((fans_per_vertex > 1).sum())

    # Boundary half-edges, traced loop by loop: after a -> b the loop goes on
    # with the boundary half-edge leaving b in the same fan.
    boundary = order[starts[counts == 1]]
    leaving = {}
    for h in boundary:  # corner h is the tail's
        leaving[(int(tail[h]), int(fan[h]))] = int(h)
    used = set()
    loops = []
    for h in boundary:
        h = int(h)
        if h in used:
            continue
        loop = []
        while h not in used:
            used.add(h)
            loop.append(int(tail[h]))
            f, k = h // 3, h % 3
            head_corner = 3 * f + (k + 1) % 3
            nxt = leaving.get((int(head[h]), int(fan[head_corner])))
            if nxt is None:
                break
            h = nxt
        loops.append(loop)
    return non_manifold_vertices, non_manifold_edges, loops


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trimmed")
    ap.add_argument("--untrimmed")
    ap.add_argument("--points")
    ap.add_argument("--small", type=float, default=4.0)
    ap.add_argument("--label", default="")
    a = ap.parse_args()
    verts, faces = read_ply(a.trimmed)
    faces = np.asarray(faces, dtype=np.int64)
    nmv, nme, all_loops = topology(len(verts), faces)
    speck = speck_vertices(verts, faces)
    loops = [loop for loop in all_loops if not speck[loop[0]]]
    speck_sizes = np.array([len(loop) for loop in all_loops if speck[loop[0]]], dtype=np.int64)
    sizes = np.array([len(loop) for loop in loops], dtype=np.int64)
    line = f"loops {len(loops)} (<=6 edges {int((sizes <= 6).sum())}"

    points = spacing = tree = None
    if a.points:
        points, _ = read_ply(a.points)
        tree, spacing = sample_spacing(points)
        small = 0
        for loop in loops:
            p = verts[loop]
            extent = np.linalg.norm(p.max(axis=0) - p.min(axis=0))
            _, near = tree.query(p)
            if extent < a.small * np.median(spacing[near]):
                small += 1
        line += f", < {a.small:g} spacings {small}"
    line += (f") | on specks: loops {len(speck_sizes)} (<=6 edges {int((speck_sizes <= 6).sum())})"
             f" | non-manifold vertices {nmv} edges {nme}")

    untrimmed = None
    if a.untrimmed:
        uverts, ufaces = read_ply(a.untrimmed)
        untrimmed = (uverts, np.asarray(ufaces, dtype=np.int64))
        removed = 1 - face_areas(verts, faces).sum() / face_areas(*untrimmed).sum()
        line += f" | area removed {100 * removed:.2f} %"
    if points is not None:
        far = distance_to_mesh(points, verts, faces) > 2 * spacing
        line += " | input far from mesh:"
        if untrimmed is not None:
            far_before = distance_to_mesh(points, *untrimmed) > 2 * spacing
            line += f" untrimmed {100 * far_before.mean():.2f} %,"
        line += f" trimmed {100 * far.mean():.2f} %"
        if untrimmed is not None:
            line += f", lost {100 * (far & ~far_before).mean():.2f} %"
    print((a.label + ": " if a.label else "") + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
