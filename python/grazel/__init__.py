"""The Grazel texture map from Python, through the host's plug-in interface.

A Session loads the plug-in module (grazel.dlt) as the host does; its maps are
made through the module's class descriptor, set through their parameter
blocks and baked into NumPy arrays, the same values as the grazel tool's
images::

    import grazel
    session = grazel.Session()
    look = session.new_map()
    look.set("numScratches", 400)
    look["minAngle"] = -5.0              # degrees, as the rollup shows it
    color = look.render("color", size=512)   # 512 x 512 x 4 float32
"""

try:
    from ._grazel import OUTPUTS, Map, Session, __version__
    from ._grazel import _restore_map as _restore
except ModuleNotFoundError as missing:
    if missing.name != __name__ + "._grazel":
        raise
    # A build of the tool alone lays out the package without its binding.
    raise ModuleNotFoundError(
        "grazel's binding is not built: build the CMake target grazel_python "
        "(cmake --build --preset default --target grazel_python)",
        name=missing.name) from None

__all__ = ["OUTPUTS", "Map", "Session"]


def _restore_map(plugin, scene, time):
    """Unpickles a map: Map.__reduce__ names this function, which pickle
    can name (the binding's own functions it cannot)."""
    return _restore(plugin, scene, time)
