// The stand-in renderer's shading context: what a renderer (the tool's bake
// and preview, a test) fills per sample, and the colour cache of the current
// shading point.
#pragma once

#include <cstdint>

#include "host/texmap.h"

namespace hostrt {

/// A shading context filled by hand. Channels 0 to kMaxChannels - 1 keep
/// their coordinates and bump basis; others read as zero and the setters
/// ignore them. The cache keeps eight maps' colours for the current point;
/// once full, other maps are not kept.
class HOST_API SampleContext : public ShadeContext {
 public:
  static constexpr int kMaxChannels = 4;  ///< channels 0 to 3 are kept

  /// Starts a new shading point: empties the colour cache.
  void NewPoint() { cacheCount_ = 0; }

  void SetGBufferID(int gbid) override { gbufferId_ = gbid; }
  int GBufferID() const { return gbufferId_; }

  BOOL GetCache(Texmap* map, AColor& c) override;
  void PutCache(Texmap* map, const AColor& c) override;

  Point3 UVW(int channel = 1) override;
  Point3 DUVW(int channel = 1) override;
  void DPdUVW(Point3 dP[3], int channel = 1) override;
  Point3 P() override { return p_; }
  Point3 Normal() override { return n_; }
  Point3 V() override { return v_; }

  // The setters are inline: a renderer calls them for every sample, and a
  // call into the host's library costs more than the stores.
  void SetUVW(int channel, Point3 uvw, Point3 duvw) {
    if (!Kept(channel)) return;
    uvw_[channel] = uvw;
    duvw_[channel] = duvw;
  }
  void SetBumpBasis(int channel, Point3 dPdu, Point3 dPdv, Point3 dPdw = Point3(0, 0, 0)) {
    if (!Kept(channel)) return;
    dp_[channel][0] = dPdu;
    dp_[channel][1] = dPdv;
    dp_[channel][2] = dPdw;
  }
  void SetPoint(Point3 p, Point3 normal, Point3 view) {
    p_ = p;
    n_ = normal;
    v_ = view;
  }

 private:
  /// Whether `channel` is one of the channels the context keeps.
  static bool Kept(int channel) { return channel >= 0 && channel < kMaxChannels; }

  /// A map's colour, kept as the two 8-byte halves a caller most likely
  /// stored it as (a colour comes back from a call in two registers), and
  /// apart, so that no compiler turns their copy into one 16-byte load: such
  /// a load of two stores still in flight waits for both to reach the cache,
  /// which costs more than the rest of PutCache.
  struct CacheEntry {
    uint64_t rg;  ///< r and g
    Texmap* map;
    uint64_t ba;  ///< b and a
  };
  static constexpr int kCacheSize = 8;
  CacheEntry cache_[kCacheSize] = {};
  int cacheCount_ = 0;
  int gbufferId_ = 0;
  Point3 uvw_[kMaxChannels] = {};
  Point3 duvw_[kMaxChannels] = {};
  Point3 dp_[kMaxChannels][3] = {};
  Point3 p_{0, 0, 0}, n_{0, 0, 1}, v_{0, 0, -1};
};

}  // namespace hostrt
