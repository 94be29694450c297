// The OpenEXR side of the image writer (tools/image_io.h).
#pragma once

#include "tools/image_io.h"

/// Writes the OpenEXR header into `file`, then answers the writer of its
/// rows. Answers why not, or empty.
std::string OpenExrWriter(std::FILE* file, const std::string& name, const ImageLayout& layout,
                          int threads, std::unique_ptr<ImageWriter>& writer);
