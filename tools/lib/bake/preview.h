// The preview: a shaded sphere like a material editor's sample slot, with
// the map's colour as diffuse colour and its bump perturbing the normal, on
// a checker background, and beside it a flat tile of the same map.
#pragma once

#include "tools/lib/bake/bake.h"

namespace grazel {

struct PreviewSettings {
  int samples = 4;          ///< per pixel, stratified as in a bake
  float bumpAmount = 1.0f;  ///< a: the shading normal is normalize(N - a P)
};

/// Renders the preview, RGB in linear light, into `image` (resized to
/// width x height): the left half holds the sphere, the right half the
/// tile, each in a square as large as fits, centred.
///
/// Camera and light: an orthographic view down -z of the unit sphere, y up;
/// one key light from normalize(-0.45, 0.55, 0.7); colour = diffuse x
/// (0.08 + 0.92 max(0, N.L)) + 0.25 max(0, N.H)^48 (H the half vector to the
/// viewer). On the sphere u follows the longitude (0.5 facing the viewer,
/// growing to the right) and v the latitude (0 at the south pole, 1 at the
/// north); the bump basis is the unit vectors along dP/du and dP/dv, so
/// slopes are per unit of UV as on the flat tile, and the filter widths are
/// the sample's footprint worked out from the sphere's derivatives. The
/// tile is lit the same way, facing the viewer, with the context of a bake
/// (SetTileContext).
void RenderPreview(const GrazelMap& map, const PreviewSettings& settings, int width, int height,
                   int threads, Image& image, const BakeProgress* progress = nullptr,
                   const BakeStop* stop = nullptr);

}  // namespace grazel
