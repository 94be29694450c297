"""Prints where a package goes under an install prefix so that this
interpreter finds it, relative to the prefix:

    python3 python_install_dir.py PREFIX

A prefix of the interpreter's own (Debian's /usr or /usr/local) takes the
first of its site directories that lies under it and not under a deeper
prefix: lib/python3/dist-packages under /usr, lib/python3.11/dist-packages
under /usr/local. Any other prefix takes the user scheme's directory for that
base, lib/python3.11/site-packages: the user site, which the interpreter
searches for ~/.local by itself and for another prefix with
PYTHONUSERBASE=PREFIX.
"""

import os
import site
import sys
import sysconfig


def prefix_of(directory):
    """The prefix a site directory belongs to: the path before its lib/."""
    marker = os.sep + sys.platlibdir + os.sep
    head, found, _ = directory.partition(marker)
    return head if found else None


def install_dir(prefix):
    prefix = os.path.normpath(os.path.abspath(prefix))
    for directory in site.getsitepackages():
        if prefix_of(os.path.normpath(directory)) == prefix:
            return os.path.relpath(directory, prefix)
    user = sysconfig.get_path("purelib", sysconfig.get_preferred_scheme("user"),
                              vars={"userbase": prefix})
    return os.path.relpath(user, prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_install_dir.py PREFIX")
    print(install_dir(sys.argv[1]))
