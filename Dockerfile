# Veridy in a container: built on Debian bookworm, run from bookworm-slim as an unprivileged
# numeric user (10001) with the configuration and the data directory on one volume.
#
#   docker build --build-arg VERSION="$(git describe --tags --always --dirty)" -t veridy .
#   docker run -d --name veridy --stop-timeout 20 -p 8080:8080 -v veridy:/var/lib/veridy \
#     -e VERIDY_BASE_URL=https://veridy.example.org veridy
#   docker exec veridy veridy -config /var/lib/veridy/config.yaml \
#     -backup /var/lib/veridy/backups/veridy-$(date +%F).tar.gz
#   docker stop -t 20 veridy && docker run --rm -v veridy:/var/lib/veridy -v "$PWD":/in:ro veridy \
#     -restore /in/veridy-2025-03-05.tar.gz -force
#
# The first start writes the generated cookie secret into /var/lib/veridy/config.yaml, on the
# volume, so personal links survive a new container; keep the volume (or a backup) to keep them.
# A stop gives open requests 10 seconds and then stops the background services: give it 20
# (--stop-timeout 20, or stop_grace_period: 20s in Compose), not Docker's default of 10.
# The listen address is VERIDY_LISTEN_ADDR (":8080"); the health check follows it.

FROM debian:bookworm AS build
# Empty: the build looks for git history or a VERSION file and, finding neither in the copied
# sources, says "dev". Pass the version of what is being built.
ARG VERSION=
ARG JOBS=2
RUN apt-get update && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libctemplate-dev libsqlite3-dev \
      libyaml-cpp-dev libssl-dev libcrypt-dev libcurl4-openssl-dev zlib1g-dev libbrotli-dev \
      libicu-dev libfmt-dev libarchive-dev prometheus-cpp-dev \
    && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERIDY_BUILD_TESTS=OFF \
      -DVERIDY_BUILD_BENCH=OFF -DVERIDY_VERSION="$VERSION" \
    && cmake --build build -j "$JOBS" --target veridy \
    && strip build/veridy

FROM debian:bookworm-slim
ARG VERSION=
LABEL org.opencontainers.image.title="Veridy" \
      org.opencontainers.image.version="${VERSION}"
RUN apt-get update && apt-get install -y --no-install-recommends \
      libboost-url1.81.0 libctemplate3 libsqlite3-0 libyaml-cpp0.7 libssl3 libcrypt1 libcurl4 \
      zlib1g libbrotli1 libicu72 libfmt9 libarchive13 libprometheus-cpp-core1.0 \
      ca-certificates curl tzdata \
    && rm -rf /var/lib/apt/lists/* \
    && useradd --system --uid 10001 --home-dir /var/lib/veridy --shell /usr/sbin/nologin veridy \
    && install -d -o 10001 -g 10001 -m 0700 /var/lib/veridy /var/lib/veridy/backups
COPY --from=build /src/build/veridy /usr/local/bin/veridy
# data_dir is one level below the volume's root so that a restore can unpack beside it.
ENV VERIDY_DATA_DIR=/var/lib/veridy/data \
    VERIDY_LISTEN_ADDR=:8080
# Numeric, so that an orchestrator that insists on a non-root user can tell without a lookup.
USER 10001:10001
WORKDIR /var/lib/veridy
VOLUME ["/var/lib/veridy"]
EXPOSE 8080
# The port of VERIDY_LISTEN_ADDR (which overrides the file's listen_addr), on this host.
HEALTHCHECK --interval=30s --timeout=5s --start-period=15s --retries=3 \
  CMD port=$(echo "$VERIDY_LISTEN_ADDR" | sed 's/.*://') && \
      curl -fsS -o /dev/null "http://127.0.0.1:${port:-8080}/health" || exit 1
STOPSIGNAL SIGTERM
# -init: the first start on a fresh volume makes the configuration file (with the cookie secret).
ENTRYPOINT ["/usr/local/bin/veridy", "-config", "/var/lib/veridy/config.yaml", "-init"]
