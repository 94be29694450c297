// Writing float images: PNG through libpng, OpenEXR through its library,
// chosen by the file's extension.
#pragma once

#include <string>

#include "standin/status.h"
#include "tools/lib/bake.h"

namespace grazel {

enum class ImageFormat { kPng, kExr };

/// How PNG stores a float channel.
enum class PngEncoding {
  kSrgb8,     ///< 8 bits, sRGB-encoded (colour pictures; alpha stays linear)
  kLinear16,  ///< 16 bits, linear (data maps in [0, 1])
  kSigned16,  ///< 16 bits, linear, x 0.5 + 0.5 (vectors in [-1, 1])
};

/// The format of `path` by its extension (.png or .exr, any case); refused
/// for another extension, or a format this build goes without.
hostrt::Expected<ImageFormat> ImageFormatOf(const std::string& path);

/// Writes `image` (1 channel grey, 3 RGB, 4 RGBA) to `file`: PNG with
/// values clamped to [0, 1] and rounded to the nearest level, an sRGB chunk
/// for kSrgb8 and a gamma of 1 for the linear encodings; OpenEXR as 32-bit
/// floats (channel Y, or R G B [A]), zip-compressed. `name` is the path to
/// name in messages.
hostrt::Status WriteImage(const std::string& file, const std::string& name, ImageFormat format,
                       const Image& image, PngEncoding encoding);

/// `image` encoded as WriteImage writes it, into `bytes`: in memory, no file
/// is touched.
hostrt::Status EncodeImage(ImageFormat format, const Image& image, PngEncoding encoding,
                           std::string& bytes);

/// How a bake's output is stored in PNG: colour and mono as sRGB pictures,
/// the bump's signed vector x 0.5 + 0.5, the others as linear data.
PngEncoding EncodingOf(BakeOutput output);

/// The PNG level of a value: round(clamp(v, 0, 1) x (2^bits - 1)), the
/// sRGB transfer function applied first for kSrgb8 colour channels.
unsigned PngLevel(float v, PngEncoding encoding, bool alpha);

}  // namespace grazel
