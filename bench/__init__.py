"""quilt's benchmarks, run from the repository's root as ``python -m bench.<name>``.

The drivers (run, dask_scaling, sliding, readme_torch) build their environments, start the workers
(worker_quilt, worker_package, worker_torch, worker_sliding, sliding_out_of_core) and write the
records of bench/results. Nothing is imported here: the workers import this package in
environments of their own (the torch environment's Python 3.11 among them), with NumPy at most.
"""
