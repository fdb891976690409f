// Writing one mesh file from the parts the processes of a run hold.
//
// Every process writes its own records into the one file, at their place:
// rank 0 creates the temporary next to the output (AtomicFile,
// temporary_file.h), writes the header and sets the file's size; each
// process then writes its vertex and face records at their offsets and
// syncs them; once all have succeeded, rank 0 puts the file in place. The
// file appears whole or not at all.
#pragma once

#include <cstddef>
#include <string>

#include "distributed/communicator.h"
#include "triangulate/triangulate.h"

namespace vorlax {

namespace triangulate_internal {

// The records of the surface mesh layout (surface_mesh_layout.h) in binary
// little endian: vertices [first, first + count) of `mesh` as
// count * kSurfaceMeshVertexRecordBytes bytes at `out`, faces likewise with
// kSurfaceMeshFaceRecordBytes each. Return the end of what they wrote.
unsigned char* encodeVertexRecords(const Mesh& mesh, std::size_t first, std::size_t count, unsigned char* out);
unsigned char* encodeFaceRecords(const Mesh& mesh, std::size_t first, std::size_t count, unsigned char* out);

// Collective over `processes`. Writes the mesh whose vertices and faces are
// split over the processes as one binary little-endian PLY file in the
// surface mesh layout. Process p's vertices are the file's vertices
// [vertex base of p, + part.vertexCount()), the bases following rank order,
// and its faces come after those of lower ranks; part.face_indices hold file
// vertex numbers. On one process the file is the one writeMesh writes.
//
// When any process fails, every process throws and no output exists (the
// temporary is removed): std::runtime_error when a part is broken (a vertex
// index outside the file's vertices, attribute arrays of unequal length, more
// vertices than an int index numbers), IoError when the file cannot be
// created, opened, written, synced or put in place. The process that saw the
// fault names its cause; the others name the file and the process.
void writeMeshParts(distributed::Communicator& processes, const Mesh& part, const std::string& file_name);

}  // namespace triangulate_internal

}  // namespace vorlax
