// Writing float images: PNG through libpng, OpenEXR through its library,
// chosen by the file's extension.
#pragma once

#include <string>

#include "tools/bake.h"
#include "tools/output_file.h"

enum class ImageFormat { kPng, kExr };

/// How PNG stores a float channel.
enum class PngEncoding {
  kSrgb8,     ///< 8 bits, sRGB-encoded (colour pictures; alpha stays linear)
  kLinear16,  ///< 16 bits, linear (data maps in [0, 1])
  kSigned16,  ///< 16 bits, linear, x 0.5 + 0.5 (vectors in [-1, 1])
};

/// The format of `path` by its extension (.png or .exr, any case). Answers
/// why not (another extension, or a format this build goes without), or
/// empty.
std::string ImageFormatOf(const std::string& path, ImageFormat& format);

/// Writes `image` (1 channel grey, 3 RGB, 4 RGBA) to `out`, opened: PNG
/// to its stream, with values clamped to [0, 1] and rounded to the nearest
/// level, an sRGB chunk for kSrgb8 and a gamma of 1 for the linear
/// encodings; OpenEXR to its temporary by name, as 32-bit floats (channel
/// Y, or R G B [A]), zip-compressed. Answers an error message naming the
/// file, empty on success; the caller commits or discards `out`.
std::string WriteImage(OutputFile& out, ImageFormat format, const Image& image,
                       PngEncoding encoding);

/// The PNG level of a value: round(clamp(v, 0, 1) x (2^bits - 1)), the
/// sRGB transfer function applied first for kSrgb8 colour channels.
unsigned PngLevel(float v, PngEncoding encoding, bool alpha);
