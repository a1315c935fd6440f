"""What the end-to-end tests (tests/e2e) and the benchmarks (bench/) share,
one module a concern:

  paths             the tree and the built programs (dbstress, write_probe)
  ports             free ports on 127.0.0.1
  configs           db.json texts
  waiting           the one deadline loop (wait_until)
  processes         dbstress run to the end or in the background, its log
                    lines, the start-up failure it ends with
  plans             smaller plans through write_probe --stress
  procfs            what /proc says of a process and of the TCP sockets
  scripted_server   the scripted MongoDB server (mockupdb) and the one loop
                    that answers its requests
  ferretdb, mongo_java_server, toxiproxy, prometheus
                    the servers the tests start, each with its launcher;
                    toxiproxy's FAULTS, the network faults by name
  metrics           a scrape of a /metrics endpoint, the failure kinds
  trickle           slow clients of an endpoint, a byte at a time
  live_endpoint     dbstress started with its endpoint on
  fake_metrics      a scripted stand-in for the endpoint
  watch             dbstress-watch as the tests run it
  tmux              a tmux server of a test's own, its 80-column terminal
  kubernetes        the shipped manifests and the instance entry script
  dbstress_debs, debian_root, image_build
                    the Debian packages, a clean Debian root to install
                    them on, the container image
  podman, pod_manifests, cgroups, pods
                    podman on the image's store, the Job's manifests as
                    podman plays them, what the kernel holds a container
                    to, and the pods a test plays
  pod_init          dbstress under its init in a podman container
  cluster, cluster_host, cluster_image, cluster_job, oci_archive
                    the one-node Kubernetes cluster, what it changes on
                    the machine and the restoring of it, the image on its
                    node, the Job applied to it, an image archive written
                    from files (its pause image)

The tests' fixtures are in tests/e2e/conftest.py. This folder and tools/ are
on the import path by pyproject.toml for pytest, and by PYTHONPATH for a
benchmark (docs/performance.md)."""
