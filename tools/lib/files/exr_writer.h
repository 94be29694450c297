// The OpenEXR side of the image writer (tools/lib/files/image_io.h).
#pragma once

#include "tools/lib/files/image_io.h"

namespace grazel {

/// Writes the OpenEXR header into
/// `file`, then answers the writer of its rows.
base::Expected<std::unique_ptr<ImageWriter>> OpenExrWriter(std::FILE* file, const std::string& name,
                                                           const ImageLayout& layout, int threads);

}  // namespace grazel
