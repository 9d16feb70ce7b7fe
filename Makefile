# The two commands of the contract: `make run` and `make test`.
# One compile job per core, but no more than one per 1.5 GiB of available memory: a file that
# includes gRPC takes about 1 GiB to compile with the sanitizers.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ {print int($$2 / 1572864)}' /proc/meminfo); \
	[ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -lt 1 ] && n=1; echo $$n)
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
AGENT := $(RELEASE_DIR)/cmd/agent/belmoric-agent
TESTPLUGIN := $(RELEASE_DIR)/tests/testplugin/belmoric-testplugin

.PHONY: deps run test package bench tsan fuzz clean

deps:
	@bash scripts/install-deps.sh

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

# Line tables only (-g1): the sanitizers' reports keep their file:line stacks, and the build does
# not spend a quarter of its time writing full debug information.
$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBELMORIC_TEST_CXX_FLAGS=-O0 -DBELMORIC_SANITIZE=address,undefined

# The thread-safety check (cmake/thread_safety.cmake) needs no sanitizer: it runs in the test tree.
$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DBELMORIC_TEST_CXX_FLAGS=-O0 -DBELMORIC_SANITIZE=thread \
	  -DBELMORIC_THREAD_SAFETY_CHECK=OFF

# libFuzzer needs clang. Debian 12's clang 14 and 16 refuse libstdc++ 12's <expected> (it wants
# full C++20 concepts); its clang 19 takes it.
$(FUZZ_DIR)/build.ninja: | deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DBELMORIC_SANITIZE=address,undefined -DBELMORIC_FUZZ=ON

# Runs the agent in the foreground on the development settings (everything under ./var/, logs on
# standard error) until Ctrl-C, with a plugin repository of test plugins served on 127.0.0.1 for
# the run (scripts/dev-run.sh): the first run installs and starts them, later ones find them
# current.
run: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target belmoric-agent belmoric-testplugin
	bash scripts/dev-run.sh $(AGENT) $(TESTPLUGIN)

test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

# The Debian package "belmoric-agent" of the release build (cmake/packaging.cmake), written to
# build/release/package/.
package: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target deb

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@set -e; [ -d $(RELEASE_DIR)/bench ] || exit 0; for b in $$(find $(RELEASE_DIR)/bench -type f -name '*_bench' -perm -u+x | sort); do \
	  echo "== $$b"; "$$b"; done

# Runs each fuzzer for FUZZ_SECONDS (60 by default), e.g. `make fuzz FUZZ_SECONDS=10`.
fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_DIR)

clean:
	rm -rf build
