# The two set-up commands of the README: `make run` and `make test`.
# Both install what is missing, then build with CMake and Ninja (ccache when present).

JOBS        ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/debug
LINT_DIR    ?= build/lint
LISTEN      ?= 127.0.0.1:8080
CMAKE_FLAGS ?=
PREFIX      ?= /usr/local
DESTDIR     ?=
FUZZ_DIR     ?= build/fuzz
FUZZ_SECONDS ?= 20
# One libFuzzer target per source in tests/fuzz/, named after the file.
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard tests/fuzz/*.cpp))))

.PHONY: run test deps release debug bench sanitize fuzz format lint clean install

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVERIDY_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

debug: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)

# Starts the service with the built-in defaults; configuration and data live under run/.
run: release
	@mkdir -p run
	cd run && exec ../$(RELEASE_DIR)/veridy -config config.yaml -init -listen $(LISTEN)

test: debug
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The browser journeys are left out: what they add to tests/server, which drives the same
# server over loopback here, is checks inside Chromium (layout, scripts, accessibility) that
# the sanitizers cannot see into, and under them they take two minutes that run alone.
# The load generator is not built: nothing here runs it.
sanitize: deps
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVERIDY_SANITIZE=ON \
	  -DVERIDY_BUILD_BENCH=OFF
	cmake --build build/sanitize -j $(JOBS)
	# The PostgreSQL runs (pg.*) repeat the same code paths on the other engine; make test has them.
	cd build/sanitize && ctest --output-on-failure -j $(JOBS) -E '^browser_journeys$$|^pg\.'

# The fuzz targets, built with clang in their own tree: only they and the libraries they link
# are compiled. Each runs FUZZ_SECONDS on a scratch copy of its seed corpus from
# tests/fuzz/corpus/, so that new inputs never land in the source tree. A crash, sanitizer
# report, broken property or stuck input fails the make; the input is kept in FUZZ_DIR/crashes/.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVERIDY_FUZZ=ON \
	  -DVERIDY_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@mkdir -p $(FUZZ_DIR)/crashes $(FUZZ_DIR)/logs
	@for t in $(FUZZ_TARGETS); do \
	  corpus=$(FUZZ_DIR)/corpus/$$t; rm -rf $$corpus; mkdir -p $$corpus; \
	  if [ -d tests/fuzz/corpus/$$t ]; then cp tests/fuzz/corpus/$$t/* $$corpus/; fi; \
	  log=$(FUZZ_DIR)/logs/$$t.log; \
	  if $(FUZZ_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	       -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- $$corpus >$$log 2>&1; then \
	    echo "fuzz: $$t: $$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' $$log)"; \
	  else \
	    tail -n 60 $$log; echo "fuzz: $$t FAILED (log: $$log)"; exit 1; \
	  fi; \
	done

bench: release
	@if [ -x bench/run ]; then bench/run $(RELEASE_DIR); else echo "no benchmarks yet"; fi
	@if [ -x bench/run-data ]; then bench/run-data $(RELEASE_DIR); fi
	@if [ -x bench/run-notify ]; then bench/run-notify $(RELEASE_DIR); fi

# The executable, deploy/'s service units and the README under $(DESTDIR)$(PREFIX).
install: release
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install-files $(RELEASE_DIR)/veridy

format: debug
	cmake --build $(TEST_DIR) --target format

# clang-tidy reads only the compile database, so the lint tree is configured, never built.
lint: deps
	cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(LINT_DIR) --target lint

clean:
	rm -rf build
