"""Sphinx configuration of quilt's docs site: the guide, the API reference generated from the
docstrings (numpydoc), the example gallery executed at every build (Sphinx-Gallery) and the
performance pages drawn from the recorded benchmark results."""

import os
import sys
from pathlib import Path

import quilt

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "quilt"
author = "the quilt developers"
copyright = "the quilt developers, BSD-3-Clause"
version = release = quilt.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "bench_results",
]

# Every check numpydoc has, on every documented function: a docstring it cannot read is a
# warning, and warnings fail the build.
numpydoc_validation_checks = {"all"}
# The module docstrings are overviews, not numpydoc sections; NativeError is published under
# quilt (its __module__, so that it pickles by its public name), where inspect cannot find its
# source lines for the validation to read.
numpydoc_validation_exclude = {r"^quilt$", r"^quilt\.dask$", r"^quilt\.NativeError$"}
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
autosummary_generate = True
autodoc_typehints = "none"
# `name` in a docstring links where it names something documented, and is set as code where
# it names a parameter.
default_role = "autolink"
nitpicky = True

templates_path = ["_templates"]
exclude_patterns = ["_build", "examples/GALLERY_HEADER.rst", "**/sg_execution_times.rst", "sg_execution_times.rst"]

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    # A failing example fails the build.
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "matplotlib_animations": False,
    "reference_url": {"quilt": None},
    "image_scrapers": ("matplotlib",),
}

html_theme = "pydata_sphinx_theme"
html_title = "quilt"
html_static_path = ["_static"]
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Pages without sub-pages need no navigation column.
html_sidebars = {page: [] for page in ("index", "install", "performance", "design", "development", "changelog")}
html_show_sourcelink = False

# The benchmark records the performance pages read: one current baseline per machine.
bench_results_dir = str(DOCS.parent / "bench" / "results")
os.environ.setdefault("QUILT_BENCH_RESULTS", bench_results_dir)
