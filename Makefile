# The two set-up commands of the README: `make run` and `make test`.
# Both install what is missing, then build with CMake and Ninja (ccache when present).

JOBS        ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/debug
LINT_DIR    ?= build/lint
LISTEN      ?= 127.0.0.1:8080
CMAKE_FLAGS ?=

.PHONY: run test deps release debug bench sanitize format lint clean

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
	cd run && exec ../$(RELEASE_DIR)/veridy -config config.yaml -listen $(LISTEN)

test: debug
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVERIDY_SANITIZE=ON
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && ctest --output-on-failure -j $(JOBS)

bench: release
	@if [ -x bench/run ]; then bench/run $(RELEASE_DIR); else echo "no benchmarks yet"; fi
	@if [ -x bench/run-data ]; then bench/run-data $(RELEASE_DIR); fi
	@if [ -x bench/run-notify ]; then bench/run-notify $(RELEASE_DIR); fi

format: debug
	cmake --build $(TEST_DIR) --target format

# clang-tidy reads only the compile database, so the lint tree is configured, never built.
lint: deps
	cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(LINT_DIR) --target lint

clean:
	rm -rf build
