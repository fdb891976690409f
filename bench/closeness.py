#!/usr/bin/env python3
"""How closely a mesh written by vorlax_surface follows its input points,
and, where the true surface is known, the Chamfer distance to it.

usage: closeness.py MESH.ply POINTS.ply [--scene sphere|torus|handle [--radius R] [--inlier-band D]]
                    [--truth TRUTH.ply] [--samples N]

Prints one line of names and values:
  points N diagonal L input_mean M input_rel M/L input_median D [inliers K input_inlier_mean M2]
  [chamfer C mesh_truth C1 truth_mesh C2 seen_mesh C3] vertices V faces F components K

input_*: the exact distance from each input point to the mesh (to the
nearest of the triangles whose centroids are among its 8 nearest, as
bench/accuracy.py measures), its mean, its mean divided by the diagonal L of
the points' bounding box, and its median. --inlier-band D (with --scene)
also gives the mean over the K points within D of the true surface, which
leaves out a scene's outliers.
chamfer: the mean of mesh_truth and truth_mesh. mesh_truth is the
area-weighted mean distance of three points per face (the centroid and two
points towards the corners) to the true surface: exact for an analytic
--scene; for --truth points (vorlax_sample --truth) the distance to the
tangent plane of the nearest truth point, which errs by about the square of
the truth's spacing times the curvature. truth_mesh is the mean distance of
N points of the true surface (uniform by area: analytic, or N of the truth
points) to the mesh; seen_mesh the same over the truth points that a
viewpoint of the scan sees (the truth file's seen property).

Needs numpy and scipy (Debian: python3-numpy, python3-scipy).
"""
import argparse
import os
import sys

import numpy as np
from scipy.spatial import cKDTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accuracy  # noqa: E402


def mesh_to_truth(verts, faces, distance):
    """Area-weighted mean of distance(points) over three points per face."""
    w_sum, dw_sum = 0.0, 0.0
    for start in range(0, len(faces), accuracy.FACE_BLOCK):
        tri, area, centroid = accuracy.face_block(verts, faces, start)
        pts = np.concatenate([centroid, 0.5 * (centroid + tri[:, 0]), 0.5 * (centroid + tri[:, 1])])
        w = np.concatenate([area, area, area])
        w_sum += float(w.sum())
        dw_sum += float((distance(pts) * w).sum())
    return dw_sum / w_sum


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mesh")
    ap.add_argument("points")
    ap.add_argument("--scene", choices=["sphere", "torus", "handle"])
    ap.add_argument("--radius", type=float, default=1.0)
    ap.add_argument("--inlier-band", type=float, default=0.0)
    ap.add_argument("--truth")
    ap.add_argument("--samples", type=int, default=200000)
    a = ap.parse_args()
    if a.scene and a.truth:
        ap.error("give --scene or --truth, not both")
    if a.inlier_band > 0 and not a.scene:
        ap.error("--inlier-band needs --scene")
    verts, faces = accuracy.read_ply(a.mesh)
    if verts is None or faces is None or len(faces) == 0:
        print("empty mesh")
        return 1
    points, _ = accuracy.read_ply(a.points)
    diagonal = float(np.linalg.norm(points.max(axis=0) - points.min(axis=0)))
    d = accuracy.distances_to_mesh(verts, faces, points)
    out = [("points", len(points)), ("diagonal", f"{diagonal:.4g}"), ("input_mean", f"{d.mean():.3e}"),
           ("input_rel", f"{d.mean() / diagonal:.3e}"), ("input_median", f"{np.median(d):.3e}")]
    if a.inlier_band > 0:
        inlier = np.abs(accuracy.signed_distance(a.scene, points, a.radius)) <= a.inlier_band
        out += [("inliers", int(inlier.sum())), ("input_inlier_mean", f"{d[inlier].mean():.3e}")]
    del d, points

    rng = np.random.default_rng(1)
    if a.scene:
        m2t = mesh_to_truth(verts, faces, lambda p: np.abs(accuracy.signed_distance(a.scene, p, a.radius)))
        truth = accuracy.surface_samples(a.scene, a.samples, a.radius, 0.0, np.array([-1.0, 0, 0]), rng)
        t2m = float(accuracy.distances_to_mesh(verts, faces, truth).mean())
        out += [("chamfer", f"{(m2t + t2m) / 2:.3e}"), ("mesh_truth", f"{m2t:.3e}"), ("truth_mesh", f"{t2m:.3e}")]
    elif a.truth:
        rec, _ = accuracy.read_ply_records(a.truth)
        tp = np.stack([rec["x"], rec["y"], rec["z"]], axis=1).astype(np.float64)
        tn = np.stack([rec["nx"], rec["ny"], rec["nz"]], axis=1).astype(np.float64)
        tree = cKDTree(tp)

        def plane_distance(p):
            _, i = tree.query(p)
            return np.abs(np.einsum("ij,ij->i", p - tp[i], tn[i]))

        m2t = mesh_to_truth(verts, faces, plane_distance)
        del tree
        pick = rng.choice(len(tp), size=min(a.samples, len(tp)), replace=False)
        dist = accuracy.distances_to_mesh(verts, faces, tp[pick])
        t2m = float(dist.mean())
        out += [("chamfer", f"{(m2t + t2m) / 2:.3e}"), ("mesh_truth", f"{m2t:.3e}"), ("truth_mesh", f"{t2m:.3e}")]
        if "seen" in rec.dtype.names:
            seen = rec["seen"][pick] > 0
            out.append(("seen_mesh", f"{dist[seen].mean():.3e}"))
    out += [("vertices", len(verts)), ("faces", len(faces)), ("components", accuracy.components(len(verts), faces))]
    print(" ".join(f"{k} {v}" for k, v in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
