# dbstress in a container: built on Debian 12, run on Debian 12 slim with the
# runtime libraries only, as an unprivileged user.
#
#   docker build -t dbstress:0.1.0 .
#   docker run --rm -v "$PWD/db.json:/run/dbstress/db.json:ro" dbstress:0.1.0
#
# dbstress logs on standard error, a line each write: 42.8 bytes a write,
# about 493 MB a day at full strength. The container runtime keeps it;
# bound it there (docker run --log-opt max-size=10m --log-opt max-file=5).
#
# The mounted db.json must be readable by uid 10001. The Kubernetes Job
# (deploy/kubernetes/) runs /usr/bin/dbstress-instance instead, which renders
# db.json for its instance first.
#
# dbstress installs no handler for stop signals, and the kernel does not
# deliver one without a handler to a namespace's PID 1: as the container's
# first process it would ignore SIGTERM, and every stop would wait for the
# grace period and then kill it. So catatonit, a minimal init, is PID 1 and
# runs it (dbstress-instance does the same), and SIGTERM ends dbstress as
# it does when started from a shell.

FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config libmongoc-dev libbson-dev libidn11-dev libboost-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
# Only what the image's entries need: dbstress (the dbstress component) and
# dbstress-instance, the Job's command (the instance component, standard
# library Python); not the companion tools and the modules they import. The
# installed binary is stripped, so it is compiled without debug information:
# the same code as the release build's, in less time.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDBSTRESS_TESTS=OFF \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
 && cmake --build /build --target dbstress \
 && DESTDIR=/stage cmake --install /build --prefix /usr --strip --component dbstress \
 && DESTDIR=/stage cmake --install /build --prefix /usr --component instance

FROM debian:12-slim AS runtime
# The same list as runtime_packages in scripts/setup.sh (a test keeps them
# equal): the libraries dbstress links, the CA certificates for TLS, and
# Python for the entry script, and the init that runs dbstress.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libmongoc-1.0-0 libbson-1.0-0 libidn12 ca-certificates python3 catatonit \
 && rm -rf /var/lib/apt/lists/*
RUN useradd --system --uid 10001 --user-group --no-create-home --home-dir /run/dbstress \
      --shell /usr/sbin/nologin dbstress \
 && install -d -o 10001 -g 10001 -m 0700 /run/dbstress
COPY --from=build /stage/usr/ /usr/
USER 10001:10001
WORKDIR /run/dbstress
EXPOSE 9464
ENTRYPOINT ["/usr/bin/catatonit", "--", "/usr/bin/dbstress"]
