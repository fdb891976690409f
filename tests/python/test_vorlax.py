"""The Python module: a sphere from numpy arrays checked against the true
surface, the errors, the file-based calls and Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorlax

BIN_DIR = os.environ.get("VORLAX_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def sphere_samples(n, radius=1.0, seed=1):
    """n samples spread evenly on a sphere around (0.3, -0.2, 0.1), normals outward."""
    rng = np.random.default_rng(seed)
    directions = rng.normal(size=(n, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    centre = np.array([0.3, -0.2, 0.1])
    return centre, centre + radius * directions, directions


def edge_uses(faces):
    """How many faces use each undirected edge."""
    edges = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    edges.sort(axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return counts


def check_sphere(mesh, centre, radius):
    assert mesh.vertices.dtype == np.float32 and mesh.vertices.shape[1] == 3
    assert mesh.faces.dtype == np.int32 and mesh.faces.shape[1] == 3
    assert len(mesh.faces) > 500
    assert mesh.faces.min() >= 0 and mesh.faces.max() < len(mesh.vertices)
    distance = np.abs(np.linalg.norm(mesh.vertices - centre, axis=1) - radius)
    assert distance.mean() < 0.01 * radius, distance.mean()
    assert distance.max() < 0.05 * radius, distance.max()
    # Closed: every edge joins exactly two triangles.
    assert np.all(edge_uses(mesh.faces) == 2)
    for name in ("manhattan_distance", "density", "level", "scale"):
        assert getattr(mesh, name).shape == (len(mesh.vertices),)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sphere_from_arrays(dtype, tmp_path):
    centre, points, normals = sphere_samples(8000)
    colors = np.tile(np.array([[0.8, 0.1, 0.1]]), (len(points), 1))  # floats in [0, 1]
    mesh = vorlax.reconstruct(points.astype(dtype), normals.astype(dtype), colors=colors,
                              confidence=np.ones(len(points)), workdir=tmp_path)
    check_sphere(mesh, centre, 1.0)
    assert mesh.colors.dtype == np.uint8
    assert abs(mesh.colors[:, 0].astype(float).mean() - 204) < 10
    assert mesh.colors[:, 1].max() < 60
    assert list(tmp_path.iterdir()) == []  # temporary files removed


def test_given_scales_and_options_without_the_gil(tmp_path):
    centre, points, normals = sphere_samples(6000, radius=2.0, seed=2)
    spacing = np.sqrt(4 * np.pi * 4.0 / len(points))
    # Another thread keeps running while the work runs.
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            time.sleep(0.005)
            ticks.append(1)

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.time()
    try:
        mesh = vorlax.reconstruct(points, normals, scales=np.full(len(points), 2 * spacing), workdir=tmp_path,
                                  max_depth=7, preview=str(tmp_path / "sphere.png"))
    finally:
        done.set()
        ticker.join()
    assert len(ticks) > 0.2 * (time.time() - started) / 0.005
    check_sphere(mesh, centre, 2.0)
    assert mesh.level.max() <= 7
    assert (tmp_path / "sphere.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_bad_arguments_raise_clear_errors(tmp_path):
    _, points, normals = sphere_samples(100)
    cases = [
        (dict(points=points[:, :2], normals=normals), "points must have shape (n, 3), not (100, 2)"),
        (dict(points=points.ravel(), normals=normals), "points must have shape (n, 3), not (300,)"),
        (dict(points=points, normals=normals[:50]), "100 points but 50 normals"),
        (dict(points=points, normals=normals, scales=np.ones((100, 2))), "scales must have shape (n,)"),
        (dict(points=points.astype(str), normals=normals), "points must hold numbers"),
        (dict(points=points, normals=normals, colors=np.zeros((100, 4))), "colors must have shape (n, 3)"),
        (dict(points=points, normals=normals, filter_radius=5), "vorlax_reconstruct: Invalid value for 'filter-radius'"),
        (dict(points=points, normals=normals, no_such_option=1), "unrecognised option '--no-such-option'"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as error:
            vorlax.reconstruct(workdir=tmp_path, **kwargs)
        assert message in str(error.value)
    # Samples that cannot give a surface: the program's message.
    with pytest.raises(vorlax.ReconstructionError, match="^vorlax_reconstruct: "):
        vorlax.reconstruct(points[:3], normals[:3], workdir=tmp_path)
    with pytest.raises(OSError, match="cannot create a temporary file in"):
        vorlax.reconstruct(points, normals, workdir=tmp_path / "missing")
    assert list(tmp_path.iterdir()) == []


def test_files(tmp_path):
    centre, points, normals = sphere_samples(6000, seed=3)
    sample = subprocess.run([os.path.join(BIN_DIR, "vorlax_sample"), "--scene", "sphere", "--points", "6000",
                             "--seed", "3", "-o", str(tmp_path / "points.ply")], capture_output=True, text=True)
    assert sample.returncode == 0, sample.stderr
    vorlax.reconstruct_files(tmp_path / "points.ply", tmp_path / "mesh.ply", trim=True,
                             octree=str(tmp_path / "kept.oct"))
    assert (tmp_path / "kept.oct").exists()
    mesh = vorlax.read_mesh(tmp_path / "mesh.ply")
    assert len(mesh.faces) > 500
    vorlax.write_preview(tmp_path / "mesh.ply", tmp_path / "mesh.png", size=64)
    assert (tmp_path / "mesh.png").read_bytes()[:4] == b"\x89PNG"

    with pytest.raises(ValueError, match="File '.*missing.ply' does not exist!"):
        vorlax.reconstruct_files([tmp_path / "missing.ply"], tmp_path / "x.ply")
    with pytest.raises(ValueError, match="would overwrite the input file"):
        vorlax.reconstruct_files([tmp_path / "points.ply"], tmp_path / "points.ply")
    with pytest.raises(OSError, match="^vorlax.read_mesh: "):
        vorlax.read_mesh(tmp_path / "missing.ply")


SCRIPT = """
import sys, threading, numpy as np, vorlax
rng = np.random.default_rng(4)
d = rng.normal(size=(100000, 3)); d /= np.linalg.norm(d, axis=1, keepdims=True)

