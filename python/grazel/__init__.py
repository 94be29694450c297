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

from ._grazel import OUTPUTS, Map, Session

__all__ = ["OUTPUTS", "Map", "Session"]
