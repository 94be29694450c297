// A bake's image files, as `render` writes them for one frame: each output
// encoded as its file format stores it, the record of the bake in every
// file, the rows written band by band as the bake finishes them. The tool
// and the Python module both write through here, so that the same bake
// makes the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/status.h"
#include "host/time.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/files/output_file.h"
#include "tools/lib/session/session.h"

namespace grazel {

/// The files' format, size and depth: a PNG's bits a channel (0: each
/// output's own, EncodingOf) or an OpenEXR's half or float.
struct BakeFileFormat {
  ImageFormat format = ImageFormat::kPng;
  int width = 0, height = 0;
  int pngBits = 0;
  ExrDepth exr = ExrDepth::kFloat;
};

/// How `format` stores `output`: the PNG encoding and the EXR depth, with
/// no text.
ImageLayout BakeLayout(const BakeFileFormat& format, BakeOutput output);

/// Bakes `outputs` of `map`, updated to `t` by the caller, with the samples,
/// bump amount and normal convention of `settings`, and writes outputs[i]
/// into files[i] on `threads` threads (0: one per core): each opened here,
/// recording the bake (the "render" command, its settings at the frame of
/// `t`, the versions of `session`, the scene saved for the file's path) and
/// closed, for the caller to Commit or Discard. Gives, for each file, the
/// pixels it clipped.
base::Expected<std::vector<uint64_t>> BakeToFiles(const HostSession& session, const GrazelMap& map,
                                                  TimeValue t, const BakeSettings& settings,
                                                  std::span<const BakeOutput> outputs,
                                                  const BakeFileFormat& format, int threads,
                                                  std::span<OutputFile> files,
                                                  const BakeProgress* progress = nullptr);

}  // namespace grazel