def call():
    try:
        vorlax.reconstruct(d, d, workdir=sys.argv[1], max_iterations=100000, min_iterations=100000,
                           change_threshold=1e-30)
    except KeyboardInterrupt:
        print("interrupted", flush=True)

threads = [threading.Thread(target=call) for _ in range(int(sys.argv[2]))]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def start_long_call(tmp_path, calls=1):
    """A process running SCRIPT with `calls` calls in threads of their own,
    once a solver runs; and what it printed so far."""
    process = subprocess.Popen([sys.executable, "-c", SCRIPT, str(tmp_path), str(calls)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    seen = ""
    deadline = time.time() + 300
    while "=== level" not in seen and time.time() < deadline:
        line = process.stderr.readline()
        if not line:
            break
        seen += line
    assert "=== level" in seen, seen
    return process, seen


@pytest.mark.parametrize("calls", [1, 2])
def test_ctrl_c_interrupts_the_work(tmp_path, calls):
    """Ctrl-C ends every running call with KeyboardInterrupt."""
    process, seen = start_long_call(tmp_path, calls)
    started = time.time()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert time.time() - started < 60
    assert out.split() == ["interrupted"] * calls, seen + err
    assert list(tmp_path.iterdir()) == []


CONCURRENT_SCRIPT = r"""
import json, sys, threading, time
import numpy as np
import vorlax

folder = sys.argv[1]
rng = np.random.default_rng(4)
normals = rng.normal(size=(20000, 3))
normals /= np.linalg.norm(normals, axis=1, keepdims=True)
points = np.array([0.3, -0.2, 0.1]) + normals
options = [{}, {"no_fit": True, "max_depth": 5, "density_threshold": 2, "lambda2": 0.5}, {"filter_radius": 2}]
keys = ("vertices", "faces", "colors", "density", "level", "scale", "manhattan_distance")

def run(o):
    return vorlax.reconstruct(points, normals, workdir=folder, **o)

started = time.time()
alone = [run(options[0])]
one_call = time.time() - started
alone += [run(o) for o in options[1:]]
together, rejected = [None] * 3, []

def call(i):
    if i == 1:  # a rejected call first: it changes nothing for the others
        try:
            run({"filter_radius": 5})
        except ValueError:
            rejected.append(1)
    together[i] = run(options[i])

def side_by_side(calls):
    threads = [threading.Thread(target=call, args=(i,)) for i in calls]
    started = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.time() - started

pair = side_by_side((0, 1))
side_by_side((0, 2))  # another filter radius: the second waits for the first
same = lambda a, b: all(np.array_equal(getattr(a, k), getattr(b, k)) for k in keys)
print(json.dumps({"same": [same(together[i], alone[i]) for i in range(3)],
                  "distinct": not same(alone[0], alone[1]) and not same(alone[0], alone[2]),
                  "rejected": len(rejected), "one_call": one_call, "pair": pair}))
"""


def test_concurrent_calls_keep_their_own_options(tmp_path):
    """Calls from two threads run side by side with their own options (and a
    rejected call beside them changes nothing): each returns what it returns
    alone, to the byte at one thread per call. Calls with different filter
    radii wait for each other and are just as exact."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CONCURRENT_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                          env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["same"] == [True, True, True], result
    assert result["distinct"] and result["rejected"] == 1, result
    print("one call %.2f s, two side by side %.2f s (%.2fx)" %
          (result["one_call"], result["pair"], result["pair"] / result["one_call"]))
    assert list(tmp_path.iterdir()) == []


def test_small_slips(tmp_path):
    """Integer colours clamp as point files do; the preview's size is checked;
    the file functions name themselves in errors; an abbreviated option is
    no option."""
    centre, points, normals = sphere_samples(8000, seed=5)
    for value, expected in ((300, 255), (-1, 0)):
        colors = np.full((len(points), 3), value, dtype=np.int64)
        mesh = vorlax.reconstruct(points, normals, colors=colors, workdir=tmp_path, max_depth=6)
        assert np.all(mesh.colors == expected), (value, np.unique(mesh.colors))
    with pytest.raises(ValueError, match="unrecognised option '--inp'"):
        vorlax.reconstruct(points, normals, workdir=tmp_path, inp=str(tmp_path / "x.ply"))
    with pytest.raises(OSError, match="^vorlax.read_mesh: "):
        vorlax.read_mesh(tmp_path / "missing.ply")
    with pytest.raises(OSError, match="^vorlax.write_preview: "):
        vorlax.write_preview(tmp_path / "missing.ply", tmp_path / "p.png")
    for size in (0, -5, 15, 50000):
        with pytest.raises(ValueError, match="vorlax.write_preview: size %d is outside 16 to 4096" % size):
            vorlax.write_preview(tmp_path / "missing.ply", tmp_path / "p.png", size=size)
    assert list(tmp_path.iterdir()) == []


def test_sigterm_removes_the_temporary_files(tmp_path):
    process, _ = start_long_call(tmp_path)
    assert len(list(tmp_path.iterdir())) > 0  # the octree, the mesh
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=120)
    assert process.returncode == -signal.SIGTERM
    assert list(tmp_path.iterdir()) == []
