// The stand-in's shading context: the colour cache of the current shading point
// and the per-channel coordinates that the renderer (or a test) fills.
#include "standin/core/sample_context.h"

#include <cstdint>
#include <cstring>

namespace hostrt {
// The cache is a short array searched from the start: a shading point sees a
// handful of maps, so a linear scan over at most kCacheSize entries beats any
// hashing, and it never allocates. NewPoint empties it by its count alone.
BOOL SampleContext::GetCache(Texmap* map, AColor& c) {
  for (int i = 0; i < cacheCount_; ++i) {
    if (cache_[i].map == map) {
      std::memcpy(&c.r, &cache_[i].rg, sizeof cache_[i].rg);
      std::memcpy(&c.b, &cache_[i].ba, sizeof cache_[i].ba);
      return TRUE;
    }
  }
  return FALSE;
}

void SampleContext::PutCache(Texmap* map, const AColor& c) {
  int i = 0;
  while (i < cacheCount_ && cache_[i].map != map) ++i;
  // A full cache keeps what it holds: the extra map is evaluated again if it
  // is asked again at this point, which costs time but never changes a result.
  if (i == kCacheSize) return;
  if (i == cacheCount_) ++cacheCount_, cache_[i].map = map;
  std::memcpy(&cache_[i].rg, &c.r, sizeof cache_[i].rg);
  std::memcpy(&cache_[i].ba, &c.b, sizeof cache_[i].ba);
}

Point3 SampleContext::UVW(int channel) { return Kept(channel) ? uvw_[channel] : Point3(0, 0, 0); }

Point3 SampleContext::DUVW(int channel) { return Kept(channel) ? duvw_[channel] : Point3(0, 0, 0); }

void SampleContext::DPdUVW(Point3 dP[3], int channel) {
  if (!Kept(channel)) {
    for (int i = 0; i < 3; ++i) dP[i] = Point3(0, 0, 0);
    return;
  }
  for (int i = 0; i < 3; ++i) dP[i] = dp_[channel][i];
}

}  // namespace hostrt
