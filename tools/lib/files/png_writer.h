// The PNG side of the image writer (tools/lib/files/image_io.h).
#pragma once

#include "tools/lib/bake/parallel.h"
#include "tools/lib/files/image_io.h"

namespace grazel {

/// Writes the PNG signature and the chunks before the image data into
/// `file`, then answers the writer of its rows, which encodes on `pool`
/// (or, without one, on a pool of `threads` threads of its own).
base::Expected<std::unique_ptr<ImageWriter>> OpenPngWriter(std::FILE* file, const std::string& name,
                                                           const ImageLayout& layout, int threads,
                                                           ThreadPool* pool = nullptr);

}  // namespace grazel
