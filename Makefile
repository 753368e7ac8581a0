# The two entry points of the README. Both install what is missing, configure and build
# into build/ (programs in build/bin/) with Ninja, ccache and mold.
BUILD := build
JOBS ?= $(shell nproc)

# Paths inside ccache's keys are made relative to the checkout, so a fresh clone in
# another folder reuses the cache of earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers need these two; header times stay checked so that a header edited
# during a build never leaves a stale object in the cache.
export CCACHE_SLOPPINESS := pch_defines,time_macros
export CCACHE_MAXSIZE ?= 5G

.PHONY: all bootstrap configure build eval test clean

all: build

bootstrap:
	scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

eval: build
	scripts/eval

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
