# kelvox: top-level build.  `make` builds build/kelvoxd, build/libkelvox.so
# and build/ipslice; `make run` starts a server on 127.0.0.1:6667;
# `make test` builds the normal and the sanitizer configuration and runs
# every test in both, then a short run of every fuzz target; `make fuzz`
# runs each fuzz target for FUZZ_TIME seconds.

JOBS ?= $(shell nproc)
# Tests run four to a build job: most of their time is spent waiting for
# servers' answers and timers, not on the processor.
TEST_JOBS ?= $(shell echo $$(( 4 * $(JOBS) )))
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60

# Debian packages the build and the tests need.
DEB_PACKAGES = cmake g++ make libgtest-dev libcrypt-dev irssi tmux dpkg-dev python3 libssl-dev \
  openssl clang libclang-rt-14-dev

.PHONY: all build server asan fuzz-build fuzz run test deps bench clean install package

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVOX_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# libFuzzer targets of fuzz/, built with clang.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DKELVOX_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Each target for FUZZ_TIME seconds (FUZZ_TARGETS="fuzz_parse ..." for some).
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)

server:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kelvox kelvoxd ipslice

run: deps server
	@mkdir -p $(BUILD)/run
	@cp -n conf/ircd.motd $(BUILD)/run/ircd.motd 2>/dev/null || true
	cd $(BUILD)/run && exec ../kelvoxd -f ../../conf/ircd.conf

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

test: deps build asan fuzz-build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 300
	fuzz/run.sh $(FUZZ_BUILD) smoke

# Installs under PREFIX (default /usr/local); DESTDIR stages it elsewhere.
# The library is replaced by rename, so a running server reloads it on
# SIGUSR1; an existing configuration is never overwritten.
PREFIX ?= /usr/local
install: deps build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The Debian package (build/kelvox_<version>_<arch>.deb).
package: deps build
	cd $(BUILD) && cpack -G DEB

bench: build
	@if [ -x bench/run.sh ]; then bench/run.sh $(BUILD); else echo "no benchmarks yet"; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
