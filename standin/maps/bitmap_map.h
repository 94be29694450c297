// A plain host texture map: an image read from a PNG file, sampled through
// its own UV generator with bilinear filtering, repeated across the UV plane.
// Useful as a sub-map.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/classdesc.h"
#include "standin/maps/uv_mapped_map.h"

/// The image map.
///
/// Texels hold the file's values as stored, scaled to [0, 1] (8-bit values
/// / 255, 16-bit / 65535), with no colour-space decoding: what a test writes
/// is what it samples. Grey images become grey RGB, palettes expand to their
/// colours, transparency chunks become alpha, and images without alpha get
/// alpha 1.
///
/// The image covers the UV tile with v growing upwards: the file's first row
/// is the top of the tile. Texel (i, j) (column i, row j from the bottom) is
/// centred on ((i + 0.5) / width, (j + 0.5) / height); between centres the
/// map interpolates bilinearly, and beyond the tile it repeats. The filtered
/// and unfiltered samples are the same bilinear sample: the footprint only
/// sets the step of the slope.
///
/// EvalMono is the intensity of EvalColor. EvalNormalPerturb is the slope of
/// the intensity along the surface: (dPdu d.x + dPdv d.y) x kBumpScale with
/// d from the UV generator's EvalDeriv and dPdu, dPdv from its GetBumpDP, so
/// it points towards brighter texels. kBumpScale is the hundredth that the
/// system's own procedural map applies to its slope, so both bump alike.
///
/// A map without an image (one made by its class descriptor) evaluates to
/// transparent black and bumps by zero. Reference 0 is the UV generator
/// (UVMappedMap); clones share the image (and the PNG bytes it was decoded
/// from), which nothing changes after loading. Evaluation only reads the map and allocates nothing;
/// Load, Update, Reset and Clone must not overlap it.
class HOST_API BitmapMap : public UVMappedMap {
 public:
  static constexpr Class_ID kClassID{0x6E0F2B84, 0x2D7A5C19};
  static constexpr float kBumpScale = 0.01f;
  /// Largest image read: 2^26 texels (1 GiB of texels in memory).
  static constexpr long long kMaxTexels = 1LL << 26;

  /// What the path of an image may name. A path that a document gives (a
  /// scene, a script) must name a regular file: anything else is refused by
  /// name ("cannot read 'x.png': it is a FIFO") before it is opened, since
  /// opening a FIFO waits for something to write to it. A path a person
  /// typed may also name a pipe or FIFO (`--map2 <(cat x.png)`), which is
  /// read front to back. A directory, device or socket is never an image.
  enum class Opening { kRegularFile, kRegularFileOrPipe };

  /// A map without an image, with a default UV generator.
  BitmapMap();

  /// A new map showing the PNG file at `path`, owned by the reference system
  /// (release it with DeleteThis or through references), or which file
  /// cannot be read and why. A runtime built without libpng (the Windows
  /// build) reads no file: "this build has no PNG support".
  static base::Expected<BitmapMap*> Load(const std::string& path,
                                         Opening opening = Opening::kRegularFile);
  /// Replaces this map's image by the PNG file at `path`. On failure the map
  /// keeps its image, and the failure says which file and why.
  base::Status Read(const std::string& path, Opening opening = Opening::kRegularFile);
  /// Replaces this map's image by the PNG file held in `png` (an upload, say),
  /// which `path` then names; nothing is read from disk. On failure the map
  /// keeps its image, and the failure says why, naming `path` (ending
  /// ": out of memory" where memory ran out). Once `stop`, when given, is
  /// set, the read gives up between bands of rows, failing with ": stopped".
  base::Status Decode(std::string_view png, const std::string& path,
                      const std::atomic<bool>* stop = nullptr);

  const std::string& Path() const { return path_; }
  /// The PNG file that Decode read the image from, so that it can be kept
  /// with the map (a scene carries it); null for an image read from a file,
  /// or none.
  const std::string* Png() const { return png_.get(); }
  /// What tells images apart in memory: the same for clones and for maps
  /// that share an image, new at each Read or Decode; null without one.
  const void* ImageKey() const { return texels_.get(); }
  /// Shows the image of `other`, shared rather than copied (and its PNG
  /// bytes, if it has them), named `path`.
  void Share(const BitmapMap& other, const std::string& path);
  int Width() const { return width_; }
  int Height() const { return height_; }
  /// Texel (x, y), x from the left and y from the top as in the file.
  AColor Texel(int x, int y) const { return (*texels_)[static_cast<size_t>(y) * width_ + x]; }

  // Identity. The image never changes over time, and stays at Reset.
  Class_ID ClassID() override { return kClassID; }
  void GetClassName(MSTR& s, bool localized = true) const override;
  /// A map sharing this image, with a clone of the UV generator.
  ReferenceTarget* Clone(RemapDir& remap) override;

  // Evaluation. With the context's doMaps off: (0, 0, 0, 0), 0 and zero.
  AColor EvalColor(ShadeContext& sc) override { return EvalThrough(sc, &sampler_); }
  Point3 EvalNormalPerturb(ShadeContext& sc) override;

  /// The bilinear sample at (u, v), repeated beyond the tile; transparent
  /// black without an image or at a non-finite point.
  AColor Bilinear(float u, float v) const;

 private:
  class Sampler : public MapSampler {
   public:
    explicit Sampler(const BitmapMap* owner) : owner_(owner) {}
    AColor Sample(ShadeContext&, float u, float v) override { return owner_->Bilinear(u, v); }
    AColor SampleFilter(ShadeContext&, float u, float v, float, float) override {
      return owner_->Bilinear(u, v);
    }

   private:
    const BitmapMap* owner_;
  };

  using Texels = std::vector<AColor>;  ///< rows from the top, left to right
  /// Shows `texels` (width x height), read from `path` or decoded from `png`.
  void Show(const std::string& path, int width, int height, Texels texels,
            std::shared_ptr<const std::string> png);

  std::string path_;
  int width_ = 0, height_ = 0;
  std::shared_ptr<const Texels> texels_;
  std::shared_ptr<const std::string> png_;
  Sampler sampler_{this};
};

/// The class descriptor of BitmapMap (public, a two-dimensional map; its
/// instances start without an image).
HOST_API ClassDesc2* GetBitmapMapDesc();
