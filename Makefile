# The two entry points of the README. Both install what is missing, configure and build
# into build/ (programs in build/bin/) with Ninja, ccache and mold.
BUILD := build
SANITIZE_BUILD := build-sanitize
JOBS ?= $(shell nproc)

# Paths inside ccache's keys are made relative to the checkout, so a fresh clone in
# another folder reuses the cache of earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G

.PHONY: all bootstrap configure build eval test test-sanitize build-report clean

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

# The whole suite again, built apart with AddressSanitizer and UndefinedBehaviorSanitizer
# (-O1 -g); the first report fails the test that made it. scripts/lsan.supp names the
# third-party leaks that are left out.
test-sanitize: bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DOV_TEST_OPTIMIZATION=-O1 -DOV_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Where the last build's compile time went (scripts/build-report [folder] [how many]).
build-report:
	scripts/build-report $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
